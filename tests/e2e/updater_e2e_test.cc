// The real updater against the real update-server on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/sandbox.h"

namespace e2e {
namespace {

constexpr const char* k202 =
    "Updater: Voor het spelen van Tumbly is DirectX 9.0c of een hogere versie vereist. "
    "Installeer eerst DirectX.";

// A product that is current at version 1, and no newer updater.
class UpdaterRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_box.WriteManifest("[product TumblyNL/main]\nversion=1\n");
    m_box.RegisterGame(1);
    m_server = Server::Start(m_box.Path("content"), m_box.Path("server"));
    ASSERT_TRUE(m_server != nullptr);
    m_box.WriteSettings(m_server->port());
  }
  Sandbox m_box;
  std::unique_ptr<Server> m_server;
};

TEST_F(UpdaterRunTest, EverythingCurrentGoesStraightToCompletion) {
  m_box.RegSet(kRunParam, "UPDATE_SVR_ADDR", "sz", "evil.example");
  RunResult run = m_box.RunUpdater();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(kComplete), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
  // Registry defaults, and the hand-edited host replaced by the setting.
  EXPECT_EQ(m_box.RegGet(kRunParam, "UPDATE_SVR_ADDR"), "127.0.0.1");
  EXPECT_EQ(m_box.RegGet(kRunParam, "UPDATE_SVR_PORT"), Dword(m_server->port()));
  EXPECT_EQ(m_box.RegGet(kRunParam, "PROJECT_NAME"), "TumblyNL");
  EXPECT_EQ(m_box.RegGet(kRunParam, "GAME_EXE_NAME"), "TumblyBin.exe");
  EXPECT_EQ(m_box.RegGet(kInstallPathList, "PROJECT_NAME"), "TumblyNL");
  EXPECT_EQ(m_box.RegGet(kVersionList, "Updater"), Dword(1));
  m_server->Stop();
  std::string log = m_server->AccessLog();
  EXPECT_EQ(CountOf(log, " updater updater "), 1) << log;
  EXPECT_EQ(CountOf(log, " product "), 1) << log;
}

TEST_F(UpdaterRunTest, TheSelfUpdatePortComesFromTheRegistry) {
  // Missing, 0 and 65536 (low 16 bits 0) mean the setting's port, which is
  // then stored; any other value is the self-update's alone, and the
  // product update still uses the setting's port.
  enum Stored { kMissing, kZero, kLow16Zero, kOtherServer };
  for (Stored stored : {kMissing, kZero, kLow16Zero, kOtherServer}) {
    m_server = Server::Start(m_box.Path("content"), m_box.Path("server"));
    auto other = Server::Start(m_box.Path("content"), m_box.Path("other"));
    ASSERT_TRUE(m_server != nullptr && other != nullptr);
    m_box.WriteSettings(m_server->port());
    if (stored == kMissing) m_box.RegDelete(kRunParam, "UPDATE_SVR_PORT");
    if (stored == kZero) m_box.RegSet(kRunParam, "UPDATE_SVR_PORT", "dword", "0");
    if (stored == kLow16Zero) m_box.RegSet(kRunParam, "UPDATE_SVR_PORT", "dword", "65536");
    if (stored == kOtherServer) {
      m_box.RegSet(kRunParam, "UPDATE_SVR_PORT", "dword", std::to_string(other->port()));
    }
    std::uint16_t expected = stored == kOtherServer ? other->port() : m_server->port();
    RunResult run = m_box.RunUpdater();
    EXPECT_EQ(run.exit_code, 0) << stored << run.err;
    EXPECT_EQ(m_box.RegGet(kRunParam, "UPDATE_SVR_PORT"), Dword(expected)) << stored;
    m_server->Stop();
    other->Stop();
    std::string product_log = m_server->AccessLog();
    std::string other_log = other->AccessLog();
    EXPECT_EQ(CountOf(product_log, " product "), 1) << stored << product_log;
    EXPECT_EQ(CountOf(product_log, " updater updater "), stored == kOtherServer ? 0 : 1) << stored;
    EXPECT_EQ(CountOf(other_log, " updater updater "), stored == kOtherServer ? 1 : 0) << stored;
    EXPECT_EQ(CountOf(other_log, " product "), 0) << stored;
  }
}

TEST_F(UpdaterRunTest, AnUnregisteredInstallationIsRefusedBeforeAnyProductUpdate) {
  m_box.RegDelete(kInstallPathList, "TumblyNL.main");
  RunResult run = m_box.RunUpdater();
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(CountOf(run.err, k203), 1) << run.err;
  m_server->Stop();
  EXPECT_EQ(CountOf(m_server->AccessLog(), " product "), 0);
}

// The game cannot start without DirectX from its runner, the update can:
// the player reads once why, and the run still brings the game up to date.
TEST_F(UpdaterRunTest, MissingDirectXIsShownOnceWithItsCauseAndTheUpdateGoesOn) {
  struct Case {
    std::vector<std::string> args;
    std::string cause;
  } cases[] = {
      {{"--set", "game.directx=missing"}, "game.directx = missing"},
      {{"--set", "game.directx=auto", "--set", "game.runner=" + m_box.Path("bin/wine")},
       "game runner " + m_box.Path("bin/wine") + " not found"},
  };
  for (const Case& c : cases) {
    RunResult run = m_box.RunUpdater(c.args);
    EXPECT_EQ(run.exit_code, 0) << c.cause << run.err;
    EXPECT_EQ(run.err, std::string(k202) + " (" + c.cause + ")\n");
    EXPECT_NE(run.out.find(kComplete), std::string::npos) << run.out;
  }
  m_server->Stop();
  EXPECT_EQ(CountOf(m_server->AccessLog(), " product "), 2);
}

// Neither the self-update nor the product update reaches a server: the
// player reads once that the server cannot be reached, and why.
TEST_F(UpdaterRunTest, AnUnreachableServerIsToldOnceWithItsReason) {
  const std::string port = std::to_string(UnusedPort());
  for (bool self_update_reached : {false, true}) {
    m_box.RegSet(kRunParam, "UPDATE_SVR_PORT", "dword",
                 self_update_reached ? std::to_string(m_server->port()) : port);
    RunResult run = m_box.RunUpdater({"--set", "server.port=" + port});
    EXPECT_EQ(run.exit_code, 1) << self_update_reached;
    EXPECT_EQ(run.err, std::string(k201) + " (connection refused)\n") << self_update_reached;
    EXPECT_EQ(run.out.find(kComplete), std::string::npos);
  }
}

// The developer's lines carry the error reporter's kind text and its
// English gloss.
TEST_F(UpdaterRunTest, DebugLinesGlossTheKindInEnglish) {
  const std::string port = std::to_string(UnusedPort());
  m_box.RegSet(kRunParam, "UPDATE_SVR_PORT", "dword", port);
  support::RunOptions options;
  options.environment = {"UPDATER_DEBUG=1"};
  RunResult run = support::Run({m_box.updater(), "--config", m_box.Path("updater.ini"), "--ui",
                                "none", "--set", "server.port=" + port},
                               std::chrono::seconds(60), options);
  EXPECT_EQ(run.exit_code, 1);
  // A refused connection is a failed function, whichever way it was refused.
  EXPECT_NE(run.err.find("Updater [함수가 실패 했습니다. (Function Failed)] "), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("Updater [함수가 실패 했습니다.] "), std::string::npos) << run.err;
}

TEST_F(UpdaterRunTest, AProductServerThatCannotBeConnectedToShows201AndCloses) {
  // A TCP connect to the broadcast address fails at once (ENETUNREACH)
  // without sending anything, so no name lookup and no traffic is needed.
  RunResult run = m_box.RunUpdater({"--set", "server.host=255.255.255.255"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(CountOf(run.err, k201), 1) << run.err;
  EXPECT_EQ(run.out.find(kComplete), std::string::npos);
}

TEST_F(UpdaterRunTest, StartGameRunsTheGameInItsFolderWithTheFixedCommandLine) {
  // The executable is found whatever the case of its name on disk.
  for (const char* exe_name : {"TumblyBin.exe", "tumblybin.EXE"}) {
    std::string record = m_box.Path("game-run.txt");
    std::filesystem::remove(record);
    std::filesystem::remove(m_box.install() + "/TumblyBin.exe");
    WriteFile(m_box.install() + "/" + exe_name, "printf '%s\\n' \"$@\" \"$PWD\" > '" + record +
                                                    ".tmp'; mv '" + record + ".tmp' '" + record +
                                                    "'\n");
    RunResult run = m_box.RunUpdater({"--start-game"});
    EXPECT_EQ(run.exit_code, 0) << exe_name << run.err;
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(record); }, std::chrono::seconds(10)))
        << exe_name;
    EXPECT_EQ(ReadFile(record),
              "-fullscreen:1\n-width:800\n-height:600\n-forcevsync:1\n" + m_box.install() + "\n");
  }
}

class SelfUpdateTest : public UpdaterRunTest {
 protected:
  void Publish(bool tamper) {
    m_server.reset();
    m_box.AddSignedFile(m_box.updater(), "updater/TumblyUpdater.exe", "TumblyUpdater.exe", 2);
    if (tamper) {
      std::string path = m_box.Path("content/updater/TumblyUpdater.exe");
      std::string bytes = ReadFile(path);
      bytes[bytes.size() / 2] ^= 0x01;
      WriteFile(path, bytes, 0644);
    }
    m_box.WriteManifest(
        "[updater]\nversion=2\nfile=updater/TumblyUpdater.exe\n"
        "[product TumblyNL/main]\nversion=1\n");
    m_server = Server::Start(m_box.Path("content"), m_box.Path("server"));
    ASSERT_TRUE(m_server != nullptr);
    m_box.WriteSettings(m_server->port());
  }
};

TEST_F(SelfUpdateTest, ANewUpdaterReplacesTheOldOneWhichThenRunsTheUpdate) {
  Publish(false);
  std::string before = ReadFile(m_box.updater());
  // A harmless marker that the new updater is not the file it replaced.
  WriteFile(m_box.updater(), before + "old", 0755);
  RunResult run = m_box.RunUpdater();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The script waits for the old process, puts the new one in place and runs
  // it; its output joins the old one's.
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(m_box.Path("updater.out")).find(kComplete) != std::string::npos; },
      std::chrono::seconds(60)))
      << ReadFile(m_box.Path("updater.out")) << ReadFile(m_box.Path("updater.err"));
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(m_box.install() + "/Updater.sh"); },
                      std::chrono::seconds(10)));
  EXPECT_EQ(ReadFile(m_box.updater()), before);
  EXPECT_FALSE(std::filesystem::exists(m_box.Path("appdata/TumblyUpdater.exe")));
  EXPECT_EQ(m_box.RegGet(kVersionList, "Updater"), Dword(2));
  m_server->Stop();
  std::string log = m_server->AccessLog();
  EXPECT_EQ(CountOf(log, " updater updater "), 2) << log;  // the old one's and the new one's check
  EXPECT_EQ(CountOf(log, " product "), 1) << log;          // by the new one only
}

TEST_F(SelfUpdateTest, ATamperedUpdaterIsRefusedAndTheRunGoesOn) {
  Publish(true);
  std::string before = ReadFile(m_box.updater());
  RunResult run = m_box.RunUpdater();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(kComplete), std::string::npos) << run.out;
  EXPECT_FALSE(run.err.empty());  // the player is told why
  EXPECT_FALSE(std::filesystem::exists(m_box.install() + "/Updater.sh"));
  EXPECT_FALSE(std::filesystem::exists(m_box.Path("appdata/TumblyUpdater.exe")));
  EXPECT_EQ(ReadFile(m_box.updater()), before);
  EXPECT_EQ(m_box.RegGet(kVersionList, "Updater"), Dword(1));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST(UpdaterCommandLineTest, HelpVersionAndBadOptions) {
  Sandbox box;
  RunResult help = box.RunUpdater({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: updater [OPTIONS]"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--help-settings"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("server.host"), std::string::npos) << help.out;
  RunResult settings = box.RunUpdater({"--help-settings"});
  EXPECT_EQ(settings.exit_code, 0);
  EXPECT_NE(settings.out.find("  server.host = "), std::string::npos) << settings.out;
  RunResult version = box.RunUpdater({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "updater 1.0\n");
  RunResult bad = box.RunUpdater({"--ui", "fancy"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("updater: "), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace e2e
