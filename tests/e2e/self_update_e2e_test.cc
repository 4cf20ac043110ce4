// The self-update's way back: a new updater that cannot start is replaced
// by the previous one, which runs again and says why; the real updater,
// the real server and the real replacement script.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/sandbox.h"

namespace e2e {
namespace {

constexpr const char* kRolledBack =
    "Updater: De nieuwe Updater kon niet worden gestart. De vorige Updater wordt weer gebruikt. "
    "(the new updater (version 2) ";

class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_box.RegisterGame(1);
    m_old = ReadFile(m_box.updater());
  }
  // Publishes `new_updater` as updater version 2.
  void Publish(const std::string& new_updater) {
    WriteFile(m_box.Path("new-updater"), new_updater, 0755);
    m_box.AddSignedFile(m_box.Path("new-updater"), "updater/TumblyUpdater.exe", "TumblyUpdater.exe",
                        2);
    m_box.WriteManifest(
        "[updater]\nversion=2\nfile=updater/TumblyUpdater.exe\n"
        "[product TumblyNL/main]\nversion=1\n");
    m_server = Server::Start(m_box.Path("content"), m_box.Path("server"));
    ASSERT_TRUE(m_server != nullptr);
    m_box.WriteSettings(m_server->port(), {"[updater]", "confirm_timeout = 2"});
    // The self-update's port is the registry's once written.
    m_box.RegSet(kRunParam, "UPDATE_SVR_PORT", "dword", std::to_string(m_server->port()));
  }
  // One run of the updater, and of whatever the script starts after it,
  // to the end: the output of all of them.
  std::string RunToTheEnd() {
    RunResult run = m_box.RunUpdater();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    bool ended = WaitFor(
        [&] {
          return ReadFile(m_box.Path("updater.out")).find(kComplete) != std::string::npos &&
                 !std::filesystem::exists(m_box.install() + "/Updater.sh");
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(ended) << ReadFile(m_box.Path("updater.out"))
                       << ReadFile(m_box.Path("updater.err"));
    // The restarted updater may still be closing.
    WaitFor([] { return false; }, std::chrono::milliseconds(300));
    return ReadFile(m_box.Path("updater.err"));
  }
  void ExpectOldUpdaterInPlace(const std::string& why) {
    EXPECT_EQ(ReadFile(m_box.updater()), m_old) << why;
    EXPECT_FALSE(std::filesystem::exists(m_box.updater() + ".previous")) << why;
    EXPECT_FALSE(std::filesystem::exists(m_box.Path("appdata/TumblyUpdater.exe"))) << why;
    EXPECT_EQ(m_box.RegGet(kVersionList, "Updater"), Dword(1)) << why;
  }

  Sandbox m_box;
  std::unique_ptr<Server> m_server;
  std::string m_old;
};

TEST_F(RollbackTest, AnUpdaterThatDoesNotStartIsPutBackAndShown) {
  struct Case {
    std::string body, shown;
    bool counted;  // as a failed attempt of that version
  } cases[] = {
      {"exit 1", "ended with status 1)", true},
      {"kill -SEGV $$", "crashed (signal 11))", true},
      // One process that hangs (a shell would leave its sleep running).
      {"exec sleep 120", "did not start in time and was stopped)", true},
      // It found another updater running: a lost race, no fault of it.
      {"exit 6", "did not run: another updater was running)", false},
  };
  for (const Case& c : cases) {
    m_box.RegSet(kVersionList, "UpdaterFailedCount", "dword", "0");
    Publish("#!/bin/sh\n" + c.body + "\n");
    std::string err = RunToTheEnd();
    EXPECT_EQ(CountOf(err, std::string(kRolledBack) + c.shown), 1) << c.body << err;
    ExpectOldUpdaterInPlace(c.body);
    EXPECT_EQ(m_box.RegGet(kVersionList, "UpdaterFailedCount"), Dword(c.counted ? 1 : 0)) << c.body;
    m_server.reset();
  }
}

TEST_F(RollbackTest, AVersionThatFailedTwiceIsNotFetchedAgain) {
  Publish("#!/bin/sh\nexit 1\n");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    std::string err = RunToTheEnd();
    EXPECT_EQ(CountOf(err, kRolledBack), 1) << attempt << err;
    ExpectOldUpdaterInPlace("attempt " + std::to_string(attempt));
    EXPECT_EQ(m_box.RegGet(kVersionList, "UpdaterFailedCount"), Dword(attempt));
    WriteFile(m_box.Path("updater.err"), "");
  }
  RunResult third = m_box.RunUpdater();
  EXPECT_EQ(third.exit_code, 0) << third.err;
  EXPECT_NE(third.out.find(kComplete), std::string::npos) << third.out;
  EXPECT_EQ(third.err, "");
  ExpectOldUpdaterInPlace("third run");
  m_server->Stop();
  std::string log = m_server->AccessLog();
  // Two downloads; the restarted updaters and the third run claim the
  // failed version, so the server answers "current".
  EXPECT_EQ(CountOf(log, " updater updater 1->2 "), 2) << log;
  EXPECT_EQ(CountOf(log, " updater updater 2 current "), 3) << log;
}

TEST_F(RollbackTest, WithoutAScriptTheOldUpdaterGoesOnAndSaysWhy) {
  Publish(m_old);
  // The script's name is taken by a folder, so it cannot be written.
  std::filesystem::create_directories(m_box.install() + "/Updater.sh");
  RunResult run = m_box.RunUpdater();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(kComplete), std::string::npos) << run.out;
  EXPECT_EQ(run.err,
            "Updater: De Updater kan niet worden bijgewerkt. (the new updater (version 2) could "
            "not be put in place: no script)\n");
  ExpectOldUpdaterInPlace("no script");
  EXPECT_EQ(m_box.RegGet(kVersionList, "UpdaterFailedCount"), Dword(1));
}

// The disk of the download is full (/dev/full refuses every write with
// ENOSPC): the player is told that, for that file, not that the download
// is unsigned; the old updater goes on and runs the update.
TEST_F(RollbackTest, ADownloadOntoAFullDiskIsToldAsSuchAndTheRunGoesOn) {
  Publish("#!/bin/sh\nexit 0\n");
  const std::string download = m_box.Path("appdata/TumblyUpdater.exe");
  std::filesystem::create_directories(m_box.Path("appdata"));
  std::filesystem::create_symlink("/dev/full", download);
  RunResult run = m_box.RunUpdater();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "Updater: tpFilePath[" + download +
                         "] close failed: No space left on device\nUpdater: EndFileWrite Failed\n");
  EXPECT_NE(run.out.find(kComplete), std::string::npos) << run.out;
  EXPECT_FALSE(std::filesystem::is_symlink(download));  // the part is gone, /dev/full stays
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
  ExpectOldUpdaterInPlace("full disk");
}

TEST_F(RollbackTest, AGoodUpdaterReplacesTheOldOneAndConfirms) {
  // The published one is this very updater, marked so it is not the file
  // it replaces.
  Publish(m_old);
  WriteFile(m_box.updater(), m_old + "old", 0755);
  RunToTheEnd();
  EXPECT_EQ(ReadFile(m_box.updater()), m_old);
  EXPECT_FALSE(std::filesystem::exists(m_box.updater() + ".previous"));
  EXPECT_FALSE(std::filesystem::exists(m_box.Path("appdata/TumblyUpdater.exe.confirmed")));
  EXPECT_EQ(m_box.RegGet(kVersionList, "Updater"), Dword(2));
}

}  // namespace
}  // namespace e2e
