// What the updater's exit status and messages say about a run, and the
// installation path it accepts: the real updater against the real server.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <random>
#include <sstream>

#include "platform/compiler_warnings.h"
#include "support/patch_fixture.h"
#include "support/sandbox.h"

namespace e2e {
namespace {

constexpr const char* kNotStarted = "Updater: Tumbly kan niet worden gestart.";

class ExitStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { m_box.RegisterGame(1); }
  void Serve(const std::string& manifest) {
    m_server.reset();
    m_box.WriteManifest(manifest);
    m_server = Server::Start(m_box.Path("content"), m_box.Path("server"));
    ASSERT_TRUE(m_server != nullptr);
    m_box.WriteSettings(m_server->port());
  }
  // A patch of "main" to version 2: `bytes` signed, then damaged or not.
  void ServePatch(const std::string& bytes, bool tamper) {
    WriteFile(m_box.Path("patch.zip"), bytes);
    m_box.AddSignedFile(m_box.Path("patch.zip"), "main/full-2.zip", "main", 2);
    if (tamper) {
      std::string path = m_box.Path("content/main/full-2.zip");
      std::string data = ReadFile(path);
      data[0] ^= 0x01;
      WriteFile(path, data);
    }
    Serve("[product TumblyNL/main]\nversion=2\npatch.0=main/full-2.zip\n");
  }
  int ProductRequests() {
    m_server->Stop();
    return CountOf(m_server->AccessLog(), " product ");
  }

  Sandbox m_box;
  std::unique_ptr<Server> m_server;
};

TEST_F(ExitStatusTest, APatchThatIsRefusedOrDoesNotInstallFailsTheRun) {
  // Signed but not a ZIP archive: it passes the check and fails extraction.
  for (bool tamper : {true, false}) {
    ServePatch("this is not a zip archive", tamper);
    RunResult run = m_box.RunUpdater();
    EXPECT_EQ(run.exit_code, 1) << tamper << run.err;
    EXPECT_FALSE(run.err.empty()) << tamper;
    EXPECT_EQ(run.out.find(kComplete), std::string::npos) << tamper << run.out;
    EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), "0x00000001 (1)") << tamper;
  }
}

// Another process holds the registry store while the patch installs: the
// version cannot be recorded. The player is told why, and nothing says the
// installation is complete.
TEST_F(ExitStatusTest, AVersionThatCannotBeRecordedIsShownWithItsReasonAndNoCompletion) {
  std::string noise(192 << 10, '\0');
  std::mt19937 random(3);
  for (char& c : noise) c = static_cast<char>(random());
  install_testing::WriteZip(m_box.Path("patch.zip"), {{"noise.bin", noise}}, /*stored=*/true);
  ServePatch(ReadFile(m_box.Path("patch.zip")), false);
  // Slow enough to take the store while the patch comes in, after the
  // installed version was read.
  m_box.WriteSettings(m_server->port(), {"max_rate = 64K"});
  auto run = m_box.StartUpdater();
  ASSERT_TRUE(
      WaitFor([&] { return run->out().find("Download bestanden 20%") != std::string::npos; },
              std::chrono::seconds(30)))
      << run->out() << run->err();
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(m_box.registry_file().c_str(), &holder), SQLITE_OK);
  sqlite3_busy_timeout(holder, 5000);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::optional<int> code = run->Wait(std::chrono::seconds(60));
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(code, std::optional<int>(1)) << run->err();
  EXPECT_EQ(
      CountOf(run->err(), "Updater: SimpleSetRegDword(ProductResVer) FAILED: registry store " +
                              m_box.registry_file() + ": database is locked\n"),
      1)
      << run->err();
  EXPECT_EQ(run->out().find(kComplete), std::string::npos) << run->out();
  EXPECT_EQ(ReadFile(m_box.install() + "/noise.bin"), noise);
  EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), Dword(1));
}

TEST_F(ExitStatusTest, AGameThatCannotBeStartedIsShownAndFailsTheRun) {
  Serve("[product TumblyNL/main]\nversion=1\n");
  // No TumblyBin.exe at all.
  RunResult missing = m_box.RunUpdater({"--start-game"});
  EXPECT_EQ(missing.exit_code, 3) << missing.err;
  EXPECT_EQ(CountOf(missing.err, kNotStarted), 1) << missing.err;
  EXPECT_NE(missing.err.find(m_box.install() + "/TumblyBin.exe does not exist"), std::string::npos)
      << missing.err;

  // The game is there, its runner is not.
  WriteFile(m_box.install() + "/TumblyBin.exe", "exit 0\n");
  RunResult no_runner =
      m_box.RunUpdater({"--start-game", "--set", "game.runner=" + m_box.Path("no-such-wine")});
  EXPECT_EQ(no_runner.exit_code, 3) << no_runner.err;
  EXPECT_EQ(CountOf(no_runner.err, kNotStarted), 1) << no_runner.err;
  EXPECT_NE(no_runner.err.find("no-such-wine"), std::string::npos) << no_runner.err;

  RunResult started = m_box.RunUpdater({"--start-game"});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(started.err, "");
}

TEST_F(ExitStatusTest, StatusCodesAreListedInTheHelp) {
  RunResult help = m_box.RunUpdater({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* line : {"0  ", "1  ", "2  ", "3  ", "4  ", "5  "}) {
    EXPECT_NE(help.out.find(std::string("\n  ") + line), std::string::npos) << line << help.out;
  }
}

// One limit for every use of the installation path: within it the run
// works; beyond it the run is refused at the start, before any product is
// asked for, with the reason shown.
TEST_F(ExitStatusTest, AnInstallationPathIsUsableOrRefusedAtTheStart) {
  Serve("[product TumblyNL/main]\nversion=1\n");
  struct Case {
    std::size_t length;
    bool accepted;
  } cases[] = {{255, true}, {256, false}, {291, false}, {1024, false}};
  for (const Case& c : cases) {
    // Deep folders of 50-character names, to exactly `length` characters.
    std::string path = m_box.Path("long");
    while (path.size() + 51 < c.length) path += "/" + std::string(50, 'd');
    UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
    path += "/" + std::string(c.length - path.size() - 1, 'e');
    UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE
    ASSERT_EQ(path.size(), c.length);
    std::filesystem::create_directories(path);
    m_box.RegSet(kInstallPathList, "TumblyNL.main", "sz", path);
    Serve("[product TumblyNL/main]\nversion=1\n");
    RunResult run = m_box.RunUpdater();
    if (c.accepted) {
      EXPECT_EQ(run.exit_code, 0) << c.length << run.err;
      EXPECT_NE(run.out.find(kComplete), std::string::npos) << c.length << run.out;
      EXPECT_EQ(ProductRequests(), 1) << c.length;
    } else {
      EXPECT_EQ(run.exit_code, 4) << c.length;
      EXPECT_EQ(CountOf(run.err, k203), 1) << c.length << run.err;
      EXPECT_NE(run.err.find("is longer than 255 characters"), std::string::npos)
          << c.length << run.err;
      EXPECT_EQ(ProductRequests(), 0) << c.length;
    }
  }
}

TEST_F(ExitStatusTest, AnInstallationPathThatCannotBeUsedIsRefusedWithItsReason) {
  Serve("[product TumblyNL/main]\nversion=1\n");
  struct Case {
    std::string type, value, reason;
    int code;
  } cases[] = {
      {"sz", "", "is empty", 4},
      {"sz", "games/TumblyNL", "is not absolute: games/TumblyNL", 4},
      {"dword", "7", "is not a text", 4},
  };
  for (const Case& c : cases) {
    m_box.RegSet(kInstallPathList, "TumblyNL.main", c.type, c.value);
    RunResult run = m_box.RunUpdater();
    EXPECT_EQ(run.exit_code, c.code) << c.reason;
    EXPECT_EQ(CountOf(run.err, k203), 1) << c.reason << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.reason << run.err;
  }
  m_box.RegDelete(kInstallPathList, "TumblyNL.main");
  RunResult missing = m_box.RunUpdater();
  EXPECT_EQ(missing.exit_code, 4);
  EXPECT_EQ(missing.err, std::string(k203) + "\n");
  EXPECT_EQ(ProductRequests(), 0);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The manual's example of registering a game, run as it stands (with the
// sandbox's store and folder), makes an installation the updater accepts.
TEST(ManualTest, TheRegistrationExampleRegistersAGame) {
  std::string readme = ReadFile(std::string(UPDATER_SOURCE_DIR) + "/doc/manual.md");
  Sandbox box;
  int commands = 0;
  for (std::size_t at = readme.find("\n    regtool set "); at != std::string::npos;
       at = readme.find("\n    regtool set ", at + 1)) {
    std::string line = readme.substr(at + 5, readme.find('\n', at + 1) - at - 5);
    // regtool set 'KEY' NAME --TYPE VALUE
    auto key_start = line.find('\'') + 1;
    auto key_end = line.find('\'', key_start);
    std::string key = line.substr(key_start, key_end - key_start);
    std::istringstream rest(line.substr(key_end + 1));
    std::string name, type, value;
    rest >> name >> type >> value;
    if (value == "/opt/tumbly") value = box.install();
    box.RegSet(key, name, type.substr(2), value);
    ++commands;
  }
  EXPECT_EQ(commands, 3);
  box.WriteManifest("[product TumblyNL/main]\nversion=1\n");
  auto server = Server::Start(box.Path("content"), box.Path("server"));
  ASSERT_TRUE(server != nullptr);
  box.WriteSettings(server->port());
  RunResult run = box.RunUpdater();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace e2e
