/*
 * Exercises the two update clients, one for the updater itself and one for products, over real
 * local connections to a server that plays a script. MakeClient binds a client to the window and a
 * recorder and arranges for the first request to go out on connect; Run then connects and pumps
 * events until the recorder hears a close. Each test compares the order of the recorded calls, the
 * bytes sent and the reason kept for a failure. Limits are read from process-wide settings when a
 * client is made, so a test changes them beforehand. Destroying a client reports one more failed
 * close, which matters to tests that count or compare calls afterwards.
 */
#include "update/update_network.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "platform/settings.h"
#include "platform/wide_string.h"
#include "support/scripted_server.h"
#include "update/module_settings.h"
#include "update/product_network.h"
#include "update/updater_network.h"

namespace update::testing {
namespace {

using platform::EventLoop;

// Records what the client tells its owner, one line per call.
class NetRecorder : public CProductNetworkEvent {
 public:
  // The call is recorded before the request is sent, so "connect" precedes whatever the sending
  // causes.
  void OnConnect() override {
    calls.push_back("connect");
    if (on_connect) on_connect();
  }
  void OnClose(bool bSuccess) override {
    calls.push_back(bSuccess ? "close ok" : "close failed");
    // The waiting loops watch this count, since the calls list can be cleared between steps.
    ++closes;
  }
  void OnFileStart(const char16_t* tpName, std::uint32_t size) override {
    calls.push_back("start " + platform::Utf16ToUtf8(tpName) + " " + std::to_string(size));
  }
  void OnFileData(const std::uint8_t* pBuf, int nSize) override {
    calls.push_back("data " + std::to_string(nSize));
    // The pieces are copied one behind the other, so file holds the content of every download of
    // an exchange, in order of arrival.
    file.insert(file.end(), pBuf, pBuf + nSize);
  }
  void OnProgress(std::uint32_t dwNow, std::uint32_t dwMax, std::uint32_t dwTotalNow,
                  std::uint32_t dwTotalMax, const char16_t* tpName) override {
    calls.push_back("progress " + std::to_string(dwNow) + "/" + std::to_string(dwMax) + " " +
                    std::to_string(dwTotalNow) + "/" + std::to_string(dwTotalMax) + " " +
                    platform::Utf16ToUtf8(tpName));
  }
  void OnFileEnd() override { calls.push_back("end"); }
  void OnProductInfo(const wire::ProductInfoAns& info) override {
    calls.push_back("info " + platform::Utf16ToUtf8(info.szFileName));
  }
  // The answer is 4 for every product, which is why requests for sub-products carry 4 in these
  // tests and not the version from the server's list.
  void GetProductVersion(const char16_t* tpProductName, std::uint32_t* pdwVersion) override {
    calls.push_back("version? " + platform::Utf16ToUtf8(tpProductName));
    *pdwVersion = 4;
  }

  std::vector<std::string> calls;
  Bytes file;
  int closes = 0;
  std::function<void()> on_connect;
};

using Calls = std::vector<std::string>;

Bytes Current() { return wire::BuildUpdaterCurrent(); }
Bytes New(std::uint32_t version, std::uint32_t size) {
  return wire::BuildUpdaterNew({version, size});
}
Bytes Info(const std::u16string& file, std::uint32_t version, std::uint32_t size,
           std::vector<wire::SubProductEntry> subs = {}) {
  wire::ProductInfoAns ans;
  ans.szFileName = file;
  ans.dwVersion = version;
  ans.dwFileSize = size;
  // Entries past the given ones keep their empty names, which ends the list for the client. An
  // empty name among subs makes a gap on purpose.
  for (std::size_t i = 0; i < subs.size(); ++i) ans.SubProducts[i] = subs[i];
  return wire::BuildProductInfo(ans);
}
// A header announcing `data_size` payload bytes, with that many bytes behind it.
Bytes RawPacket(std::uint16_t cmd, std::size_t data_size) {
  Bytes packet(wire::kHeaderSize + data_size, 0);
  wire::USHeader header;
  header.DataSize = static_cast<std::uint16_t>(data_size);
  header.Cmd = cmd;
  wire::EncodeHeader(header,
                     std::span<std::uint8_t, wire::kHeaderSize>(packet.data(), wire::kHeaderSize));
  return packet;
}

class UpdateNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { EventLoop::Get().ClearQuit(); }
  void TearDown() override {
    EventLoop::Get().ClearQuit();
    // SetSetting changes settings for the whole process, so the defaults are put back for the
    // tests that follow.
    platform::InstallSettings(platform::Settings::Defaults());
  }

  // A client of the given kind bound to the window and the recorder, with
  // the limits of the settings and its first request sent on connect, as
  // the modules do.
  template <typename Network>
  std::unique_ptr<Network> MakeClient() {
    bool ok = false;
    auto net = std::make_unique<Network>(&ok, true);
    EXPECT_TRUE(ok);
    // The limits are taken over at this point; a setting changed after the client is made would
    // not reach it.
    net->SetLimits(update::CurrentModuleSettings().network);
    EXPECT_TRUE(net->Init(m_window.hwnd(), &m_events));
    Network* raw = net.get();
    // The route and the connect callback keep a raw pointer, so no events may be pumped through
    // them once the returned client is destroyed. A later MakeClient replaces both.
    m_window.route = [raw](auto... args) { return raw->OnSocketNotify(args...); };
    m_window.server = m_server.get();
    // The fixed versions, 7 for the updater and 3 for main, are the ones the tests look for in the
    // bytes the server received.
    if constexpr (std::is_same_v<Network, CUpdaterNetwork>) {
      m_events.on_connect = [raw] { raw->SendUpdaterCheck(7); };
    } else {
      m_events.on_connect = [raw] { raw->SendProductUpdate(u"TumblyNL", u"main", 3); };
    }
    return net;
  }

  template <typename Network>
  std::unique_ptr<Network> Run() {
    auto net = MakeClient<Network>();
    m_server->Start();
    EXPECT_TRUE(net->Connect(u"127.0.0.1", m_server->port()));
    // The result of the wait is not checked here; a timeout shows in the caller's comparison of
    // the calls. The client is returned alive so that its version, socket and failure can still be
    // read.
    PumpUntil([&] { return m_events.closes > 0; });
    return net;
  }

  void SetSetting(std::string_view key, std::string_view value) {
    // Works on a copy of the current settings, so several calls in a row add up.
    platform::Settings settings = platform::CurrentSettings();
    ASSERT_TRUE(settings.Set(key, value).ok());
    platform::InstallSettings(std::move(settings));
  }

  void NewServer() {
    // Each script is played once, so tests with several cases need a fresh server per case. The
    // old one is destroyed by the assignment, and the window's pointer has to follow at once.
    m_server = std::make_unique<ScriptedServer>();
    m_window.server = m_server.get();
  }

  BoxRecorder m_boxes;
  TestWindow m_window;
  std::unique_ptr<ScriptedServer> m_server = std::make_unique<ScriptedServer>();
  NetRecorder m_events;
};

TEST_F(UpdateNetworkTest, CurrentUpdaterEndsTheExchangeWithTheVersionSent) {
  m_server->Expect(16).Send(Current()).Hold();
  auto net = Run<CUpdaterNetwork>();
  EXPECT_EQ(m_events.calls, (Calls{"connect", "close ok"}));
  EXPECT_EQ(m_server->Received(), wire::BuildUpdaterCheck(7));
  // The answer carries no version, so the client keeps the one it sent. The socket reads 0 once
  // the exchange is over.
  EXPECT_EQ(net->GetVersion(), 7u);
  EXPECT_EQ(net->GetSocket(), 0u);
  EXPECT_TRUE(m_boxes.boxes.empty());
  net.reset();
  EXPECT_EQ(m_events.calls.back(), "close failed");  // the destructor's last word
}

// How the bytes of "US_UPDATER_NEW version 9 with a 10-byte file" are cut
// into receives must not change what the owner sees.
TEST_F(UpdateNetworkTest, UpdaterFileArrivesWhateverTheSplits) {
  const Bytes announce = New(9, 10);
  const Bytes file = Pattern(10);
  // data lists the pieces expected for a split. File bytes that come in the same receive as the
  // announcement are handed over at once, so a cut after 4 of the 10 bytes gives "data 4" and
  // "data 6".
  struct Case {
    const char* name;
    std::vector<Bytes> receives;
    Calls data;
  };
  const Case cases[] = {
      {"header split after 5 bytes",
       {Slice(announce, 0, 5), Slice(announce, 5), file},
       {"data 10"}},
      {"packet and file bytes in one receive",
       {Join({announce, Slice(file, 0, 4)}), Slice(file, 4)},
       {"data 4", "data 6"}},
      {"whole exchange in one receive", {Join({announce, file})}, {"data 10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning a new recorder also drops the old connect callback. The object's address stays the
    // same, and Run installs a new callback before it connects.
    m_events = NetRecorder();
    NewServer();
    m_server->Expect(16);
    for (const Bytes& r : c.receives) m_server->Send(r);
    m_server->Hold();
    auto net = Run<CUpdaterNetwork>();
    Calls expected = {"connect", "start TumblyUpdater.exe 10"};
    expected.insert(expected.end(), c.data.begin(), c.data.end());
    expected.insert(expected.end(), {"end", "close ok"});
    EXPECT_EQ(m_events.calls, expected);
    EXPECT_EQ(m_events.file, file);
    EXPECT_EQ(net->GetVersion(), 9u);
    EXPECT_TRUE(m_boxes.boxes.empty());
    m_events.calls.clear();
    net.reset();
  }
}

TEST_F(UpdateNetworkTest, TwoPacketsInOneReceiveAreDispatchedInOrder) {
  // Command 4 is ignored, a new updater without a file only reports progress.
  m_server->Expect(16)
      .Send(Join({RawPacket(wire::kUpdaterIgnored, 0), New(9, 0), Current()}))
      .Hold();
  auto net = Run<CUpdaterNetwork>();
  EXPECT_EQ(m_events.calls, (Calls{"connect", "progress 0/0 1/1 Updater", "close ok"}));
  // The version comes from the announcement; the "current" answer behind it ends the exchange and
  // does not set it back to the 7 that was sent.
  EXPECT_EQ(net->GetVersion(), 9u);
}

TEST_F(UpdateNetworkTest, APacketThatEndsInALaterReceiveStillDecodes) {
  // 3000 bytes of an unfinished packet, then a receive of 2000 that ends
  // it and carries the next packets.
  const Bytes big = RawPacket(wire::kUpdaterIgnored, 3500 - wire::kHeaderSize);
  const Bytes second = Join({Slice(big, 3000), New(9, 0), Current()});
  m_server->Expect(16)
      .Send(Slice(big, 0, 3000))
      .Send(Join({second, Pattern(2000 - second.size())}))
      .Hold();
  auto net = Run<CUpdaterNetwork>();
  EXPECT_EQ(m_events.calls, (Calls{"connect", "progress 0/0 1/1 Updater", "close ok"}));
  EXPECT_EQ(net->GetVersion(), 9u);
  EXPECT_TRUE(m_boxes.boxes.empty());
}

// A broken stream ends the exchange at once, with its reason kept for the
// window however many bytes follow, and without waiting for the server to
// close.
TEST_F(UpdateNetworkTest, ABrokenStreamEndsTheExchangeAtOnceWithItsReason) {
  struct Case {
    const char* name;
    bool product;
    Bytes stream;
    std::u16string reason;
  };
  Bytes unknown_packets;
  // 500 packets of 16 bytes each, 8000 bytes in all. The first must end the exchange, so the rest
  // may cause neither a second close nor a change of reason.
  for (int i = 0; i < 500; ++i) unknown_packets = Join({unknown_packets, RawPacket(77, 4)});
  // The size in the reason includes the header: 4085 + 12 is 4097, one over the limit. 65535 + 12
  // is 65547, which does not fit in 16 bits and would wrap to 11, so that case also shows that the
  // sum is made in a wider type. Its 0xFF bytes overwrite bytes 4 and 5 of the header, where
  // DataSize lies.
  const Case cases[] = {
      {"DataSize 4085", false,
       Join({Slice(RawPacket(wire::US_UPDATER_CURRENT, 4085), 0, 12), Pattern(30000)}),
       u"packet size over max [4097/4096]"},
      {"DataSize 65535 in the product exchange", true,
       Join({Slice(RawPacket(wire::US_PRODUCT_INFO, 0), 0, 4), Bytes{0xFF, 0xFF}, Bytes(6, 0),
             Pattern(9000)}),
       u"packet size over max [65547/4096]"},
      {"unknown commands", false, unknown_packets, u"USHeader->Cmd[77]"},
      {"unknown commands in the product exchange", true, unknown_packets, u"USHeader->Cmd[77]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_events = NetRecorder();
    m_boxes.boxes.clear();
    NewServer();
    m_server->Expect(c.product ? 272 : 16).SendTogether(c.stream).Hold();
    // The two clients share this base, so one set of checks serves both kinds of case.
    std::unique_ptr<CUpdateNetwork> net;
    if (c.product) {
      net = Run<CProductNetwork>();
    } else {
      net = Run<CUpdaterNetwork>();
    }
    EXPECT_EQ(m_events.calls, (Calls{"connect", "close failed"}));
    EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{});
    EXPECT_EQ(net->LastFailure(), ExchangeFailure::kLost);
    EXPECT_EQ(net->FailureReason(), c.reason);
    EXPECT_EQ(net->GetSocket(), 0u);
    // A broken stream ends the exchange but not the program, unlike a product failure answer.
    EXPECT_FALSE(EventLoop::Get().QuitPending());
    m_events.calls.clear();
    net.reset();
  }
}

TEST_F(UpdateNetworkTest, AnUpdaterFailureAnswerLeavesTheExchangeToTheServersClose) {
  // The server's text is shown with its control characters escaped.
  m_server->Expect(16)
      .Send(wire::BuildFailure(wire::US_UPDATER_FAIL, {5, u"busy\x1B[2J"}))
      .Sleep(30)
      .Close();
  auto net = Run<CUpdaterNetwork>();
  EXPECT_EQ(m_boxes.boxes, (std::vector<std::u16string>{u"FailReason[5] des[busy\\x1B[2J]"}));
  // The server's close ends it, without success.
  EXPECT_EQ(m_events.calls, (Calls{"connect", "close failed"}));
  EXPECT_FALSE(EventLoop::Get().QuitPending());
}

// What the owner is told, with the file's pieces and their progress left
// out: how TCP cut the stream must not show in the rest.
Calls WithoutPieces(const Calls& calls) {
  Calls kept;
  for (const std::string& call : calls) {
    if (call.rfind("data ", 0) == 0) continue;
    // Matches progress on main as the first of two products, which is reported once per piece. The
    // line for maps is kept, since its answer has no file and its count does not depend on how the
    // stream was cut.
    if (call.rfind("progress ", 0) == 0 && call.find(" 0/2 main") != std::string::npos) continue;
    kept.push_back(call);
  }
  return kept;
}

TEST_F(UpdateNetworkTest, AnUpdaterAnswerSplitAtAnyByteDecodesAsUnsplit) {
  const Bytes announce = New(9, 10000);
  const Bytes file = Pattern(10000, 5);
  // The cut moves through every byte of the header and the body, so each field is split somewhere.
  // The file's bytes are compared in full, which makes up for leaving the pieces out of the calls.
  for (std::size_t split = 0; split < announce.size(); ++split) {
    SCOPED_TRACE(split);
    m_events = NetRecorder();
    NewServer();
    m_server->Expect(16);
    // Split 0 is the unsplit run: the answer and its file in one write.
    if (split > 0) m_server->Send(Slice(announce, 0, split));
    m_server->Send(Join({Slice(announce, split), file})).Hold();
    auto net = Run<CUpdaterNetwork>();
    EXPECT_EQ(WithoutPieces(m_events.calls),
              (Calls{"connect", "start TumblyUpdater.exe 10000", "end", "close ok"}));
    EXPECT_EQ(m_events.file, file);
    EXPECT_EQ(net->GetVersion(), 9u);
    // An assertion rather than an expectation, so that one faulty split stops the loop; the
    // message reads the first box, which exists just when the check fails.
    ASSERT_TRUE(m_boxes.boxes.empty()) << platform::Utf16ToUtf8(m_boxes.boxes[0]);
    m_events.calls.clear();
    net.reset();
  }
}

TEST_F(UpdateNetworkTest, AProductAnswerSplitAtAnyByteDecodesAsUnsplit) {
  const Bytes answer = Info(u"main", 5, 6000, {{u"maps", 2}});
  const Bytes file = Pattern(6000, 3);
  // maps is listed with version 2 while the owner reports 4, and it is requested all the same: the
  // client leaves the comparison to the server. As maps is the last entry, its answer without a
  // file reports 2/2.
  const Calls expected = {"connect", "info main",     "start main 6000",
                          "end",     "version? maps", "progress 0/0 2/2 maps",
                          "close ok"};
  for (std::size_t split = 0; split < answer.size(); ++split) {
    SCOPED_TRACE(split);
    m_events = NetRecorder();
    NewServer();
    m_server->Expect(272);
    if (split > 0) m_server->Send(Slice(answer, 0, split));
    m_server->Send(Join({Slice(answer, split), file})).Expect(272).Send(Info(u"maps", 2, 0)).Hold();
    auto net = Run<CProductNetwork>();
    EXPECT_EQ(WithoutPieces(m_events.calls), expected);
    EXPECT_EQ(m_events.file, file);
    EXPECT_EQ(m_server->Received().size(), 2 * 272u);
    ASSERT_TRUE(m_boxes.boxes.empty()) << platform::Utf16ToUtf8(m_boxes.boxes[0]);
    m_events.calls.clear();
    net.reset();
  }
}

TEST_F(UpdateNetworkTest, ProductExchangeAsksForListedSubProductsUntilAGap) {
  const Bytes main_file = Pattern(6, 3);
  // Entries 0 and 2 named, 1 empty: three in the list, only maps asked for.
  m_server->Expect(272)
      .Send(Info(u"main", 5, 6, {{u"maps", 2}, {u"", 0}, {u"sounds", 7}}))
      .Send(main_file)
      .Expect(272)
      .Send(Info(u"maps", 2, 0))
      .Hold();
  auto net = Run<CProductNetwork>();
  // The total is 4: main plus the three entries counted up to the last name, gap included. The
  // exchange ends at the gap after maps, so its progress stays at 1/4 and never reaches 4/4.
  EXPECT_EQ(m_events.calls, (Calls{
                                "connect",
                                "info main",
                                "start main 6",
                                "data 6",
                                "progress 0/6 0/4 main",
                                "end",
                                "version? maps",
                                "progress 0/0 1/4 maps",
                                "close ok",
                            }));
  EXPECT_EQ(net->GetSubCount(), 3);
  EXPECT_EQ(m_events.file, main_file);
  Bytes requests = m_server->Received();
  EXPECT_EQ(Slice(requests, 0, 272), wire::BuildProductUpdate({u"TumblyNL", u"main", 3}));
  // The 4 is what the recorder answered for maps, not the 2 in the server's list.
  EXPECT_EQ(Slice(requests, 272), wire::BuildProductUpdate({u"TumblyNL", u"maps", 4}));
}

TEST_F(UpdateNetworkTest, FileEndFollowedByTheNextAnswerInOneReceive) {
  const Bytes main_file = Pattern(6, 3);
  const Bytes maps_file = Pattern(3, 9);
  // The server sends the maps answer before it has read the request for it. The client must treat
  // the bytes behind main's sixth as a new packet and not as more of the file.
  m_server->Expect(272)
      .Send(Info(u"main", 5, 6, {{u"maps", 2}}))
      .Send(Slice(main_file, 0, 2))
      // The request for maps goes out when main's last byte is in; the
      // answer is already behind that byte.
      .Send(Join({Slice(main_file, 2), Info(u"maps", 2, 3), maps_file}))
      .Expect(272)
      .Hold();
  auto net = Run<CProductNetwork>();
  // Progress gives the count before the piece just delivered: after "data 4" it still says 2/6,
  // the two bytes from the earlier receive.
  EXPECT_EQ(m_events.calls, (Calls{
                                "connect",
                                "info main",
                                "start main 6",
                                "data 2",
                                "progress 0/6 0/2 main",
                                "data 4",
                                "progress 2/6 0/2 main",
                                "end",
                                "version? maps",
                                "start maps 3",
                                "data 3",
                                "progress 0/3 1/2 maps",
                                "end",
                                "close ok",
                            }));
  EXPECT_EQ(m_events.file, Join({main_file, maps_file}));
}

TEST_F(UpdateNetworkTest, ListsWithoutSubProductsOrWithAZeroVersionEndAfterTheMainProduct) {
  struct Case {
    const char* name;
    std::vector<wire::SubProductEntry> subs;
    int sub_count;
  };
  // A zero version ends the walk through the list just as an empty name does, but the entries
  // still count: two of them make a total of 3, and main reports 0/3. With no entries the total is
  // 1, and main reports 1/1.
  const Case cases[] = {
      {"no names", {}, 0},
      {"a zero version", {{u"maps", 0}, {u"sounds", 7}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_events = NetRecorder();
    NewServer();
    m_server->Expect(272).Send(Info(u"main", 5, 0, c.subs)).Hold();
    auto net = Run<CProductNetwork>();
    std::string total = std::to_string(c.sub_count + 1);
    std::string progress =
        c.sub_count == 0 ? "progress 0/0 1/1 main" : "progress 0/0 0/" + total + " main";
    EXPECT_EQ(m_events.calls, (Calls{"connect", "info main", progress, "close ok"}));
    EXPECT_EQ(net->GetSubCount(), c.sub_count);
    EXPECT_EQ(m_server->Received().size(), 272u);  // no further request
    m_events.calls.clear();
    net.reset();
  }
}

TEST_F(UpdateNetworkTest, ProductFailureAnswersEndTheProgram) {
  m_server->Expect(272).Send(wire::BuildFailure(wire::US_PRODUCT_FAIL, {3, u"no update"})).Hold();
  // Run waits for a close; this test waits for the message box instead, so it connects and pumps
  // by itself.
  auto net = MakeClient<CProductNetwork>();
  m_server->Start();
  ASSERT_TRUE(net->Connect(u"127.0.0.1", m_server->port()));
  ASSERT_TRUE(PumpUntil([&] { return !m_boxes.boxes.empty(); }));
  EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{u"FailReason[3] des[no update]"});
  // A product failure answer asks the event loop to quit, while the same kind of answer to the
  // updater client does not. TearDown clears the flag again.
  EXPECT_TRUE(EventLoop::Get().QuitPending());
}

// A lost connection is kept with what it cut off for the window, which
// tells the player; the owner hears that the exchange failed, and a later
// destruction says so once more. Nothing is shown from here.
TEST_F(UpdateNetworkTest, AServerThatClosesEarlyEndsTheExchangeWithWhatItCutOff) {
  struct Case {
    const char* name;
    bool product;
    std::vector<Bytes> sent;  // receives before the close
    Calls calls;
    std::u16string reason;  // empty: the exchange's ordinary end
  };
  const Bytes info = Info(u"main", 5, 100000);
  // The reason depends on how far the exchange had come: nothing received, part of an answer, or
  // part of a file. In the last case the updater answer was complete and had no file, so the close
  // is still reported as failed but leaves no failure and no reason.
  const Case cases[] = {
      {"accepts and closes",
       true,
       {},
       {"connect", "close failed"},
       u"The update server closed the connection before the exchange was complete"},
      {"in the middle of an answer",
       true,
       {Slice(info, 0, 700)},
       {"connect", "close failed"},
       u"The update server closed the connection in the middle of an answer, after 700 bytes "
       u"of it"},
      {"in the middle of a file",
       true,
       {info, Pattern(5000)},
       {"connect", "info main", "start main 100000", "data 5000", "progress 0/100000 0/1 main",
        "close failed"},
       u"The update server closed the connection after 5,000 of 100,000 bytes of main"},
      {"before the updater answer",
       false,
       {},
       {"connect", "close failed"},
       u"The update server closed the connection before the exchange was complete"},
      {"after a new updater without a file",
       false,
       {New(9, 0)},
       {"connect", "progress 0/0 1/1 Updater", "close failed"},
       u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_events = NetRecorder();
    m_boxes.boxes.clear();
    NewServer();
    m_server->Expect(c.product ? 272 : 16);
    for (const Bytes& r : c.sent) m_server->Send(r);
    m_server->Close();
    std::unique_ptr<CUpdateNetwork> net;
    if (c.product) {
      net = Run<CProductNetwork>();
    } else {
      net = Run<CUpdaterNetwork>();
    }
    EXPECT_EQ(m_events.calls, c.calls);
    EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{});
    EXPECT_EQ(net->LastFailure(),
              c.reason.empty() ? ExchangeFailure::kNone : ExchangeFailure::kLost);
    EXPECT_EQ(net->FailureReason(), c.reason);
    EXPECT_EQ(net->GetSocket(), 0u);
    EXPECT_FALSE(EventLoop::Get().QuitPending());
    net.reset();
    // One close came from the server's end of the connection and one from the destructor.
    EXPECT_EQ(m_events.closes, 2);
  }
}

TEST_F(UpdateNetworkTest, StalledOrDrippingServerEndsTheExchange) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, std::string_view>> settings;
    int drips;  // file bytes sent one at a time, 100 ms apart
    std::u16string reason;
  };
  // The silent server sends its announcement and then nothing, so the idle limit of 1 second
  // applies. The dripping one sends a byte every 100 ms, about 10 bytes/s against a limit of 100;
  // its 40 bytes last some 4 seconds, well past the 1 second allowed.
  const Case cases[] = {
      {"silent",
       {{platform::setting::kIdleTimeout, "1"}},
       0,
       u"No data from the update server for 1 seconds after 0 of 1,000 bytes of main"},
      {"dripping",
       {{platform::setting::kLowSpeedLimit, "100"}, {platform::setting::kLowSpeedTime, "1"}},
       40,
       u"Download too slow: below 100 bytes/s for 1 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the defaults again, so that the idle limit of the first case does not end the
    // second one for another reason.
    platform::InstallSettings(platform::Settings::Defaults());
    for (auto [key, value] : c.settings) SetSetting(key, value);
    m_events = NetRecorder();
    m_boxes.boxes.clear();
    NewServer();
    m_server->Expect(272).Send(Info(u"main", 5, 1000));
    for (int i = 0; i < c.drips; ++i) m_server->Send(Bytes{1}).Sleep(100);
    m_server->Hold();
    auto net = Run<CProductNetwork>();
    // The number of pieces before the end depends on timing, so just the last call is compared.
    EXPECT_EQ(m_events.calls.back(), "close failed");
    EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{});
    EXPECT_EQ(net->LastFailure(), ExchangeFailure::kLost);
    EXPECT_EQ(net->FailureReason(), c.reason);
    EXPECT_EQ(net->GetSocket(), 0u);
    net.reset();
  }
}

TEST_F(UpdateNetworkTest, OversizedAnnouncementIsRefusedBeforeAnyByte) {
  SetSetting(platform::setting::kMaxDownloadSize, "100");
  // 101 bytes are one over the limit of 100. No "start" is recorded, so the owner never opens a
  // file, and the 20 bytes already behind the announcement are not handed over.
  m_server->Expect(16).Send(Join({New(9, 101), Pattern(20)})).Hold();
  auto net = Run<CUpdaterNetwork>();
  EXPECT_EQ(m_events.calls, (Calls{"connect", "close failed"}));
  EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{});
  EXPECT_EQ(net->LastFailure(), ExchangeFailure::kTooLarge);
  EXPECT_EQ(net->FailureReason(),
            u"Download refused: TumblyUpdater.exe announced with 101 bytes, "
            u"above the limit of 100 bytes");
}

TEST_F(UpdateNetworkTest, AnnouncementAboveTheFreeSpaceIsRefused) {
  // The folder and the probe must be set before the connection is made, so Run cannot be used.
  auto net = MakeClient<CProductNetwork>();
  net->SetDownloadFolder("/downloads");
  std::string asked;
  net->SetFreeSpaceProbe([&](const std::string& folder) -> platform::Result<std::uint64_t> {
    asked = folder;
    return std::uint64_t{1000};
  });
  m_server->Expect(272).Send(Info(u"main", 5, 1001)).Hold();
  m_server->Start();
  ASSERT_TRUE(net->Connect(u"127.0.0.1", m_server->port()));
  PumpUntil([&] { return m_events.closes > 0; });
  // The owner is told of the product answer first; the refusal comes before "start", with 1001
  // bytes announced against 1000 free.
  EXPECT_EQ(m_events.calls, (Calls{"connect", "info main", "close failed"}));
  EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{});
  EXPECT_EQ(net->LastFailure(), ExchangeFailure::kNoSpace);
  EXPECT_EQ(net->FailureReason(),
            u"Download refused: main announced with 1001 bytes, but only 1000 bytes are free in "
            u"/downloads");
  EXPECT_EQ(asked, "/downloads");
}

TEST_F(UpdateNetworkTest, HostNamesAreLookedUpDottedAddressesAreNot) {
  m_server->Expect(16).Send(Current()).Hold();
  auto net = MakeClient<CUpdaterNetwork>();
  m_server->Start();
  // The same client connects again below, so a finished exchange must leave it ready for another
  // Connect.
  ASSERT_TRUE(net->Connect(u"localhost", m_server->port()));
  ASSERT_TRUE(PumpUntil([&] { return m_events.closes > 0; }));
  EXPECT_EQ(m_events.calls, (Calls{"connect", "close ok"}));

  // A dotted text is used as it is; one that is no address fails to
  // connect, the reason kept for the window's message.
  EXPECT_FALSE(net->Connect(u"1.2.3.4.5", m_server->port()));
  EXPECT_TRUE(m_boxes.boxes.empty());
  EXPECT_EQ(net->LastFailure(), ExchangeFailure::kConnect);
  EXPECT_EQ(net->FailureReason(), u"host 1.2.3.4.5 not found");
  // The .invalid domain is reserved and never resolves, so the lookup fails on any network.
  EXPECT_FALSE(net->Connect(u"no-such-host.invalid", m_server->port()));
  EXPECT_EQ(net->FailureReason(), u"host no-such-host.invalid not found");
  m_boxes.boxes.clear();
  // Unusable arguments are shown in a box right away, whereas a failed lookup is kept as a reason
  // for the window.
  EXPECT_FALSE(net->Connect(u"", 80));
  EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{u"pIP[] usPort[80]"});

  // A host over the 255 bytes of the host buffer is refused, not cut.
  m_boxes.boxes.clear();
  // "localhost." has 10 characters and 246 more follow, 256 in all, one more than fits.
  EXPECT_FALSE(net->Connect((u"localhost." + std::u16string(246, u'a')).c_str(), 80));
  EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{u"Host name too long [256/255]"});
}

// A connection refused late ends either exchange without a box of its
// own: the window tells the player once, with the reason as Linux gives it.
TEST_F(UpdateNetworkTest, ARefusedConnectionEndsTheExchangeWithItsReason) {
  std::uint16_t closed_port = 0;
  {
    // Takes a port and gives it up at the end of the block, so nothing listens on it when the
    // clients connect.
    ScriptedServer gone;
    closed_port = gone.port();
  }
  for (bool product : {false, true}) {
    SCOPED_TRACE(product ? "product" : "updater");
    m_boxes.boxes.clear();
    m_events = NetRecorder();
    EventLoop::Get().ClearQuit();
    std::unique_ptr<CUpdateNetwork> net;
    if (product) {
      net = MakeClient<CProductNetwork>();
    } else {
      net = MakeClient<CUpdaterNetwork>();
    }
    // True means only that the attempt has begun; the refusal arrives later through the event
    // loop. The owner therefore hears "close failed" without a "connect" before it.
    ASSERT_TRUE(net->Connect(u"127.0.0.1", closed_port));  // under way
    ASSERT_TRUE(PumpUntil([&] { return m_events.closes > 0; }));
    EXPECT_TRUE(m_boxes.boxes.empty());
    EXPECT_EQ(net->LastFailure(), ExchangeFailure::kConnect);
    EXPECT_EQ(net->FailureReason(), u"connection refused");
    EXPECT_FALSE(EventLoop::Get().QuitPending());
    EXPECT_EQ(m_events.calls, Calls{"close failed"});
    net.reset();
  }
}

TEST_F(UpdateNetworkTest, NotificationsForAnotherSocketWindowOrMessageAreNotHandled) {
  // The server reads the request and never answers, so the client stays connected with a valid
  // socket during the checks.
  m_server->Expect(16).Hold();
  auto net = MakeClient<CUpdaterNetwork>();
  m_server->Start();
  ASSERT_TRUE(net->Connect(u"127.0.0.1", m_server->port()));
  ASSERT_TRUE(PumpUntil([&] { return !m_events.calls.empty(); }));
  std::uintptr_t socket = net->GetSocket();
  auto read = platform::MakeSelectLParam(platform::FD_READ, 0);
  std::intptr_t result = 0;
  // Each of these calls differs from a valid notification in one value: the socket, the window or
  // the message. The client must return false so that others can handle it.
  EXPECT_FALSE(net->OnSocketNotify(m_window.hwnd(), platform::WM_SOCKET_NOTIFY, socket + 1, read,
                                   &result, 0));
  EXPECT_FALSE(net->OnSocketNotify(m_window.hwnd() + 1, platform::WM_SOCKET_NOTIFY, socket, read,
                                   &result, 0));
  EXPECT_FALSE(net->OnSocketNotify(m_window.hwnd(), platform::WM_USER, socket, read, &result, 0));
  // A write notification for its own socket is handled, but it must not report the connection a
  // second time.
  EXPECT_TRUE(net->OnSocketNotify(m_window.hwnd(), platform::WM_SOCKET_NOTIFY, socket,
                                  platform::MakeSelectLParam(platform::FD_WRITE, 0), &result, 0));
  EXPECT_EQ(m_events.calls, Calls{"connect"});  // exactly one OnConnect
}

TEST_F(UpdateNetworkTest, OnlyOneClientHoldsTheSocketStartUp) {
  bool ok = false;
  // first stays alive for the whole test and keeps hold of the start-up, so constructing second
  // sets ok back to false.
  CUpdaterNetwork first(&ok, true);
  ASSERT_TRUE(ok);
  CProductNetwork second(&ok, true);
  EXPECT_FALSE(ok);
  EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{u"WSAStartup() FAILED ErrCode[0]"});
  EXPECT_FALSE(second.Init(platform::kNoWindow, &m_events));
  // The text goes on with the address of the recorder, which differs between runs, so just the
  // beginning is compared; a result of 0 from rfind at position 0 means the box starts with it.
  EXPECT_EQ(m_boxes.boxes.back().rfind(u"hWnd[0] pEvent[", 0), 0u);
}

}  // namespace
}  // namespace update::testing
