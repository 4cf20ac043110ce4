/*
 * Runs whole product updates through CUpdateModule, against an update server fed from a content
 * folder or one that plays a fixed script, then checks the files on disk, the recorded callbacks,
 * the message boxes and the bytes sent. A test prepares the server, the settings and the installed
 * versions first, then calls RunUpdate, which builds the module, routes socket notifications to it
 * and pumps events until the exchange completes or closes. With m_install on, Install runs inside
 * the completion callback, so later file checks see its effects. The event loop is shared by the
 * process, so its quit flag is cleared around every fixture test. The tests without the fixture
 * cover the name rules and the install progress without a network.
 */
#include "update/update_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "client_fixture.h"
#include "module_recorder.h"
#include "platform/settings.h"
#include "platform/wide_string.h"
#include "support/files.h"
#include "support/scripted_server.h"
#include "support/update_server.h"
#include "update/resume_record.h"
#include "wire/extension.h"

using install::CFileProcEvent;

namespace update::testing {
namespace {

using Lines = std::vector<std::string>;
using support::ContentFolder;
using support::ReadFile;
using support::UpdateServer;
using support::WriteFile;
namespace fs = std::filesystem;

// Declaration order matters: m_temp is built from m_content, and m_module is given the addresses
// of m_events and m_action, so it stands after both and would be destroyed before them.
class UpdateModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::EventLoop::Get().ClearQuit();
    m_action.dwMode = 1;
    // The path is copied as text here, so a test that moves m_temp later has to set szTempPath
    // again.
    m_action.szTempPath = platform::Utf8ToUtf16(m_temp.string());
    m_action.szProjectName = u"TumblyNL";
    m_action.szProductName = u"main";
    m_action.szInstallPath = u"/games/tumbly";
  }
  void TearDown() override {
    // The module goes while the window and recorder it was wired to still exist. A ScriptedServer
    // is a local of the test body and is already destroyed at this point, so the window's pointer
    // to it is cleared as well.
    m_module.reset();
    m_window.server = nullptr;
    platform::EventLoop::Get().ClearQuit();
  }

  // Runs the product update as the window drives it, to its end.
  void RunUpdate(std::uint16_t port) {
    // The new module is constructed before the assignment destroys an old one. Tests that call
    // this in a loop therefore reset m_module first, so that two modules never exist at once.
    m_module = std::make_unique<CUpdateModule>(&m_events, m_settings);
    CUpdateModule* module = m_module.get();
    m_window.route = [module](auto... args) { return module->OnSocketNotify(args...); };
    // Install is called from within the completion callback, so it has run by the time the wait
    // below sees "complete 4". The lambda holds a raw pointer, valid only until m_module is reset
    // or replaced.
    if (m_install) m_events.on_complete = [module] { module->Install(); };
    // A failed assertion here leaves only this helper, not the test that called it; the test's own
    // expectations then fail in turn.
    ASSERT_TRUE(m_module->Init(m_window.hwnd()));
    m_module->SetAction(&m_action);
    m_module->Connect(u"127.0.0.1", port);
    // Either ending stops the wait, so a failed exchange shows up at once in the caller's checks
    // instead of as a timeout.
    PumpUntil([&] { return m_events.Has("complete 4") || m_events.Has("closed 4"); });
  }

  ContentFolder m_content;
  fs::path m_temp = m_content.scratch() / "appdata";
  BoxRecorder m_boxes;
  TestWindow m_window;
  ModuleRecorder m_events;
  UpdateAction m_action;
  std::unique_ptr<CUpdateModule> m_module;
  bool m_install = true;  // off: the downloads stay as they came
  ModuleSettings m_settings = PlainProtocol();
};

// Three products cover three cases: main goes from 4 to 5 with a patch, maps has no installed
// version and gets its full package, and sounds is at 7 already, so its answer carries no file.
TEST_F(UpdateModuleTest, ProductAndSubProductsAreDownloadedIntoTheTemporaryFolder) {
  std::string main = m_content.AddSigned("main/4-to-5.zip", 70000, "main", 5).payload;
  std::string maps = m_content.AddSigned("maps/full-2.zip", 300, "maps", 2).payload;
  m_content.AddSigned("sounds/full-7.zip", 10, "sounds", 7);
  m_content.WriteManifest(
      "[product TumblyNL/main]\nversion=5\nsub_products=maps;sounds\npatch.4=main/4-to-5.zip\n"
      "[product TumblyNL/maps]\nversion=2\npatch.0=maps/full-2.zip\n"
      "[product TumblyNL/sounds]\nversion=7\npatch.0=sounds/full-7.zip\n");
  UpdateServer server(m_content);
  ASSERT_NE(server.port(), 0) << server.Log();
  m_install = false;
  // The same in the plain protocol and with ranges.
  for (bool ranges : {false, true}) {
    SCOPED_TRACE(ranges ? "ranges" : "plain");
    // The module of the previous round is destroyed before its folder is removed and its recorded
    // lines are cleared, so nothing it does at its end can leak into this round.
    m_module.reset();
    fs::remove_all(m_temp);
    m_events.lines.clear();
    m_events.versions = {{u"main", 4}, {u"sounds", 7}};  // maps not installed yet
    m_settings.network.ranges = ranges;
    RunUpdate(server.port());

    // Files arrive whole (signature block included: Install checks it).
    EXPECT_EQ(ReadFile(m_temp / "main").substr(0, main.size()), main);
    EXPECT_EQ(ReadFile(m_temp / "main").size(), main.size() + wire::kSignatureBlockSize);
    EXPECT_EQ(ReadFile(m_temp / "maps").substr(0, maps.size()), maps);
    EXPECT_FALSE(fs::exists(m_temp / "sounds"));  // current: no file
    EXPECT_TRUE(m_boxes.boxes.empty());

    EXPECT_EQ(m_events.Lines("get"), (Lines{"get main", "get maps", "get sounds"}));
    Lines progress = m_events.Lines("progress");
    ASSERT_GE(progress.size(), 4u);
    // Bytes of the current file (counted before each piece) and one step per
    // request of the three.
    const std::string main_size = std::to_string(main.size() + wire::kSignatureBlockSize);
    const std::string maps_size = std::to_string(maps.size() + wire::kSignatureBlockSize);
    // Progress is reported before a piece is counted, so the first line for main shows 0 bytes,
    // and 0 of 3 requests done.
    EXPECT_EQ(progress.front(), "progress 0/" + main_size + " 0/3 main");
    EXPECT_EQ(m_events.Lines("progress 0/" + maps_size).front(),
              "progress 0/" + maps_size + " 1/3 maps");
    // An answer without a file that exhausts the product list reports every step as done, hence
    // 3/3, with 0/0 for the bytes.
    EXPECT_EQ(progress.back(), "progress 0/0 3/3 sounds");
    for (const std::string& line : progress) {
      EXPECT_TRUE(line.find(" main") != std::string::npos ||
                  line.find(" maps") != std::string::npos ||
                  line.find(" sounds") != std::string::npos)
          << line;
    }
    EXPECT_EQ(m_events.Lines("complete"), Lines{"complete 4"});

    // The product list the install pipeline works through.
    ASSERT_EQ(m_module->GetProductCount(), 3);
    const std::u16string temp = platform::Utf8ToUtf16(m_temp.string());
    EXPECT_EQ(m_module->GetProductName(0), u"main");
    EXPECT_EQ(m_module->GetDownloadPath(0), temp + u"/main");
    EXPECT_EQ(m_module->GetTargetPath(0), u"/games/tumbly");
    EXPECT_EQ(m_module->GetProductVersion(0), 5u);
    EXPECT_EQ(m_module->GetProductName(2), u"sounds");
    EXPECT_EQ(m_module->GetDownloadPath(2), temp + u"/sounds");
    EXPECT_EQ(m_module->GetTargetPath(2), u"/games/tumbly/sounds");
    EXPECT_EQ(m_module->GetProductVersion(2), 7u);
  }
  server.Stop();
  // Read after the server has stopped, when both rounds have been logged. The plain round names
  // its requests directly after "product"; the ranges round begins with "hello" and gives each
  // range as offset+length/total, here the whole file from 0.
  const std::string log = server.AccessLog();
  const std::string size = std::to_string(main.size() + wire::kSignatureBlockSize);
  EXPECT_NE(log.find(" product TumblyNL/main 4->5, TumblyNL/maps 0->2, "), std::string::npos)
      << log;
  EXPECT_NE(log.find(" product hello, TumblyNL/main 4->5 range 0+" + size + "/" + size + ", "),
            std::string::npos)
      << log;
}

// Entry 1 is left empty between maps and sounds. The list ends there, so the count is 2 (main and
// maps), and the script expects two requests of 272 bytes and no third for sounds.
TEST_F(UpdateModuleTest, ProductListStopsAtTheFirstEmptyName) {
  wire::ProductInfoAns ans;
  ans.szFileName = u"main";
  ans.dwVersion = 5;
  ans.SubProducts[0] = {u"maps", 2};
  ans.SubProducts[2] = {u"sounds", 7};
  ScriptedServer server;
  m_window.server = &server;
  server.Expect(272)
      .Send(wire::BuildProductInfo(ans))
      .Expect(272)
      .Send(wire::BuildProductInfo({u"maps", 2, 0, {}}));
  server.Hold();
  server.Start();
  RunUpdate(server.port());
  EXPECT_EQ(m_module->GetProductCount(), 2);
  EXPECT_EQ(m_module->GetProductName(1), u"maps");
  EXPECT_EQ(m_module->GetProductVersion(1), 2u);
}

// The names cover a parent step, an absolute path, a drive letter and a parent step written with
// backslashes, since a backslash has to count as a separator too. From scratch/appdata, both
// "../evil" and "a\..\..\evil" would end at scratch/evil.
TEST_F(UpdateModuleTest, FileNamesLeadingOutOfTheTemporaryFolderAreRefused) {
  m_install = false;
  for (std::u16string name : {u"../evil", u"/tmp/evil", u"C:\\evil", u"a\\..\\..\\evil"}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(name));
    m_module.reset();
    m_boxes.boxes.clear();
    m_events.lines.clear();
    ScriptedServer server;
    m_window.server = &server;
    // Many pieces, one message: the file's bytes are dropped quietly.
    server.Expect(272).Send(wire::BuildProductInfo({name, 5, 30000, {}}));
    // Ten pieces of 3000 bytes make up the announced 30000. All of them must be consumed although
    // no file is open, or the rest would be read as the next packet.
    for (int i = 0; i < 10; ++i) server.Send(Pattern(3000));
    server.Hold();
    server.Start();
    RunUpdate(server.port());
    EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{u"StartFileWrite Failed [" + name + u"]"});
    EXPECT_FALSE(fs::exists(m_content.scratch() / "evil"));
    EXPECT_FALSE(fs::exists("/tmp/evil"));
    EXPECT_EQ(m_events.Lines("complete"), Lines{"complete 4"});  // the exchange goes on
  }
}

TEST_F(UpdateModuleTest, SubProductNamesThatLeadElsewhereAreShownAndDropped) {
  // The temporary folder lies three levels below the sentinel, so
  // "../../../sentinel" would name it as a download to verify and delete.
  m_temp = m_content.scratch() / "a" / "b" / "c";
  // SetUp has already stored the default folder in the action, so the deeper one must be written
  // over it.
  m_action.szTempPath = platform::Utf8ToUtf16(m_temp.string());
  fs::create_directories(m_temp);
  const fs::path sentinel = m_content.scratch() / "sentinel";
  WriteFile(sentinel, "keep me");
  const std::u16string long_name(63, u'x');
  const std::u16string refused[] = {u"../../../sentinel",
                                    u"..\\..\\..\\sentinel",
                                    u"/sentinel",
                                    u"maps/../..",
                                    u"a\nb",
                                    long_name};
  wire::ProductInfoAns first;
  first.szFileName = u"main";
  first.dwVersion = 5;
  first.SubProducts[0] = {refused[0], 3};
  first.SubProducts[1] = {refused[1], 3};
  first.SubProducts[2] = {u"maps", 2};
  // Refused names 2 to 5 go to entries 3 to 6, behind maps at entry 2. A refused entry must
  // therefore not end the list as an empty one does, or maps would never be requested.
  for (std::size_t i = 2; i < std::size(refused); ++i) first.SubProducts[i + 1] = {refused[i], 3};
  ScriptedServer server;
  m_window.server = &server;
  // Every request gets an answer, as many as a client would send.
  server.Expect(272).Send(wire::BuildProductInfo(first));
  for (std::size_t i = 0; i < std::size(refused) + 1; ++i) {
    server.Expect(272).Send(wire::BuildProductInfo({u"maps", 2, 0, {}}));
  }
  server.Hold();
  server.Start();
  m_events.versions = {{u"main", 5}, {u"maps", 2}};  // both current: no files
  RunUpdate(server.port());

  // Install has run over the finished product list by now, so an untouched sentinel shows that no
  // refused name was turned into a download path.
  EXPECT_EQ(ReadFile(sentinel), "keep me");
  std::vector<std::u16string> expected;
  for (const std::u16string& name : refused) {
    // Only the line break changes on its way into the box: it is shown as the text \x0A, so a name
    // cannot break the message into lines.
    std::u16string shown = name == u"a\nb" ? u"a\\x0Ab" : name;
    expected.push_back(u"Sub-product name refused [" + shown + u"]");
  }
  EXPECT_EQ(m_boxes.boxes, expected);
  // Only the safe one is asked for, looked up and listed.
  EXPECT_EQ(m_events.Lines("get"), (Lines{"get main", "get maps", "get maps"}));
  // The script holds eight answers, but just two requests arrive: one for main and one for maps.
  EXPECT_EQ(server.Received().size(), 2 * 272u);
  ASSERT_EQ(m_module->GetProductCount(), 2);
  EXPECT_EQ(m_module->GetProductName(1), u"maps");
  EXPECT_EQ(m_events.Lines("set"), (Lines{"set main 5", "set maps 2"}));
}

TEST_F(UpdateModuleTest, AFailedExchangeLeavesNoDownloadBehind) {
  // main arrives whole, maps only in part: neither may be installed later.
  ScriptedServer server;
  m_window.server = &server;
  server.Expect(272)
      .Send(Join({wire::BuildProductInfo({u"main", 5, 300, {{{u"maps", 2}}}}), Pattern(300)}))
      .Expect(272)
      .Send(Join({wire::BuildProductInfo({u"maps", 2, 100000, {}}), Pattern(5000)}))
      .Close();
  server.Start();
  RunUpdate(server.port());
  EXPECT_EQ(m_events.Lines("closed"), Lines{"closed 4"});
  EXPECT_TRUE(m_events.Lines("complete").empty());
  // main was complete when the exchange broke, yet it is removed too: a set of products counts
  // only when all of it has arrived.
  EXPECT_FALSE(fs::exists(m_temp / "main"));
  EXPECT_FALSE(fs::exists(m_temp / "maps"));
  // Kept for the window's one message; nothing is shown from here.
  EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{});
  EXPECT_EQ(m_module->LastFailure(), ExchangeFailure::kLost);
  EXPECT_EQ(m_module->FailureReason(),
            u"The update server closed the connection after 5,000 of 100,000 bytes of maps");
  // The server is destroyed when this body ends, before TearDown runs, so the window must let go
  // of it here.
  m_window.server = nullptr;
}

// A server without the extension closes on the greeting; the module asks
// it again in the plain protocol and gets the same files.
TEST_F(UpdateModuleTest, AServerWithoutRangesIsAskedAgainInThePlainProtocol) {
  std::string main = m_content.AddSigned("main/full.zip", 3000, "main", 5).payload;
  m_content.WriteManifest("[product TumblyNL/main]\nversion=5\npatch.0=main/full.zip\n");
  UpdateServer server(m_content, {"--no-ranges"});
  ASSERT_NE(server.port(), 0) << server.Log();
  m_install = false;
  m_settings.network.ranges = true;
  RunUpdate(server.port());
  EXPECT_EQ(m_events.Lines("complete"), Lines{"complete 4"});
  EXPECT_EQ(ReadFile(m_temp / "main").substr(0, main.size()), main);
  EXPECT_TRUE(m_boxes.boxes.empty());
  server.Stop();
  const std::string log = server.AccessLog();
  // The position in the log proves the order: the refused greeting (command 11) comes first and
  // the plain request after it. The single "complete 4" above shows that the refused first attempt
  // is not reported to the owner as an ending of its own.
  const auto greeted = log.find("result=bad request: command 11");
  const auto plain = log.find(" product TumblyNL/main 0->5 bytes=");
  EXPECT_NE(greeted, std::string::npos) << log;
  EXPECT_NE(plain, std::string::npos) << log;
  EXPECT_LT(greeted, plain) << log;
}

// A welcome without ranges: the same connection goes on in the plain
// protocol, byte for byte.
TEST_F(UpdateModuleTest, AWelcomeWithoutRangesKeepsThePlainRequests) {
  ScriptedServer server;
  m_window.server = &server;
  // A greeting without fields is 16 bytes: the 12-byte header and 4 more. The welcome's feature
  // value of 0 leaves ranges off although the client asked for them.
  server.Expect(16)
      .Send(wire::BuildExtWelcome({wire::kExtensionVersion, 0, {}}))
      .Expect(272)
      .Send(Join({wire::BuildProductInfo({u"main", 5, 300, {}}), Pattern(300)}))
      .Hold();
  server.Start();
  m_install = false;
  m_settings.network.ranges = true;
  RunUpdate(server.port());
  EXPECT_EQ(m_events.Lines("complete"), Lines{"complete 4"});
  const Bytes sent = server.Received();
  ASSERT_EQ(sent.size(), 16u + 272u);
  EXPECT_EQ(Slice(sent, 0, 16), wire::BuildExtHello({}));
  // No installed version is set for main, so the request carries 0.
  EXPECT_EQ(Slice(sent, 16), wire::BuildProductUpdate({u"TumblyNL", u"main", 0}));
  m_window.server = nullptr;
}

// What an earlier try left goes on from its end: the request names the
// record's size and version, the answer's bytes are appended, and the
// bars count the bytes before them as done.
TEST_F(UpdateModuleTest, ARangeAnswerGoesOnFromTheBytesAnEarlierTryLeft) {
  const Bytes whole = Pattern(10000, 3);
  ScriptedServer server;
  m_window.server = &server;
  wire::RangeInfo range;
  range.info.szFileName = u"main";
  range.info.dwVersion = 5;
  range.file_size = whole.size();
  range.offset = 4000;
  range.length = whole.size() - 4000;
  // The request is the 12-byte header plus the fixed part of a range request. The answer carries
  // just the 6000 bytes from offset 4000 on, so the finished file is right only if they are
  // appended to what is on disk.
  server.Expect(16)
      .Send(wire::BuildExtWelcome({wire::kExtensionVersion, wire::kFeatureRanges, {}}))
      .Expect(12 + wire::kRangeRequestFixedSize)
      .Send(Join({wire::BuildRangeInfo(range), Slice(whole, 4000)}))
      .Hold();
  server.Start();
  fs::create_directories(m_temp);
  WriteFile(m_temp / "main", std::string(whole.begin(), whole.begin() + 4000));
  // The record names the server by address and port, so it is written after the server object has
  // its port. It also holds the full size of 10000 and version 5, which the request must repeat as
  // its conditions.
  ASSERT_TRUE(WriteResumeRecord(
                  (m_temp / "main").string(),
                  {"main", 5, "main", whole.size(), "127.0.0.1:" + std::to_string(server.port())})
                  .ok());
  m_install = false;
  m_settings.network.ranges = true;
  RunUpdate(server.port());
  EXPECT_EQ(m_events.Lines("complete"), Lines{"complete 4"});
  EXPECT_TRUE(m_boxes.boxes.empty());
  EXPECT_EQ(ReadFile(m_temp / "main"), std::string(whole.begin(), whole.end()));
  // Skips the 16-byte greeting and the request's own 12-byte header to reach the body.
  wire::RangeRequest asked = wire::DecodeRangeRequest(Slice(server.Received(), 16 + 12));
  EXPECT_EQ(asked.product.tpProductName, u"main");
  EXPECT_EQ(asked.offset, 4000u);
  EXPECT_EQ(asked.if_size, whole.size());
  EXPECT_EQ(asked.if_version, 5u);
  Lines progress = m_events.Lines("progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), "progress 4000/10000 0/1 main");
  m_window.server = nullptr;
}

// The greeting names the channel and the installation; a welcome that
// confirms a channel other than the one installed from makes every request
// one for the full package, and one from another channel changes nothing.
TEST_F(UpdateModuleTest, AConfirmedChangeOfChannelAsksForTheFullPackage) {
  // asked is the version the product request must carry: 4 is the installed one and leads to an
  // ordinary update, 0 asks for the full package. An empty installed_channel counts as different
  // from a confirmed "beta".
  struct Case {
    const char* welcomed;
    std::string installed_channel;
    std::uint32_t asked;
  } const cases[] = {
      {"beta", "", 0},
      {"beta", "live", 0},
      {"beta", "beta", 4},
      {"live", "", 4},  // the server has no beta
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.welcomed) + " from " + c.installed_channel);
    m_events.lines.clear();
    ScriptedServer server;
    m_window.server = &server;
    // The greeting is 31 bytes: 16 without fields, then 8 for the channel and 7 for the
    // installation. Each text field costs 4 bytes on top of its text, so "beta" takes 4+4 and
    // "abc" 4+3.
    server.Expect(16 + 8 + 7)
        .Send(wire::BuildExtWelcome(
            {wire::kExtensionVersion, 0, {wire::TextField(wire::kTagChannel, c.welcomed)}}))
        .Expect(272)
        .Send(wire::BuildProductInfo({u"main", 4, 0, {}}))
        .Hold();
    server.Start();
    m_install = false;
    m_settings.network.ranges = true;
    m_settings.channel = "beta";
    m_action.installed_channel = c.installed_channel;
    m_action.installation_id = "abc";
    m_events.versions = {{u"main", 4}};
    RunUpdate(server.port());
    const Bytes sent = server.Received();
    ASSERT_EQ(sent.size(), 16u + 8u + 7u + 272u);
    EXPECT_EQ(Slice(sent, 0, 31),
              wire::BuildExtHello({wire::kExtensionVersion,
                                   {wire::TextField(wire::kTagChannel, "beta"),
                                    wire::TextField(wire::kTagInstallationId, "abc")}}));
    EXPECT_EQ(Slice(sent, 31), wire::BuildProductUpdate({u"TumblyNL", u"main", c.asked}));
    // Both must be done before the loop body ends and destroys this round's server.
    m_window.server = nullptr;
    m_module.reset();
  }
}

// A component is refused only when it is exactly "..", so "..x" and "x.." pass. "a\.." is refused
// although it would not climb above the folder. Control characters are refused beyond ASCII too,
// as U+0085 shows.
TEST(DownloadNameTest, OnlyNamesBelowTheFolderAreSafe) {
  for (std::u16string name : {u"main", u"sub\\maps", u"a/b.zip", u"..x", u"x.."}) {
    EXPECT_TRUE(IsSafeDownloadName(name)) << platform::Utf16ToUtf8(name);
  }
  for (std::u16string name : {u"", u"..", u"../x", u"a/../../x", u"\\x", u"/x", u"d:x", u"a\\..",
                              u"a\tb", u"x\x7F", u"x\u0085"}) {
    EXPECT_FALSE(IsSafeDownloadName(name)) << platform::Utf16ToUtf8(name);
  }
}

// Stricter than the rule for downloads: "a/b" is a fine download name but not a product name. The
// length limit lies between 62 and 63 characters.
TEST(DownloadNameTest, ProductNamesAreOneShortComponent) {
  for (const std::u16string& name :
       std::vector<std::u16string>{u"main", u"maps-2", u"..x", std::u16string(62, u'a')}) {
    EXPECT_TRUE(IsSafeProductName(name)) << platform::Utf16ToUtf8(name);
  }
  for (const std::u16string& name : std::vector<std::u16string>{u"", u".", u"..", u"a/b", u"a\\b",
                                                                u"c:", std::u16string(63, u'a')}) {
    EXPECT_FALSE(IsSafeProductName(name)) << platform::Utf16ToUtf8(name);
  }
  // Just the control characters are replaced, each by \x and two upper-case hex digits; the
  // printable "[2J" behind the escape character stays.
  EXPECT_EQ(PrintableName(u"a\x1B[2Jb\n"), u"a\\x1B[2Jb\\x0A");
}

}  // namespace
}  // namespace update::testing

namespace update::testing {
namespace {

// The calls go through the CFileProcEvent base, as an install step would make them. The first
// number recorded is the kind of step. For an extraction, the last argument is shown out of 100,
// so 40 and 12 become 12/100; the other kinds pass both numbers through.
TEST(UpdateModuleProgressTest, InstallStepsProgressReachesTheWindow) {
  BoxRecorder boxes;
  ModuleRecorder events;
  {
    CUpdateModule module(&events);
    CFileProcEvent& sink = module;
    sink.NotifyExtract(u"/tmp/main", u"data/a.txt", 40, 12);
    sink.NotifyPack(u"b.dat", 2, 3);
    sink.NotifyCopy(u"c", 1, 2);
    sink.NotifyCode4(u"d", 3, 4);
  }
  EXPECT_EQ(events.Lines("fileproc"), (std::vector<std::string>{
                                          "fileproc 1 data/a.txt 12/100",
                                          "fileproc 2 b.dat 2/3",
                                          "fileproc 0 c 1/2",
                                          "fileproc 4 d 3/4",
                                      }));
  CUpdateModule silent(nullptr);  // no window: nothing to tell, nothing fails
  silent.NotifyPack(u"b.dat", 1, 1);
  EXPECT_TRUE(boxes.boxes.empty());
}

}  // namespace
}  // namespace update::testing
