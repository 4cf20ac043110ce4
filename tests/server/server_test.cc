/*
 * Runs a real update server on a thread of the test process and talks to it over TCP with test
 * clients, then checks the answers byte for byte and the access-log line each connection leaves.
 * The fixture builds a signed content folder and a manifest, loads them, and starts the server on
 * a free port. Tests send wire requests, read the answer packet and then the file bytes that
 * follow it on the same stream. Log and notice callbacks run while the server works, so their
 * lines go into vectors guarded by one mutex, and tests wait for a line by its index. A connection
 * is logged when it ends, so a test closes a client, or sees it closed, before it looks for that
 * line.
 */
#include "server/update_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/wide_string.h"
#include "server/connection.h"
#include "server/exchange.h"
#include "support/content_folder.h"
#include "support/test_client.h"
#include "wire/extension.h"
#include "wire/signature.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using support::ContentFolder;
using testing::Packet;
using testing::TestClient;

// Each test gets its own folder, server and log. Nothing listens until Start is called, so a test
// can shape the ServerConfig first. The content names one updater at version 3 and four products
// of the project Tumbly, with version numbers the expected log lines repeat.
class ServerTest : public ::testing::Test {
 protected:
  // The strings kept here are the served bytes, which include the signature and are what a client
  // must receive. In the manifest, patch.N names the file for a client that has version N, and
  // patch.0 the full install. So main at 4 gets from4.zip, main at 3 falls back to full.zip, and
  // island, with patch.1 alone, has nothing for a client at 0.
  void SetUp() override {
    m_updater =
        m_folder.AddSigned("updater/TumblyUpdater.exe", 40000, "TumblyUpdater.exe", 3).served;
    // Large enough to fill the socket buffers, so sendfile has to wait.
    m_main_from4 = m_folder.AddSigned("main/from4.zip", 1 << 20, "main", 5).served;
    m_main_full = m_folder.AddSigned("main/full.zip", 5000, "main", 5).served;
    m_maps_full = m_folder.AddSigned("maps/full.zip", 7000, "maps", 2).served;
    m_folder.AddSigned("sounds/full.zip", 100, "sounds", 7);
    m_folder.AddSigned("island/from1.zip", 100, "island", 2);
    m_folder.WriteManifest(
        "[updater]\nversion=3\nfile=updater/TumblyUpdater.exe\n"
        "[product Tumbly/main]\nversion=5\nsub_products=maps;sounds\n"
        "patch.0=main/full.zip\npatch.4=main/from4.zip\n"
        "[product Tumbly/maps]\nversion=2\npatch.0=maps/full.zip\n"
        "[product Tumbly/sounds]\nversion=7\npatch.0=sounds/full.zip\n"
        "[product Tumbly/island]\nversion=2\npatch.1=island/from1.zip\n");
  }

  // Run only returns after Stop, so the order matters: a join first would wait forever, and a
  // thread still joinable at its destruction ends the process. With no server, because Start was
  // not called, failed, or the test reset it, there is nothing to join.
  void TearDown() override {
    if (m_server) {
      m_server->Stop();
      m_thread.join();
    }
  }

  // Port 0 lets the system pick a free port, which port() reports afterwards, so tests can run
  // side by side. A failed ASSERT leaves only this method, not the test: m_server then stays null,
  // port() gives 0 and the client checks fail in turn. The server is stored before the thread
  // starts because the thread reads m_server.
  void Start(ServerConfig config = {}) {
    auto content = LoadContent(m_folder.root());
    ASSERT_TRUE(content.ok()) << content.message();
    config.port = 0;
    // A test may bring its own log callback. It then has to append to m_log and signal m_changed
    // itself, or LogLine would wait its full time.
    if (!config.log) {
      config.log = [this](std::string_view line) {
        std::lock_guard lock(m_mutex);
        m_log.emplace_back(line);
        m_changed.notify_all();
      };
    }
    config.notice = [this](std::string_view line) {
      std::lock_guard lock(m_mutex);
      m_notices.emplace_back(line);
    };
    // Reload gets its content through this callback, which reads the folder again. The root is
    // captured by value, so the callback depends on no local of Start.
    config.load = [root = m_folder.root()] { return LoadContent(root); };
    auto server = UpdateServer::Create(std::move(content).value(), std::move(config));
    ASSERT_TRUE(server.ok()) << server.message();
    m_server = std::move(server).value();
    m_thread = std::thread([this] { m_server->Run(); });
  }

  // The n-th access-log line (from 0), waiting for it at most 10 s.
  std::string LogLine(std::size_t n) {
    // The wait tests the size under the lock, so a line that arrived before the call is found at
    // once. The text is returned as a copy because a later line may make the vector move its
    // strings. On a timeout the placeholder comes back, and the caller's search fails with it in
    // the message.
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, 10s, [&] { return m_log.size() > n; });
    return m_log.size() > n ? m_log[n] : "(no log line)";
  }

  std::uint16_t port() const { return m_server ? m_server->port() : 0; }

  // Reads one packet and checks the rule each answer keeps: TotalSize counts the 12 header bytes
  // plus DataSize. File bytes are not part of either number and stay unread in the stream. If the
  // connection ended instead, the test is marked failed and an empty packet is returned, so the
  // caller goes on.
  static Packet Expect(TestClient& client, std::uint16_t cmd) {
    auto packet = client.ReadPacket();
    EXPECT_TRUE(packet.has_value());
    if (!packet) return {};
    EXPECT_EQ(packet->header.Cmd, cmd);
    EXPECT_EQ(packet->header.TotalSize, 12 + packet->header.DataSize);
    return *packet;
  }

  // Leaves the announced file unread. A caller that wants another answer on this connection has to
  // read dwFileSize bytes first, or the file's bytes would be taken for the next header.
  static wire::ProductInfoAns AskProduct(TestClient& client, const std::u16string& name,
                                         std::uint32_t installed) {
    client.Send(wire::BuildProductUpdate({u"Tumbly", name, installed}));
    return wire::DecodeProductInfoAns(Expect(client, wire::US_PRODUCT_INFO).payload);
  }

  ContentFolder m_folder;
  std::string m_updater, m_main_from4, m_main_full, m_maps_full;
  std::unique_ptr<UpdateServer> m_server;
  std::thread m_thread;
  // Guards m_log and m_notices. It is not recursive, so LogLine must not be called by a thread
  // that already holds it.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_log;
  // Messages of the server about itself, such as the outcome of a reload. Adding one does not
  // signal m_changed.
  std::vector<std::string> m_notices;
};

TEST_F(ServerTest, CurrentUpdaterGetsNoFile) {
  Start();
  // Version 3 equals the served one and 4 is ahead of it; both count as current, so a newer client
  // is not moved back. The answer is a bare header, which is why the log shows bytes=12. Closing
  // each client before the next opens fixes the order of the two log lines.
  for (std::uint32_t installed : {3u, 4u}) {
    TestClient client(port());
    client.Send(wire::BuildUpdaterCheck(installed));
    Packet packet = Expect(client, wire::US_UPDATER_CURRENT);
    EXPECT_EQ(packet.header.DataSize, 0);
    client.Close();
  }
  EXPECT_NE(LogLine(0).find(" updater updater 3 current bytes=12 result=ok"), std::string::npos)
      << LogLine(0);
  EXPECT_NE(LogLine(1).find(" updater updater 4 current"), std::string::npos) << LogLine(1);
}

TEST_F(ServerTest, NewUpdaterIsStreamedSigned) {
  Start();
  TestClient client(port());
  client.Send(wire::BuildUpdaterCheck(1));
  Packet packet = Expect(client, wire::US_UPDATER_NEW);
  wire::UpdaterNew announced = wire::DecodeUpdaterNew(packet.payload);
  EXPECT_EQ(announced.dwVersion, 3u);
  ASSERT_EQ(announced.dwFileSize, m_updater.size());
  auto bytes = client.Read(announced.dwFileSize);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, m_updater);
  client.Close();

  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before VerifyDownload opens it. The check uses the folder's public key and the name and
  // version SetUp signed with.
  std::ofstream(m_folder.Path("download"), std::ios::binary) << *bytes;
  platform::Status status = wire::VerifyDownload(
      m_folder.Path("download"), m_folder.keys().public_key, {"TumblyUpdater.exe", 3, 1});
  EXPECT_TRUE(status.ok()) << status.message();
  // The count covers all that was sent: 20 bytes for the announcement, which is the 12-byte header
  // and 8 bytes of payload, and then the signed file.
  EXPECT_NE(LogLine(0).find(" updater updater 1->3 bytes=" + std::to_string(20 + m_updater.size()) +
                            " result=ok"),
            std::string::npos)
      << LogLine(0);
}

TEST_F(ServerTest, ProductAndItsSubProductsInOneConnection) {
  Start();
  // A small receive buffer makes the server wait for writability.
  TestClient client(port(), 4096);
  wire::ProductInfoAns first = AskProduct(client, u"main", 4);
  EXPECT_EQ(first.szFileName, u"main");
  EXPECT_EQ(first.dwVersion, 5u);
  ASSERT_EQ(first.dwFileSize, m_main_from4.size());
  EXPECT_EQ(first.SubProducts[0].szName, u"maps");
  EXPECT_EQ(first.SubProducts[0].dwVersion, 2u);
  EXPECT_EQ(first.SubProducts[1].szName, u"sounds");
  EXPECT_EQ(first.SubProducts[1].dwVersion, 7u);
  EXPECT_EQ(first.SubProducts[2].szName, u"");
  // The file follows its answer with nothing in between, so reading exactly dwFileSize bytes
  // leaves the stream at the start of the next answer.
  EXPECT_EQ(client.Read(first.dwFileSize), m_main_from4);

  // A sub-product not installed yet gets its full install.
  wire::ProductInfoAns maps = AskProduct(client, u"maps", 0);
  EXPECT_EQ(maps.szFileName, u"maps");
  EXPECT_EQ(maps.dwVersion, 2u);
  EXPECT_EQ(maps.SubProducts[0].szName, u"");  // only the first answer lists
  ASSERT_EQ(maps.dwFileSize, m_maps_full.size());
  EXPECT_EQ(client.Read(maps.dwFileSize), m_maps_full);

  // A current one: no file, and the next request may follow at once.
  wire::ProductInfoAns sounds = AskProduct(client, u"sounds", 7);
  EXPECT_EQ(sounds.dwVersion, 7u);
  EXPECT_EQ(sounds.dwFileSize, 0u);
  client.Close();
  // One connection gives one line, with its products joined by commas in the order asked. Each
  // product answer is 1332 bytes whether a file follows or not, so three make 3996, and the two
  // files are added to that; sounds at 7 adds none.
  EXPECT_NE(LogLine(0).find(" product Tumbly/main 4->5, Tumbly/maps 0->2, Tumbly/sounds 7->7 "
                            "current bytes=" +
                            std::to_string(3 * 1332 + m_main_from4.size() + m_maps_full.size()) +
                            " result=ok"),
            std::string::npos)
      << LogLine(0);
}

// However the requests arrive (a byte at a time, two in one write, half of
// one before the close), each whole one gets its answer and nothing else.
TEST_F(ServerTest, RequestsInPiecesOrTogetherAreAnsweredAlike) {
  Start();
  TestClient client(port());
  for (std::uint8_t byte : wire::BuildProductUpdate({u"Tumbly", u"main", 4})) {
    client.Send({byte});
    // The pause lets the server see many short reads. Without it the system could join the single
    // bytes into a few larger pieces, and the gathering of a request would hardly be tried.
    std::this_thread::sleep_for(1ms);
  }
  wire::ProductInfoAns main =
      wire::DecodeProductInfoAns(Expect(client, wire::US_PRODUCT_INFO).payload);
  ASSERT_EQ(main.dwFileSize, m_main_from4.size());
  EXPECT_EQ(client.Read(main.dwFileSize), m_main_from4);

  std::vector<std::uint8_t> two = wire::BuildProductUpdate({u"Tumbly", u"maps", 0});
  auto sounds = wire::BuildProductUpdate({u"Tumbly", u"sounds", 7});
  two.insert(two.end(), sounds.begin(), sounds.end());
  // The two requests share one write, so the second may already be in the server's buffer while
  // the maps file is being sent. Its answer must wait until that file is complete, which the reads
  // below prove by finding the bytes in that order.
  client.Send(two);
  wire::ProductInfoAns maps =
      wire::DecodeProductInfoAns(Expect(client, wire::US_PRODUCT_INFO).payload);
  ASSERT_EQ(maps.dwFileSize, m_maps_full.size());
  EXPECT_EQ(client.Read(maps.dwFileSize), m_maps_full);
  EXPECT_EQ(wire::DecodeProductInfoAns(Expect(client, wire::US_PRODUCT_INFO).payload).dwFileSize,
            0u);

  // Twenty bytes are the whole header and the start of the payload. The close then leaves a
  // request that can never be completed: it gets no answer and no product note, but the result
  // names it, and the byte count is still that of the three full answers.
  client.Send(std::vector<std::uint8_t>(sounds.begin(), sounds.begin() + 20));
  client.Close();
  EXPECT_NE(LogLine(0).find(" product Tumbly/main 4->5, Tumbly/maps 0->2, Tumbly/sounds 7->7 "
                            "current bytes=" +
                            std::to_string(3 * 1332 + m_main_from4.size() + m_maps_full.size()) +
                            " result=closed inside a request"),
            std::string::npos)
      << LogLine(0);
}

TEST_F(ServerTest, ChoosesThePatchForTheInstalledVersion) {
  Start();
  // Each row gives the version installed, the version expected in the answer and the file expected
  // after it. For 3 there is no patch.3, so the full install is chosen; for 4 there is patch.4.
  // For 9 the answer repeats the client's own 9 and no file follows.
  struct Case {
    std::uint32_t installed;
    std::uint32_t version;
    const std::string* file;  // null: none
  } cases[] = {
      {0, 5, &m_main_full}, {3, 5, &m_main_full}, {4, 5, &m_main_from4},
      {5, 5, nullptr},      {9, 9, nullptr},  // ahead of us: the version is not moved back
  };
  for (const auto& c : cases) {
    TestClient client(port());
    wire::ProductInfoAns ans = AskProduct(client, u"main", c.installed);
    EXPECT_EQ(ans.dwVersion, c.version) << c.installed;
    EXPECT_EQ(ans.SubProducts[0].szName, u"maps") << c.installed;  // listed even when current
    ASSERT_EQ(ans.dwFileSize, c.file ? c.file->size() : 0u) << c.installed;
    if (c.file) {
      EXPECT_EQ(client.Read(ans.dwFileSize), *c.file) << c.installed;
    }
  }
}

TEST_F(ServerTest, UnknownOrUnreachableProductFails) {
  Start();
  // The three failures are told apart by reason code and text. The island row is a known product,
  // but its only patch starts from version 1, so a client at 0 cannot be served. Each client is
  // destroyed at the end of its pass, which ends its connection and brings its log line.
  struct Case {
    std::u16string project, product;
    std::uint32_t installed, reason;
    std::u16string description;
  } cases[] = {
      {u"Other", u"main", 0, kFailUnknownProject, u"unknown project \"Other\""},
      {u"Tumbly", u"nosuch", 0, kFailUnknownProduct, u"unknown product \"nosuch\""},
      {u"Tumbly", u"island", 0, kFailNoUpdatePath, u"no update of \"island\" from version 0"},
  };
  for (const auto& c : cases) {
    TestClient client(port());
    client.Send(wire::BuildProductUpdate({c.project, c.product, c.installed}));
    wire::FailureBody body = wire::DecodeFailureBody(Expect(client, wire::US_PRODUCT_FAIL).payload);
    EXPECT_EQ(body.FailReason, c.reason);
    EXPECT_EQ(body.des, c.description);
  }
  EXPECT_NE(LogLine(0).find(" product Other/main failed: unknown project \"Other\" bytes="),
            std::string::npos)
      << LogLine(0);
  EXPECT_NE(LogLine(0).find("result=failed"), std::string::npos) << LogLine(0);
}

// A name with a line feed or a terminal escape must not forge a second
// access-log line or reach the operator's terminal.
TEST_F(ServerTest, NamesFromTheClientCannotBreakTheLogLine) {
  Start();
  TestClient client(port());
  client.Send(wire::BuildProductUpdate({u"Tumbly", u"x\nforged\x1b[2J", 0}));
  Expect(client, wire::US_PRODUCT_FAIL);
  client.Close();
  // The doubled backslashes stand for the text \x0a and \x1b, four visible characters each, in
  // place of the raw bytes. The name appears twice in the line, as the product and inside the
  // failure text, and both have to be escaped.
  EXPECT_NE(LogLine(0).find(" product Tumbly/x\\x0aforged\\x1b[2J failed: unknown product "
                            "\"x\\x0aforged\\x1b[2J\" bytes="),
            std::string::npos)
      << LogLine(0);
}

TEST_F(ServerTest, BadRequestsAreClosed) {
  Start();
  std::vector<std::uint8_t> oversized = wire::BuildUpdaterCheck(1);
  // DataSize starts at offset 4 with its low byte first, so F5 0F reads as 0x0FF5 = 4085, one more
  // than the limit of 4084. No such payload is sent: the server has to refuse on the header alone
  // and not wait for the rest.
  oversized[4] = 0xF5;  // DataSize 4085
  oversized[5] = 0x0F;
  const std::vector<std::uint8_t> requests[] = {
      wire::BuildUpdaterCurrent(),  // a server's command
      oversized,
  };
  for (const auto& request : requests) {
    TestClient client(port());
    client.Send(request);
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_NE(LogLine(0).find("result=bad request: command 2 US_UPDATER_CURRENT"), std::string::npos)
      << LogLine(0);
  EXPECT_NE(LogLine(1).find("result=bad request: DataSize 4085 over 4084"), std::string::npos)
      << LogLine(1);
}

TEST_F(ServerTest, SilentConnectionIsClosedAfterTheIdleTimeout) {
  ServerConfig config;
  config.idle_timeout = 200ms;
  Start(config);
  TestClient silent(port());
  TestClient after_answer(port());
  after_answer.Send(wire::BuildUpdaterCheck(3));
  Expect(after_answer, wire::US_UPDATER_CURRENT);
  // The clock starts after both connections are up, so part of their 200 ms may already be gone.
  // That is why the lower bound is 150 ms. One client never sent a thing and the other was
  // answered, which shows that the timeout also runs between requests.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.WaitClosed(5s));
  EXPECT_TRUE(after_answer.WaitClosed(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 150ms);
  EXPECT_NE(LogLine(0).find("result=idle timeout"), std::string::npos) << LogLine(0);
  EXPECT_NE(LogLine(1).find("result=idle timeout"), std::string::npos) << LogLine(1);
}

TEST_F(ServerTest, ConnectionsBeyondTheBoundAreClosed) {
  ServerConfig config;
  config.max_connections = 2;
  Start(config);
  auto first = std::make_unique<TestClient>(port());
  TestClient second(port());
  // Make sure both are accepted before the third arrives.
  second.Send(wire::BuildUpdaterCheck(3));
  Expect(second, wire::US_UPDATER_CURRENT);
  {
    TestClient third(port());
    EXPECT_TRUE(third.WaitClosed());
  }
  EXPECT_NE(LogLine(0).find(" - - bytes=0 result=refused: 2 connections"), std::string::npos)
      << LogLine(0);
  first.reset();
  // Closing the client does not free its place at once; the server has to notice first. The log
  // line shows it has, and only then is the fourth connection sure to find room.
  LogLine(1);  // the first one's end
  TestClient fourth(port());
  fourth.Send(wire::BuildUpdaterCheck(3));
  Expect(fourth, wire::US_UPDATER_CURRENT);
}

TEST_F(ServerTest, ThreadsServeClientsAtOnceAndShareTheBound) {
  // The first log line holds its thread until released: clients answered
  // meanwhile were served by another thread, and none waits for the held
  // one.
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool held = false, released = false;
  std::set<std::thread::id> threads;
  ServerConfig config;
  config.threads = 2;
  config.max_connections = 40;
  config.log = [&](std::string_view line) {
    std::unique_lock lock(gate_mutex);
    threads.insert(std::this_thread::get_id());
    if (!held) {
      held = true;
      gate.notify_all();
      gate.wait_for(lock, 10s, [&] { return released; });
    }
    std::lock_guard log_lock(m_mutex);
    m_log.emplace_back(line);
    m_changed.notify_all();
  };
  Start(config);
  {
    TestClient first(port());
    first.Send(wire::BuildUpdaterCheck(3));
    Expect(first, wire::US_UPDATER_CURRENT);
  }
  {
    std::unique_lock lock(gate_mutex);
    // The clients below are opened only once a server thread is known to be stuck in the callback.
    // Otherwise the first thread might answer some of them and the count would prove nothing.
    ASSERT_TRUE(gate.wait_for(lock, 10s, [&] { return held; }));
  }
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(std::make_unique<TestClient>(port()));
    clients.back()->Send(wire::BuildUpdaterCheck(3));
  }
  int answered_while_held = 0;
  for (auto& client : clients) {
    if (client->Read(wire::kHeaderSize, 5s)) ++answered_while_held;
  }
  EXPECT_EQ(answered_while_held, 32);
  {
    std::lock_guard lock(gate_mutex);
    released = true;
  }
  gate.notify_all();
  clients.clear();
  // Index 32 is the 33rd line: one from the first client and 32 from the others. Waiting for it
  // means that all callbacks have added their thread id, and that none is still to come that would
  // use the locals of this test.
  LogLine(32);
  std::lock_guard lock(gate_mutex);
  EXPECT_EQ(threads.size(), 2u);
}

TEST_F(ServerTest, TheConnectionBoundHoldsAcrossThreads) {
  ServerConfig config;
  config.threads = 4;
  config.max_connections = 3;
  Start(config);
  std::vector<std::unique_ptr<TestClient>> open;
  // Each client is answered before the next is opened, so exactly three places are taken when the
  // loop ends. The bound is for the server as a whole: were it kept per thread, four threads would
  // admit up to twelve.
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<TestClient>(port()));
    open.back()->Send(wire::BuildUpdaterCheck(3));
    Expect(*open.back(), wire::US_UPDATER_CURRENT);
  }
  for (int i = 0; i < 8; ++i) {  // whichever thread takes them
    TestClient over(port());
    EXPECT_TRUE(over.WaitClosed()) << i;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_NE(LogLine(i).find("result=refused: 3 connections"), std::string::npos) << LogLine(i);
  }
  open.pop_back();
  LogLine(8);
  TestClient next(port());
  next.Send(wire::BuildUpdaterCheck(3));
  Expect(next, wire::US_UPDATER_CURRENT);
}

TEST_F(ServerTest, APortInUseIsRefusedNotShared) {
  ServerConfig config;
  config.threads = 2;
  Start(config);
  auto content = LoadContent(m_folder.root());
  ASSERT_TRUE(content.ok());
  ServerConfig second;
  second.port = port();
  second.threads = 2;
  // Create has to report the failure itself, before any Run, so a second server on the port never
  // gets as far as taking connections. The port is the one the first server was given by the
  // system.
  auto other = UpdateServer::Create(std::move(content).value(), second);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.message(),
            "cannot listen on 127.0.0.1:" + std::to_string(port()) + ": Address already in use");
}

TEST_F(ServerTest, ManyClientsAtOnceEachGetTheirFile) {
  ServerConfig config;
  config.max_connections = 40;
  Start(config);
  constexpr int kClients = 32;
  std::vector<std::unique_ptr<TestClient>> clients;
  // All 32 requests are sent before any answer is read, so the exchanges overlap. The receive
  // buffer of 8192 bytes is small, and each client has to get its own complete file however the
  // sends are interleaved. The bound of 40 leaves room for all of them.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TestClient>(port(), 8192));
    clients.back()->Send(wire::BuildProductUpdate({u"Tumbly", u"maps", 0}));
  }
  for (auto& client : clients) {
    auto ans = wire::DecodeProductInfoAns(Expect(*client, wire::US_PRODUCT_INFO).payload);
    ASSERT_EQ(ans.dwFileSize, m_maps_full.size());
    EXPECT_EQ(client->Read(ans.dwFileSize), m_maps_full);
  }
}

TEST_F(ServerTest, PipelinedRequestsStopAtTheCapAndLogOneBoundedLine) {
  ServerConfig config;
  config.max_requests = 64;
  Start(config);
  // 5,000 current-product requests in one write; the server answers 64 and
  // closes, and its log line stays short.
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < 5000; ++i) {
    auto request = wire::BuildProductUpdate({u"Tumbly", u"sounds", 7});
    burst.insert(burst.end(), request.begin(), request.end());
  }
  TestClient client(port());
  // Sending needs its own thread. If this one wrote the whole burst before reading, both sides
  // could fill their buffers, each waiting for the other to read, and neither would go on.
  std::thread sender([&] { client.Send(burst); });
  int answers = 0;
  while (auto packet = client.ReadPacket()) {
    EXPECT_EQ(packet->header.Cmd, wire::US_PRODUCT_INFO);
    ++answers;
  }
  sender.join();
  // Exactly 64 were sent; closing on unread requests resets the connection,
  // so the client may lose the last ones in flight.
  EXPECT_GE(answers, 1);
  EXPECT_LE(answers, 64);
  std::string line = LogLine(0);
  EXPECT_LE(line.size(), kMaxLogLine);
  // The byte count is what the server sent, 64 * 1332 = 85248, and does not depend on how many
  // answers reached the client.
  EXPECT_NE(line.find(" bytes=" + std::to_string(64 * 1332) + " result=closed: over 64 requests"),
            std::string::npos)
      << line;
}

TEST(AccessLogLineTest, ManyNotesAreCountedNotWritten) {
  // Written out, the notes would take 5000 * 190 = 950000 characters. The line has to stay within
  // kMaxLogLine and still end with its byte count and result, so the surplus notes are replaced by
  // their number.
  std::vector<std::string> notes(5000, std::string(190, 'n'));
  std::string line = AccessLogLine("127.0.0.1:5", "product", notes, 99, "ok");
  EXPECT_LE(line.size(), kMaxLogLine);
  EXPECT_NE(line.find(" more) bytes=99 result=ok"), std::string::npos) << line;
}

TEST_F(ServerTest, ClientTextCannotForgeALogLine) {
  Start();
  // The text after the line feed has the form of a complete log line. In the log it must stay
  // inside the first connection's line, as part of the product name.
  const std::u16string forged =
      u"x\n2026-01-01T00:00:00Z 10.0.0.1:1 product Tumbly/main 0->5 bytes=1 result=ok";
  for (const std::u16string& name : {forged, std::u16string(u"a\x1b[2Jb\x7f\u00e9 c\\d")}) {
    TestClient client(port());
    client.Send(wire::BuildProductUpdate({u"Tumbly", name, 0}));
    Expect(client, wire::US_PRODUCT_FAIL);
    client.Close();
  }
  std::string first = LogLine(0);
  std::string second = LogLine(1);
  for (const std::string& line : {first, second}) {
    for (char c : line) {
      // The cast keeps bytes above 0x7f positive where char is signed. The accepted range is the
      // printable ASCII from space to tilde.
      auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << line;
    }
  }
  EXPECT_NE(first.find(" product Tumbly/x\\x0a2026-01-01T00:00:00Z\\x2010.0.0.1:1"),
            std::string::npos)
      << first;
  // Within a name the space becomes \x20, because plain spaces separate the fields, and the
  // backslash becomes \x5c, so a typed \x0a cannot be mistaken for an escaped one. The accented
  // letter appears as its two UTF-8 bytes, c3 and a9.
  EXPECT_NE(second.find("Tumbly/a\\x1b[2Jb\\x7f\\xc3\\xa9\\x20c\\x5cd failed: unknown product "
                        "\"a\\x1b[2Jb"),
            std::string::npos)
      << second;
  // The next connection's line comes next: no line was added in between.
  TestClient marker(port());
  marker.Send(wire::BuildUpdaterCheck(3));
  Expect(marker, wire::US_UPDATER_CURRENT);
  marker.Close();
  EXPECT_NE(LogLine(2).find(" updater updater 3 current"), std::string::npos) << LogLine(2);
}

TEST_F(ServerTest, ReloadServesNewConnectionsWhileRunningOnesKeepTheirContent) {
  Start();
  TestClient running(port());
  wire::ProductInfoAns first = AskProduct(running, u"main", 4);
  ASSERT_EQ(first.dwFileSize, m_main_from4.size());
  EXPECT_EQ(running.Read(first.dwFileSize), m_main_from4);

  // The publisher moves main to 6 and maps to 3, and deletes the old maps.
  std::string main6 = m_folder.AddSigned("main/full6.zip", 3000, "main", 6).served;
  std::string maps3 = m_folder.AddSigned("maps/full3.zip", 900, "maps", 3).served;
  std::filesystem::remove(m_folder.Path("maps/full.zip"));
  m_folder.WriteManifest(
      "[product Tumbly/main]\nversion=6\nsub_products=maps\npatch.0=main/full6.zip\n"
      "[product Tumbly/maps]\nversion=3\npatch.0=maps/full3.zip\n");
  // Called on the test's thread while Run serves on the other. The running client has had an
  // answer by now, so it is bound to the old content before the new one takes its place.
  platform::Status reloaded = m_server->Reload();
  ASSERT_TRUE(reloaded.ok()) << reloaded.message();

  TestClient fresh(port());
  wire::ProductInfoAns now = AskProduct(fresh, u"main", 4);
  EXPECT_EQ(now.dwVersion, 6u);
  // The new manifest has no patch.4, so a client at 4 now gets the full file of version 6.
  ASSERT_EQ(now.dwFileSize, main6.size());
  EXPECT_EQ(fresh.Read(now.dwFileSize), main6);
  EXPECT_EQ(AskProduct(fresh, u"maps", 2).dwVersion, 3u);
  fresh.Close();

  // The running exchange goes on with what it started with, deleted file
  // and all.
  wire::ProductInfoAns maps = AskProduct(running, u"maps", 0);
  EXPECT_EQ(maps.dwVersion, 2u);
  ASSERT_EQ(maps.dwFileSize, m_maps_full.size());
  EXPECT_EQ(running.Read(maps.dwFileSize), m_maps_full);
  // The new manifest no longer names sounds at all; the running connection still finds it at 7.
  EXPECT_EQ(AskProduct(running, u"sounds", 0).dwVersion, 7u);
  running.Close();

  // A tree that fails a check changes nothing.
  m_folder.AddUnsigned("main/plain.zip", 10);
  m_folder.WriteManifest("[product Tumbly/main]\nversion=7\npatch.0=main/plain.zip\n");
  platform::Status failed = m_server->Reload();
  EXPECT_FALSE(failed.ok());
  TestClient after(port());
  EXPECT_EQ(AskProduct(after, u"main", 4).dwVersion, 6u);
  after.Close();
  LogLine(2);
  std::lock_guard lock(m_mutex);
  ASSERT_EQ(m_notices.size(), 2u);
  EXPECT_EQ(m_notices[0].rfind("update-server: reloaded ", 0), 0u) << m_notices[0];
  EXPECT_EQ(m_notices[1], "update-server: reload failed, still serving the previous content: " +
                              m_folder.Path("manifest.ini") + ": [product Tumbly/main] " +
                              m_folder.Path("main/plain.zip") +
                              ": not signed (no signature block)");
}

TEST_F(ServerTest, StopClosesWaitingConnectionsAndReturns) {
  Start();
  TestClient waiting(port());
  waiting.Send(wire::BuildUpdaterCheck(3));
  Expect(waiting, wire::US_UPDATER_CURRENT);
  // Kept now because port() gives 0 once the server is reset.
  const std::uint16_t stopped_port = port();
  m_server->Stop();
  EXPECT_TRUE(waiting.WaitClosed());
  m_thread.join();
  // Destroying the server after its thread has ended frees the port, so the connection attempt
  // below must fail. It also tells TearDown that nothing is left to stop or join.
  m_server.reset();
  EXPECT_NE(LogLine(0).find("result=stopped"), std::string::npos) << LogLine(0);
  EXPECT_FALSE(TestClient(stopped_port).connected());
}

// Greets, and checks the server offers ranges.
void Greet(TestClient& client) {
  client.Send(wire::BuildExtHello({}));
  auto packet = client.ReadPacket();
  ASSERT_TRUE(packet.has_value());
  ASSERT_EQ(packet->header.Cmd, wire::US_EXT_WELCOME);
  EXPECT_NE(wire::DecodeExtWelcome(packet->payload).features & wire::kFeatureRanges, 0u);
}

// Leaves the if_ fields at their defaults, which makes the request unconditional; a resume sets
// them afterwards.
wire::RangeRequest Range(const std::u16string& name, std::uint32_t installed, std::uint64_t offset,
                         std::uint64_t length) {
  wire::RangeRequest request;
  request.product = {u"Tumbly", name, installed};
  request.offset = offset;
  request.length = length;
  return request;
}

TEST_F(ServerTest, RangesAreBytesOfTheFileTheProductRequestChooses) {
  Start();
  const std::uint64_t size = m_main_from4.size();
  // sent_from and sent are the offset and length the answer must state. A length past the end is
  // cut: offset size - 10 with 100 asked gives 10. An offset equal to the size is valid and gives
  // no bytes; only one beyond it fails, as the requests further down show.
  struct Case {
    const char* what;
    std::uint64_t offset, length;
    std::uint64_t sent_from, sent;
  };
  const Case cases[] = {
      {"middle", 1000, 5000, 1000, 5000},
      {"to the end", 1000, wire::kToTheEnd, 1000, size - 1000},
      {"clipped at the end", size - 10, 100, size - 10, 10},
      {"at the end", size, 100, size, 0},
      {"whole", 0, wire::kToTheEnd, 0, size},
  };
  TestClient client(port(), 4096);
  Greet(client);
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client.Send(wire::BuildRangeRequest(Range(u"main", 4, c.offset, c.length)));
    auto packet = client.ReadPacket();
    ASSERT_TRUE(packet.has_value());
    ASSERT_EQ(packet->header.Cmd, wire::US_RANGE_INFO);
    wire::RangeInfo info = wire::DecodeRangeInfo(packet->payload);
    EXPECT_EQ(info.info.szFileName, u"main");
    EXPECT_EQ(info.info.dwVersion, 5u);
    // Only the connection's first product answer lists the sub-products.
    EXPECT_EQ(info.info.SubProducts[0].szName, first ? u"maps" : u"");
    first = false;
    EXPECT_EQ(info.file_size, size);
    EXPECT_EQ(info.offset, c.sent_from);
    ASSERT_EQ(info.length, c.sent);
    if (c.sent > 0) {
      EXPECT_EQ(client.Read(c.sent), m_main_from4.substr(c.sent_from, c.sent));
    }
  }
  // Another product's range is that product's file, chosen by version.
  client.Send(wire::BuildRangeRequest(Range(u"maps", 0, 7, 3)));
  auto maps = client.ReadPacket();
  ASSERT_TRUE(maps.has_value());
  ASSERT_EQ(wire::DecodeRangeInfo(maps->payload).length, 3u);
  EXPECT_EQ(client.Read(3), m_maps_full.substr(7, 3));
  // Past the end, or of nothing the manifest serves: a failure, and the
  // connection goes on.
  for (const auto& request : {Range(u"main", 4, size + 1, 1), Range(u"../maps", 0, 0, 1)}) {
    // The second name looks like a path, but names are looked up among the manifest's products, so
    // it is simply unknown. Both failures leave the connection open, and the sounds request after
    // them is answered as usual.
    client.Send(wire::BuildRangeRequest(request));
    Packet failed = Expect(client, wire::US_PRODUCT_FAIL);
    EXPECT_NE(wire::DecodeFailureBody(failed.payload).FailReason, 0u);
  }
  // A current product: an answer without bytes.
  client.Send(wire::BuildRangeRequest(Range(u"sounds", 7, 0, wire::kToTheEnd)));
  auto current = client.ReadPacket();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(wire::DecodeRangeInfo(current->payload).file_size, 0u);
  client.Close();
  const std::string line = LogLine(0);
  EXPECT_NE(
      line.find(" product hello, Tumbly/main 4->5 range 1000+5000/" + std::to_string(size) + ", "),
      std::string::npos)
      << line;
  EXPECT_NE(line.find("Tumbly/maps 0->2 range 7+3/" + std::to_string(m_maps_full.size())),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("Tumbly/sounds 7->7 current"), std::string::npos) << line;
}

TEST_F(ServerTest, AResumeOfAFileThatChangedGetsTheWholeFile) {
  Start();
  TestClient client(port());
  Greet(client);
  wire::RangeRequest resume = Range(u"maps", 0, 5000, wire::kToTheEnd);
  resume.if_size = m_maps_full.size();
  // The size matches the served file, so the version alone decides. A mismatch makes the server
  // ignore the offset of 5000 and send from 0; appending the rest of version 2 to a part of
  // version 1 would give a broken file.
  resume.if_version = 1;  // the partial file was of version 1; 2 is served
  client.Send(wire::BuildRangeRequest(resume));
  auto packet = client.ReadPacket();
  ASSERT_TRUE(packet.has_value());
  wire::RangeInfo info = wire::DecodeRangeInfo(packet->payload);
  EXPECT_EQ(info.offset, 0u);
  ASSERT_EQ(info.length, m_maps_full.size());
  EXPECT_EQ(client.Read(info.length), m_maps_full);
  // The same file still: the rest only.
  resume.if_version = 2;
  client.Send(wire::BuildRangeRequest(resume));
  packet = client.ReadPacket();
  ASSERT_TRUE(packet.has_value());
  info = wire::DecodeRangeInfo(packet->payload);
  EXPECT_EQ(info.offset, 5000u);
  ASSERT_EQ(info.length, m_maps_full.size() - 5000);
  EXPECT_EQ(client.Read(info.length), m_maps_full.substr(5000));
  client.Close();
  EXPECT_NE(LogLine(0).find("(changed, whole)"), std::string::npos) << LogLine(0);
}

// Switched off, the server is one without the extension: the hello, or a
// range request without one, closes the connection, which is what the
// updater looks for.
TEST_F(ServerTest, WithoutTheExtensionAHelloClosesTheConnection) {
  ServerConfig config;
  config.ranges = false;
  Start(config);
  TestClient greeted(port());
  greeted.Send(wire::BuildExtHello({}));
  EXPECT_TRUE(greeted.WaitClosed());
  EXPECT_NE(LogLine(0).find("result=bad request: command 11"), std::string::npos) << LogLine(0);
  TestClient plain(port());
  wire::ProductInfoAns main = AskProduct(plain, u"main", 4);
  EXPECT_EQ(main.dwFileSize, m_main_from4.size());
  // The file has to be read to its end first. WaitClosed can then only be satisfied by the
  // server's reaction to the range request. The product request before it shows that plain
  // requests work as usual with ranges off.
  EXPECT_EQ(plain.Read(main.dwFileSize), m_main_from4);
  plain.Send(wire::BuildRangeRequest(Range(u"maps", 0, 0, 1)));
  EXPECT_TRUE(plain.WaitClosed());
}

TEST_F(ServerTest, RangeRequestsCountAgainstTheRequestCap) {
  ServerConfig config;
  config.max_requests = 3;
  Start(config);
  TestClient client(port());
  Greet(client);
  // The hello counts as a request too: with it and these two ranges the cap of 3 is reached, and
  // the next range is the fourth. Sounds at 7 is current, so no file bytes need reading in
  // between.
  for (int i = 0; i < 2; ++i) {
    client.Send(wire::BuildRangeRequest(Range(u"sounds", 7, 0, 0)));
    Expect(client, wire::US_RANGE_INFO);
  }
  client.Send(wire::BuildRangeRequest(Range(u"sounds", 7, 0, 0)));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_NE(LogLine(0).find("closed: over 3 requests"), std::string::npos) << LogLine(0);
}

}  // namespace
}  // namespace server
