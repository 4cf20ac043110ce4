// One updater per installation: updaters started at the same moment leave
// one of them to do the self-update and the product update, the others say
// so and end; what a killed replacement script left goes at the next start.
// The real updater, the real server, the real replacement script.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>

#include "platform/instance_lock.h"
#include "support/sandbox.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAlreadyRunning =
    "Updater: Het updateprogramma van Tumbly is al gestart. Wacht tot het klaar is, of sluit het "
    "eerst af.\n";
// The rollback tests have a new updater exit with this same status: it is put back as a lost race
// and not counted as a failed attempt.
constexpr int kExitAlreadyRunning = 6;

// An installation at version 1 (30 loose files and a game archive), with
// version 2 of the product and of the updater on the server.
class SingleInstanceTest : public ::testing::Test {
 protected:
  // Version 1 is installed by a real run rather than written by hand, so the tests start from
  // files and registry values the updater made itself. Version 2 is published only afterwards;
  // published earlier, the first run could already take it.
  void SetUp() override {
    for (int i = 0; i < 30; ++i) WriteFile(m_box.Path(Loose(i, "v1")), "one " + std::to_string(i));
    WriteFile(m_box.Path("v1/resource/mesh/a.x"), "mesh one");
    fs::create_directories(m_box.install() + "/resource");
    ASSERT_EQ(m_box
                  .RunTool("packtool", {"create", m_box.install() + "/resource/mesh.pack",
                                        m_box.Path("v1/resource/mesh")})
                  .exit_code,
              0);
    Publish({"--new", m_box.Path("v1"), "--patch-version", "1", "--out", m_box.Path("full-1.zip"),
             "--create"});
    m_box.RegisterGame(std::nullopt);
    StartServer();
    RunResult installed = m_box.RunUpdater();
    ASSERT_EQ(installed.exit_code, 0) << installed.err;

    // The same names with other text, so every loose file has to change: f0.txt goes from "one 0"
    // to "two 0".
    for (int i = 0; i < 30; ++i) WriteFile(m_box.Path(Loose(i, "v2")), "two " + std::to_string(i));
    WriteFile(m_box.Path("v2/resource/mesh/a.x"), "mesh two");
    Publish({"--old", m_box.Path("v1"), "--new", m_box.Path("v2"), "--patch-version", "2", "--from",
             "1", "--out", m_box.Path("1-2.zip")});
    // The published updater is this very one; the installed copy differs.
    m_updater = ReadFile(m_box.updater());
    m_box.AddSignedFile(m_box.updater(), "updater/TumblyUpdater.exe", "TumblyUpdater.exe", 2);
    // This must come after the signing above, or the published file would carry the suffix too and
    // the two would not differ.
    WriteFile(m_box.updater(), m_updater + "old", 0755);
    // The updater's section goes in front of what the content folder's manifest already holds, so
    // the product's section stays. Hence the order: packages first, then this.
    m_box.WriteManifest("[updater]\nversion=2\nfile=updater/TumblyUpdater.exe\n" +
                        ReadFile(m_box.Path("content/manifest.ini")));
    StartServer();
  }
  static std::string Loose(int i, const std::string& tree) {
    return tree + "/data/f" + std::to_string(i) + ".txt";
  }
  void Publish(std::vector<std::string> args) {
    args.insert(args.end(), {"--key", m_box.secret_key_file(), "--publish", m_box.Path("content")});
    RunResult published = m_box.RunTool("mkpatch", args);
    ASSERT_EQ(published.exit_code, 0) << published.err;
  }
  // The previous server, if there is one, still lives while its successor starts, so the port can
  // change and is written again each time.
  void StartServer() {
    m_server = Server::Start(m_box.Path("content"), m_box.Path("server"));
    ASSERT_TRUE(m_server != nullptr);
    m_box.WriteSettings(m_server->port());
    // The first run stores its port in the registry, and the self-update prefers that one; with
    // the settings alone changed it would still ask the old server.
    m_box.RegSet(kRunParam, "UPDATE_SVR_PORT", "dword", std::to_string(m_server->port()));
  }
  // Probes by taking the lock itself and giving it back on return. An error while acquiring counts
  // as not free.
  bool LockFree() {
    auto lock = platform::InstanceLock::Acquire(m_box.Path("data/updater.lock"));
    return lock.ok() && !lock->busy();
  }
  std::vector<std::string> Argv() const {
    return {m_box.updater(), "--config", m_box.settings_file(), "--ui", "tty"};
  }
  void ExpectNoSelfUpdateLeftovers() {
    for (const std::string& left :
         {m_box.install() + "/Updater.sh", m_box.updater() + ".previous", m_box.updater() + ".new",
          m_box.Path("appdata/TumblyUpdater.exe"),
          m_box.Path("appdata/TumblyUpdater.exe.confirmed")}) {
      EXPECT_FALSE(fs::exists(left)) << left;
    }
  }

  Sandbox m_box;
  std::unique_ptr<Server> m_server;
  std::string m_updater;
};

class StartedTogetherTest : public SingleInstanceTest, public ::testing::WithParamInterface<int> {};

TEST_P(StartedTogetherTest, OneUpdaterRunsAndTheInstallationEndsWholeAndCurrent) {
  const int starts = GetParam();
  // Each waits for the same file to appear, so all start at one moment.
  std::vector<std::unique_ptr<support::Child>> children;
  for (int i = 0; i < starts; ++i) {
    // The shell gets the path of "go" as $0 and the updater's command line as $@. Because of exec
    // the updater takes the shell's place, so the child's exit code is the updater's own.
    std::vector<std::string> argv = {
        "sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; exec \"$@\"", m_box.Path("go")};
    for (const std::string& arg : Argv()) argv.push_back(arg);
    support::RunOptions options;
    options.folder = m_box.Path(".");
    options.log = m_box.Path("run" + std::to_string(i));
    children.push_back(std::make_unique<support::Child>(argv, options));
  }
  WriteFile(m_box.Path("go"), "");
  int refused = 0;
  std::string holder;
  for (int i = 0; i < starts; ++i) {
    // The holder ends once it has handed over to the script. The new updater is no child of this
    // test, so its end is awaited through its output further down.
    auto code = children[i]->WaitOrKill(std::chrono::seconds(90));
    ASSERT_TRUE(code.has_value()) << i;
    std::string err = ReadFile(m_box.Path("run" + std::to_string(i) + ".err"));
    if (*code == kExitAlreadyRunning) {
      ++refused;
      EXPECT_EQ(err, kAlreadyRunning) << i;
    } else {
      EXPECT_EQ(*code, 0) << i << err;
      holder = m_box.Path("run" + std::to_string(i) + ".out");
    }
  }
  // With 10 starts, nine are refused and one is the holder. A lower count would mean that a second
  // updater got its turn, even if only after the first.
  EXPECT_EQ(refused, starts - 1);
  ASSERT_FALSE(holder.empty());
  // The new updater the script started reports where the holder did.
  EXPECT_TRUE(WaitFor(
      [&] {
        // All three are needed before the checks below: the completion text alone can appear while
        // the script or the new updater is still closing and holding the lock.
        return ReadFile(holder).find(kComplete) != std::string::npos &&
               !fs::exists(m_box.install() + "/Updater.sh") && LockFree();
      },
      std::chrono::seconds(90)))
      << ReadFile(holder);
  EXPECT_TRUE(ReadFile(m_box.updater()) == m_updater) << "the new updater is in place";
  EXPECT_EQ(m_box.RegGet(kVersionList, "Updater"), Dword(2));
  EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), Dword(2));
  // The text is cut to its hex part, "0x00000001 (1)" to "0x00000001", so both 0 and a missing
  // value pass.
  EXPECT_NE(m_box.RegGet(kVersionList, "UpdaterFailedCount").substr(0, 10), "0x00000001");
  EXPECT_EQ(m_box.RegGet(kVersionList, "UpdaterFailedVersion"), "(missing)");
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(ReadFile(m_box.install() + "/data/f" + std::to_string(i) + ".txt"),
              "two " + std::to_string(i));
  }
  // Exit 0 also shows that the lock was given back, since --verify is refused while another
  // process holds it.
  RunResult verify = m_box.RunUpdater({"--verify"});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  ExpectNoSelfUpdateLeftovers();
}

INSTANTIATE_TEST_SUITE_P(Starts, StartedTogetherTest, ::testing::Values(2, 10));

TEST_F(SingleInstanceTest, WhatAKilledScriptLeftGoesAtTheNextStartButNotWhileItRuns) {
  const std::vector<std::string> leftovers = {
      m_box.install() + "/Updater.sh", m_box.updater() + ".previous", m_box.updater() + ".new",
      m_box.Path("appdata/TumblyUpdater.exe"), m_box.Path("appdata/TumblyUpdater.exe.confirmed")};
  for (const std::string& path : leftovers) WriteFile(path, "left behind");
  // While a script (here: any process) holds the lock, nothing is touched.
  support::Child script({"flock", "-o", m_box.Path("data/updater.lock"), "sleep", "60"});
  // The child takes a moment to get the lock; without this wait the first updater below could win
  // it and clear the leftovers.
  ASSERT_TRUE(WaitFor([&] { return !LockFree(); }, std::chrono::seconds(10)));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--verify"},
        std::vector<std::string>{"--repair"}}) {
    RunResult refused = m_box.RunUpdater(args);
    EXPECT_EQ(refused.exit_code, kExitAlreadyRunning) << refused.err;
    // A plain start tells the player in Dutch, the maintenance options print an English line; the
    // exit code is the same for all three.
    EXPECT_EQ(refused.err, args.empty()
                               ? std::string(kAlreadyRunning)
                               : "updater: another updater is running for this installation\n");
  }
  for (const std::string& path : leftovers) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), Dword(1));
  // With -o the lock is not passed on to sleep, so killing flock alone frees it, even if sleep
  // lives on.
  script.Signal(SIGKILL);
  ASSERT_TRUE(script.Wait(std::chrono::seconds(10)).has_value());

  // The player starts it again (an updater that is current): the
  // leftovers go, and the update runs.
  WriteFile(m_box.updater(), m_updater, 0755);
  // Matches the version on the server, so no self-update starts. The run does its work without a
  // script, and the checks can follow at once without waiting.
  m_box.RegSet(kVersionList, "Updater", "dword", "2");
  RunResult run = m_box.RunUpdater();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ExpectNoSelfUpdateLeftovers();
  EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), Dword(2));
}

}  // namespace
}  // namespace e2e
