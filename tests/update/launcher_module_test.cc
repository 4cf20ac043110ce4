/*
 * Runs a CLauncherModule against an update server on this machine and checks what a self-update
 * leaves behind: the recorded callback lines, the message boxes and the file at the target path.
 * The test window passes socket notifications to the module, and the module reports to the
 * ModuleRecorder, whose completion hook calls FinishUpdate. ServeUpdater has to come before
 * RunUpdate, which connects to the port of the server started there. The truncated download uses a
 * scripted server instead, because it needs a connection that closes partway.
 */
#include "update/launcher_module.h"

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

namespace update::testing {
namespace {

using Lines = std::vector<std::string>;
using support::ContentFolder;
using support::ReadFile;
using support::UpdateServer;
using support::WriteFile;

class LauncherModuleTest : public ::testing::Test {
 protected:
  // The event loop's quit flag and the installed settings are shared by the whole process, so each
  // test starts from the defaults plus the public key that belongs to the keys m_content signs
  // with.
  void SetUp() override {
    platform::EventLoop::Get().ClearQuit();
    platform::Settings settings = platform::Settings::Defaults();
    ASSERT_TRUE(settings
                    .Set(platform::setting::kPublisherKey,
                         wire::PublicKeyToHex(m_content.keys().public_key))
                    .ok());
    platform::InstallSettings(std::move(settings));
    m_action.dwMode = 1;
    m_action.szDownloadPath = platform::Utf8ToUtf16(m_target.string());
  }
  void TearDown() override {
    // Destroying the module reports one more line, so it goes while the recorder, the window and
    // the settings it ran with are still there.
    m_module.reset();
    platform::InstallSettings(platform::Settings::Defaults());
    platform::EventLoop::Get().ClearQuit();
  }

  // Serves an updater build of `version` made from `payload_size` bytes,
  // after `tamper` has had its way with the signed file.
  void ServeUpdater(std::uint32_t version, const std::function<void(std::string&)>& tamper = {}) {
    m_payload = m_content.AddSigned("updater/new.exe", 5000, "TumblyUpdater.exe", version).payload;
    if (tamper) {
      // The change is made after signing and before the server starts, so the signature belongs to
      // the bytes as they were.
      std::string file = ReadFile(m_content.root() / "updater/new.exe");
      tamper(file);
      WriteFile(m_content.root() / "updater/new.exe", file);
    }
    m_content.WriteManifest("[updater]\nversion=" + std::to_string(version) +
                            "\nfile=updater/new.exe\n");
    m_server = std::make_unique<UpdateServer>(m_content);
    ASSERT_NE(m_server->port(), 0) << m_server->Log();
  }

  // Runs the self-update as the window drives it, to UPDATE_END.
  void RunUpdate(std::uint32_t stored_version) {
    m_events.updater_version = stored_version;
    m_module = std::make_unique<CLauncherModule>(&m_events);
    CLauncherModule* module = m_module.get();
    // The route holds a bare pointer that ends with m_module, so the loop must not be pumped
    // between a reset and the next run, which sets a new route.
    m_window.route = [module](auto... args) { return module->OnSocketNotify(args...); };
    // FinishUpdate runs inside the completion callback, so the "set updater" and "update end"
    // lines follow "complete 4".
    m_events.on_complete = [module] { module->FinishUpdate(); };
    m_module->Init(m_window.hwnd());
    m_module->SetAction(&m_action);
    m_module->Connect(u"127.0.0.1", m_server->port());
    ASSERT_TRUE(PumpUntil([&] { return m_events.Has("update end 3"); })) << m_server->Log();
  }

  ContentFolder m_content;
  // Built from m_content, so it has to stay declared below it.
  std::filesystem::path m_target = m_content.scratch() / "appdata/TumblyUpdater.exe";
  std::string m_payload;
  std::unique_ptr<UpdateServer> m_server;
  BoxRecorder m_boxes;
  TestWindow m_window;
  ModuleRecorder m_events;
  LauncherAction m_action;
  std::unique_ptr<CLauncherModule> m_module;
};

// Versions 12 and 12: nothing is fetched, yet the version is still stored once more.
TEST_F(LauncherModuleTest, CurrentUpdaterStoresItsVersionAgain) {
  ServeUpdater(12);
  RunUpdate(12);
  EXPECT_EQ(m_events.lines,
            (Lines{"connecting", "connected", "complete 4", "set updater 12", "update end 3"}));
  EXPECT_FALSE(m_module->m_bDownloaded);
  EXPECT_FALSE(std::filesystem::exists(m_target));
  EXPECT_TRUE(m_boxes.boxes.empty());
  m_module.reset();
  EXPECT_EQ(m_events.lines.back(), "closed 4");  // the last word on destruction
}

TEST_F(LauncherModuleTest, NewSignedUpdaterIsDownloadedVerifiedAndStripped) {
  ServeUpdater(12);
  RunUpdate(10);
  EXPECT_TRUE(m_module->m_bDownloaded);
  EXPECT_EQ(ReadFile(m_target), m_payload);  // the signature block is gone
  EXPECT_EQ(m_events.Lines("set"), Lines{"set updater 12"});
  EXPECT_EQ(m_events.Lines("complete"), Lines{"complete 4"});
  EXPECT_TRUE(m_boxes.boxes.empty());
}

TEST_F(LauncherModuleTest, UpdaterThatFailsItsCheckIsDeletedAndTheRunGoesOn) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> tamper;
    const char* key;  // the setting, when the case changes it
    std::string box_start;
  };
  const std::string other_key = wire::PublicKeyToHex(wire::GenerateKeyPair().public_key);
  const std::string refused =
      "De Updater kan niet worden bijgewerkt. (the downloaded updater was refused and deleted: ";
  // The first case flips one bit and keeps the file's size. The second leaves the file as signed
  // but installs a key that did not sign it. The third has no key to check with and gets a message
  // of its own.
  const Case cases[] = {
      {"a payload byte changed", [](std::string& f) { f[100] ^= 1; }, nullptr, refused},
      {"signed by another key", {}, other_key.c_str(), refused},
      // The player reads why in Dutch; the detail follows in brackets.
      {"no publisher key",
       {},
       "",
       "Tumbly kan niet worden bijgewerkt: de updates kunnen niet op echtheid worden "
       "gecontroleerd, omdat de sleutel van de uitgever niet is ingesteld. ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old module goes before the lines are cleared, because its destruction adds "closed 4",
    // which would otherwise open the next case's record.
    m_module.reset();
    m_server.reset();
    m_boxes.boxes.clear();
    m_events.lines.clear();
    // An installed key stays for the cases after it, so the case that relies on the key from SetUp
    // has to come first.
    if (c.key != nullptr) {
      platform::Settings settings = platform::CurrentSettings();
      ASSERT_TRUE(settings.Set(platform::setting::kPublisherKey, c.key).ok());
      platform::InstallSettings(std::move(settings));
    }
    ServeUpdater(12, c.tamper);
    RunUpdate(10);
    EXPECT_FALSE(m_module->m_bDownloaded);
    EXPECT_FALSE(std::filesystem::exists(m_target));
    ASSERT_EQ(m_boxes.boxes.size(), 1u);
    std::string box = platform::Utf16ToUtf8(m_boxes.boxes[0]);
    EXPECT_EQ(box.rfind(c.box_start, 0), 0u) << box;
    EXPECT_NE(box.find(m_target.string()), std::string::npos) << box;
    // The installed updater stays, so its version is recorded again, not
    // the announced one.
    EXPECT_EQ(m_events.Lines("set"), Lines{"set updater 10"});
    EXPECT_EQ(m_events.lines.back(), "update end 3");
  }
}

TEST_F(LauncherModuleTest, ATargetThatCannotBeCreatedKeepsTheInstalledVersion) {
  // A folder cannot be made below a file.
  WriteFile(m_content.scratch() / "plain", "x");
  // SetAction is given a pointer to m_action, so the path is replaced before RunUpdate hands it
  // over.
  m_action.szDownloadPath =
      platform::Utf8ToUtf16((m_content.scratch() / "plain/TumblyUpdater.exe").string());
  ServeUpdater(12);
  RunUpdate(10);
  EXPECT_FALSE(m_module->m_bDownloaded);
  // Told once, however many pieces follow.
  ASSERT_EQ(m_boxes.boxes.size(), 2u);
  EXPECT_EQ(m_boxes.boxes[0].rfind(u"MakeFolder Failed[", 0), 0u);
  EXPECT_EQ(m_boxes.boxes[1], u"StartFileWrite Failed [TumblyUpdater.exe]");
  EXPECT_EQ(m_events.Lines("set"), Lines{"set updater 10"});
}

TEST_F(LauncherModuleTest, ATruncatedDownloadIsDeletedAndEndsAsAFailedSelfUpdate) {
  ScriptedServer server;
  m_window.server = &server;
  // Announces version 12 with 100000 bytes, sends 5000 of them and closes; both numbers come back
  // in the failure reason below.
  server.Expect(16).Send(wire::BuildUpdaterNew({12, 100000})).Send(Pattern(5000)).Close();
  server.Start();
  m_events.updater_version = 10;
  // RunUpdate does not fit here: it takes its port from m_server and waits for "update end 3",
  // while this run ends with "closed 4".
  m_module = std::make_unique<CLauncherModule>(&m_events);
  CLauncherModule* module = m_module.get();
  m_window.route = [module](auto... args) { return module->OnSocketNotify(args...); };
  m_module->Init(m_window.hwnd());
  m_module->SetAction(&m_action);
  m_module->Connect(u"127.0.0.1", server.port());
  ASSERT_TRUE(PumpUntil([&] { return m_events.Has("closed 4"); }));
  EXPECT_FALSE(m_module->m_bDownloaded);
  EXPECT_FALSE(std::filesystem::exists(m_target));
  // The window tells the player; the module shows nothing of its own.
  EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{});
  EXPECT_EQ(m_module->LastFailure(), ExchangeFailure::kLost);
  EXPECT_EQ(m_module->FailureReason(),
            u"The update server closed the connection after 5,000 of 100,000 bytes of "
            u"TumblyUpdater.exe");
  // Neither a completion nor a version is reported, so the recorded version 10 is left as it was.
  EXPECT_TRUE(m_events.Lines("complete").empty());
  EXPECT_TRUE(m_events.Lines("set").empty());
  // The scripted server is local to this test, while m_window lives on through TearDown.
  m_window.server = nullptr;
}

}  // namespace
}  // namespace update::testing
