// The real updater killed (SIGKILL) while it writes a file beside its
// target, in an install and in a repair, and run again: nothing of the
// killed run is left anywhere it writes, and the installation is whole.
// And what a killed run left, the next one sweeps at its start, while a
// live writer's file and the player's own files stay.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "support/sandbox.h"
#include "support/temp_watch.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Large enough that writing it takes a while, on a loaded machine too: the
// kill comes in the middle.
constexpr std::size_t kHuge = 40u << 20;

class LeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_huge = Noise(kHuge, 1);
    WriteFile(m_box.Path("v1/data/huge.bin"), m_huge);
    WriteFile(m_box.Path("v1/readme.txt"), "Tumbly\n");
    RunResult published =
        m_box.RunTool("mkpatch", {"--new", m_box.Path("v1"), "--patch-version", "1", "--key",
                                  m_box.secret_key_file(), "--out", m_box.Path("full-1.zip"),
                                  "--publish", m_box.Path("content"), "--create"});
    ASSERT_EQ(published.exit_code, 0) << published.err;
    m_box.RegSet(kInstallPathList, "TumblyNL.main", "sz", m_box.install());
    m_box.RegSet(kVersionList, "Updater", "dword", "1");
    StartServer();
    RunResult installed = m_box.RunUpdater({}, std::chrono::seconds(120));
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    ASSERT_EQ(Installed("data/huge.bin"), m_huge);
  }

  // The server reads its content folder when it starts.
  void StartServer() {
    m_server = Server::Start(m_box.Path("content"), m_box.Path("server"));
    ASSERT_TRUE(m_server != nullptr);
    m_box.WriteSettings(m_server->port());
  }
  std::string Installed(const std::string& name) const {
    return ReadFile(m_box.install() + "/" + name);
  }
  // Every temporary file where the updater writes: the installation, its
  // download and data folders.
  std::vector<std::string> LeftAnywhere() const {
    std::vector<std::string> left;
    for (const char* folder : {"install", "appdata", "data"}) {
      for (const std::string& name : support::TempFilesBelow(m_box.Path(folder))) {
        left.push_back(std::string(folder) + "/" + name);
      }
    }
    return left;
  }

  Sandbox m_box;
  std::unique_ptr<Server> m_server;
  std::string m_huge;
};

TEST_F(LeftoversTest, ARepairKilledWhileItWritesAFileLeavesNothingOnceRunAgain) {
  fs::remove(m_box.install() + "/data/huge.bin");
  const fs::path data = m_box.install() + "/data";
  ASSERT_TRUE(m_box.RunUpdaterKilledWhileWriting({"--repair"}, {data}, 1u << 20))
      << "the repair was not caught writing";
  ASSERT_EQ(support::TempFilesBelow(data).size(), 1u);
  EXPECT_FALSE(fs::exists(data / "huge.bin"));

  RunResult repaired = m_box.RunUpdater({"--repair"}, std::chrono::seconds(120));
  EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
  EXPECT_EQ(LeftAnywhere(), std::vector<std::string>{});
  EXPECT_TRUE(Installed("data/huge.bin") == m_huge);
  EXPECT_EQ(m_box.RunUpdater({"--verify"}).exit_code, 0);
}

TEST_F(LeftoversTest, AnInstallKilledWhileItStagesLeavesNothingOnceRunAgain) {
  const std::string huge2 = Noise(kHuge, 2);
  WriteFile(m_box.Path("v2/data/huge.bin"), huge2);
  WriteFile(m_box.Path("v2/readme.txt"), "Tumbly\n");
  RunResult published = m_box.RunTool(
      "mkpatch", {"--old", m_box.Path("v1"), "--new", m_box.Path("v2"), "--patch-version", "2",
                  "--from", "1", "--key", m_box.secret_key_file(), "--out", m_box.Path("1-2.zip"),
                  "--publish", m_box.Path("content")});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  StartServer();
  const fs::path data = m_box.install() + "/data";
  ASSERT_TRUE(m_box.RunUpdaterKilledWhileWriting({}, {data}, 1u << 20))
      << "the install was not caught staging";
  ASSERT_EQ(support::TempFilesBelow(data).size(), 1u);
  EXPECT_TRUE(Installed("data/huge.bin") == m_huge) << "nothing goes in before the commit";

  RunResult installed = m_box.RunUpdater({}, std::chrono::seconds(120));
  EXPECT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  EXPECT_EQ(LeftAnywhere(), std::vector<std::string>{});
  EXPECT_TRUE(Installed("data/huge.bin") == huge2);
  EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), "0x00000002 (2)");
  EXPECT_EQ(m_box.RunUpdater({"--verify"}).exit_code, 0);
}

// A process id that was in use and is free now.
pid_t GonePid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  EXPECT_EQ(::waitpid(child, nullptr, 0), child);
  return child;
}

TEST_F(LeftoversTest, EachRunSweepsWhatKilledRunsLeftAndNothingElse) {
  const std::string gone = std::to_string(GonePid());
  const std::vector<std::string> stale = {
      "install/Tumbly NL/.Updater.sh.tmp." + gone + ".0123456789abcdef",
      "install/Tumbly NL/data/deep/er/.level.dat.tmp." + gone + ".0123456789abcdef",
      "install/Tumbly NL/resource/.mesh.pack.tmp." + gone + ".987654321",
      "appdata/.updater.confirmed.tmp." + gone + ".0123456789abcdef",
      "data/manifests/.main.manifest.tmp." + gone + ".0123456789abcdef",
  };
  // A file being written by a live process (this test), the player's own
  // files, and a temporary file behind a link out of the installation.
  const std::vector<std::string> kept = {
      "install/Tumbly NL/data/.huge.bin.tmp." + std::to_string(::getpid()) + ".0123456789abcdef",
      "install/Tumbly NL/foo.tmp.txt",
      "install/Tumbly NL/.foo.tmp",
      "elsewhere/.x.tmp." + gone + ".0123456789abcdef",
  };
  for (const std::string& name : stale) WriteFile(m_box.Path(name), "left");
  for (const std::string& name : kept) WriteFile(m_box.Path(name), "kept");
  fs::create_directory_symlink(m_box.Path("elsewhere"), m_box.install() + "/link");

  // With the server gone the run fails, but it has swept first.
  m_server.reset();
  (void)m_box.RunUpdater();
  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(m_box.Path(name))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(m_box.Path(name))) << name;

  for (const std::string& name : stale) WriteFile(m_box.Path(name), "left");
  (void)m_box.RunUpdater({"--repair"});
  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(m_box.Path(name))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(m_box.Path(name))) << name;
}

}  // namespace
}  // namespace e2e
