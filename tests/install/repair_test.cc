#include "install/repair.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "engine/worker_pool.h"
#include "platform/temp_file.h"
#include "support/patch_fixture.h"
#include "support/temp_folder.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using install_testing::Entries;

// An installation with two game archives and ten loose files, the full
// package of its version, and its manifest.
class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_install = m_dir.File("game");
    for (int i = 0; i < 10; ++i) {
      m_files["data/file" + std::to_string(i) + ".bin"] =
          std::string(1000 + i, static_cast<char>('a' + i));
    }
    m_files["resource/mesh/a.x"] = "mesh a";
    m_files["resource/mesh/sub/b.x"] = "mesh b";
    m_files["resource/maps/town.map"] = "the town";
    m_files["options.ini"] = "the player's";
    m_manifest.product = "main";
    m_manifest.version = 4;
    Entries entries;
    for (const auto& [name, bytes] : m_files) {
      m_manifest.entries.push_back(
          {name, bytes.size(), HashBytes(bytes.data(), bytes.size()), name == "options.ini"});
      entries.emplace_back(name, bytes);
      if (!name.starts_with("resource/")) install_testing::WriteFile(m_install + "/" + name, bytes);
    }
    entries.emplace_back(kManifestEntryName, FormatManifest(m_manifest));
    install_testing::WriteZip(m_dir.File("full.zip"), entries);
    install_testing::WriteGameArchive(m_install + "/resource/mesh.pack", {"sub"},
                                      {{"a.x", "mesh a"}, {"sub/b.x", "mesh b"}});
    install_testing::WriteGameArchive(m_install + "/resource/maps.pack", {},
                                      {{"town.map", "the town"}});
  }

  VerifyReport Verify() {
    InstallRouting routing(m_install, m_install);
    return VerifyInstallation(m_manifest, routing, Vela3D::WorkerPool::Shared());
  }
  platform::Result<RepairSummary> Repair() {
    InstallRouting routing(m_install, m_install);
    VerifyReport report = VerifyInstallation(m_manifest, routing, Vela3D::WorkerPool::Shared());
    return RepairInstallation(m_dir.File("full.zip"), m_manifest, routing, report);
  }
  // Every loose file deleted, a member changed, an archive's tables gone,
  // the player's file changed: eleven items to repair.
  void Damage() {
    for (int i = 0; i < 10; ++i) fs::remove(m_install + "/data/file" + std::to_string(i) + ".bin");
    install_testing::WriteGameArchive(m_install + "/resource/mesh.pack", {"sub"},
                                      {{"a.x", "wrong"}, {"sub/b.x", "mesh b"}});
    install_testing::WriteFile(m_install + "/resource/maps.pack", std::string(40, '\xff'));
    install_testing::WriteFile(m_install + "/options.ini", "mine");
  }
  void ExpectWhole() {
    VerifyReport report = Verify();
    for (const VerifyFault& fault : report.faults) ADD_FAILURE() << DescribeFault(fault);
    EXPECT_EQ(report.player_changed, std::vector<std::string>{"options.ini"});
    EXPECT_EQ(install_testing::ReadGameArchive(m_install + "/resource/maps.pack"),
              (std::map<std::string, std::string>{{"town.map", "the town"}}));
    EXPECT_EQ(install_testing::ReadFile(m_install + "/options.ini"), "mine");
    for (const auto& entry : fs::recursive_directory_iterator(m_install)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with(".damaged") || name.starts_with(".")) << entry.path();
    }
  }

  support::TempFolder m_dir{"repair"};
  std::string m_install;
  std::map<std::string, std::string> m_files;
  ContentManifest m_manifest;
};

TEST_F(RepairTest, WritesOnlyTheFaultsAndLeavesThePlayersFile) {
  Damage();
  VerifyReport before = Verify();
  ASSERT_EQ(before.faults.size(), 12u);  // the archive, its member, ten files
  EXPECT_EQ(before.faults[0].kind, FaultKind::kArchiveUnreadable);
  const auto untouched = fs::last_write_time(m_install + "/options.ini");
  auto summary = Repair();
  ASSERT_TRUE(summary.ok()) << summary.message();
  EXPECT_EQ(summary->files, 10u);
  EXPECT_EQ(summary->members, 1u);
  EXPECT_EQ(summary->archives, 1u);
  ExpectWhole();
  EXPECT_EQ(fs::last_write_time(m_install + "/options.ini"), untouched);
}

// A full package with a self-extractor's stub in front repairs as well,
// its offsets counting from the archive's start or from the file's.
TEST_F(RepairTest, APackageWithBytesInFrontRepairsToo) {
  const std::string zip = install_testing::ReadFile(m_dir.File("full.zip"));
  const std::string stub = "#!/bin/sh\nexit 0\n" + std::string(700, '\x7f');
  for (const std::string& shaped :
       {install_testing::WithStub(stub, zip),
        install_testing::MoveOffsets(install_testing::WithStub(stub, zip), stub.size(),
                                     stub.size())}) {
    install_testing::WriteFile(m_dir.File("full.zip"), shaped);
    Damage();
    auto summary = Repair();
    ASSERT_TRUE(summary.ok()) << summary.message();
    EXPECT_EQ(summary->files, 10u);
    ExpectWhole();
  }
}

// The kill test forks: a process with running pool threads may fork while
// one of them holds the sanitizer allocator's lock, and the child then waits
// on it forever. Pinned to one CPU before anything runs, the shared pool
// starts no threads here.
class RepairKillTest : public RepairTest {
 protected:
  void SetUp() override {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    ASSERT_EQ(Vela3D::WorkerPool::Shared().GetThreadCount(), 1u)
        << "the shared pool was started before this test";
    RepairTest::SetUp();
  }
};

TEST_F(RepairKillTest, ARepairKilledAtTenPointsAndRunAgainEndsWhole) {
  Damage();
  // Each run is killed right after its first item is in place, and the
  // next starts from what it left: ten kills at ten successive points of
  // the twelve-item repair (the rebuild, ten files, the member's archive).
  for (int run = 0; run < 10; ++run) {
    // Each run starts, as the updater does, by sweeping what the one
    // before left.
    platform::TempFileSweep().Tree(m_install);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SetRepairHookForTesting([](std::size_t) { ::_exit(9); });
      (void)Repair();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 9) << "run " << run;
    EXPECT_EQ(Verify().faults.size(), 11u - static_cast<std::size_t>(run));
  }
  platform::TempFileSweep().Tree(m_install);
  auto summary = Repair();
  ASSERT_TRUE(summary.ok()) << summary.message();
  ExpectWhole();
}

TEST_F(RepairTest, NamesAreFoundInTheCaseTheDiskHolds) {
  fs::rename(m_install + "/data", m_install + "/Data");
  fs::rename(m_install + "/Data/file1.bin", m_install + "/Data/FILE1.BIN");
  fs::rename(m_install + "/resource", m_install + "/Resource");
  fs::rename(m_install + "/Resource/mesh.pack", m_install + "/Resource/Mesh.PACK");
  VerifyReport report = Verify();
  for (const VerifyFault& fault : report.faults) ADD_FAILURE() << DescribeFault(fault);
  EXPECT_EQ(report.files, 11u);
  EXPECT_EQ(report.members, 3u);
  // A repair writes into the folder that is there, not a second one.
  fs::remove(m_install + "/Data/FILE1.BIN");
  auto summary = Repair();
  ASSERT_TRUE(summary.ok()) << summary.message();
  EXPECT_TRUE(fs::exists(m_install + "/Data/file1.bin"));
  EXPECT_FALSE(fs::exists(m_install + "/data"));
}

TEST_F(RepairTest, APackageThatDoesNotMatchItsManifestWritesNothingWrong) {
  fs::remove(m_install + "/data/file3.bin");
  m_manifest.entries[3].hash = HashBytes("else", 4);
  auto summary = Repair();
  ASSERT_FALSE(summary.ok());
  EXPECT_EQ(summary.message(), "data/file3.bin: the full package does not match its manifest");
  EXPECT_FALSE(fs::exists(m_install + "/data/file3.bin"));
}

// Archives reached through links inside the installation are repaired
// and rebuilt at the files the links lead to; the links stay links.
TEST_F(RepairTest, ArchivesReachedThroughLinksAreRepairedWhereTheLinksLead) {
  Damage();
  fs::create_directories(m_install + "/store");
  for (const char* name : {"mesh.pack", "maps.pack"}) {
    fs::rename(m_install + "/resource/" + name, m_install + "/store/" + name);
    fs::create_symlink(std::string("../store/") + name, m_install + "/resource/" + name);
  }
  auto summary = Repair();
  ASSERT_TRUE(summary.ok()) << summary.message();
  EXPECT_EQ(summary->members, 1u);
  EXPECT_EQ(summary->archives, 1u);
  for (const char* name : {"mesh.pack", "maps.pack"}) {
    EXPECT_TRUE(fs::is_symlink(m_install + "/resource/" + name)) << name;
  }
  EXPECT_EQ(install_testing::ReadGameArchive(m_install + "/store/mesh.pack"),
            (std::map<std::string, std::string>{{"a.x", "mesh a"}, {"sub/b.x", "mesh b"}}));
  EXPECT_FALSE(fs::exists(m_install + "/resource/mesh"));
  ExpectWhole();
}

// A link that leads out of the installation refuses the repair before
// anything is written, there or anywhere else.
TEST_F(RepairTest, ALinkLeadingOutRefusesTheRepairAndChangesNothing) {
  Damage();
  const std::string outside = m_dir.File("outside");
  fs::create_directories(outside);
  fs::rename(m_install + "/resource/mesh.pack", outside + "/mesh.pack");
  fs::create_symlink(outside + "/mesh.pack", m_install + "/resource/mesh.pack");
  const std::string archive = install_testing::ReadFile(outside + "/mesh.pack");
  const std::string maps = install_testing::ReadFile(m_install + "/resource/maps.pack");
  auto summary = Repair();
  ASSERT_FALSE(summary.ok());
  EXPECT_EQ(summary.message(), "the symbolic link " + m_install +
                                   "/resource/mesh.pack leads outside the installation folder, "
                                   "to " +
                                   fs::canonical(outside).string() +
                                   "/mesh.pack; nothing was changed");
  EXPECT_EQ(install_testing::ReadFile(outside + "/mesh.pack"), archive);
  EXPECT_EQ(install_testing::ReadFile(m_install + "/resource/maps.pack"), maps);
  EXPECT_FALSE(fs::exists(m_install + "/data/file0.bin"));
  EXPECT_FALSE(fs::exists(m_install + "/resource/mesh"));
}

// A rewritten file gets the mode an install gives it: executable when the
// package, made on Unix, says so. A package made elsewhere says nothing of
// modes, and the file replaced keeps its own.
TEST_F(RepairTest, ARewrittenFileGetsThePackagesModeElseKeepsItsOwn) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> in_package;  // the entry's Unix mode, if made on Unix
    std::optional<mode_t> on_disk;            // the damaged file's mode, if there is one
    mode_t expected;
  };
  const Case cases[] = {
      {"executable in the package, damaged", 0100755, 0644, 0755},
      {"executable in the package, missing", 0100755, std::nullopt, 0755},
      {"plain in the package, damaged", 0100644, 0755, 0644},
      {"made elsewhere, damaged", std::nullopt, 0755, 0755},
      {"made elsewhere, missing", std::nullopt, std::nullopt, 0644},
  };
  const std::string game = "TumblyBin.exe";
  const std::string bytes = "the game";
  m_manifest.entries.push_back({game, bytes.size(), HashBytes(bytes.data(), bytes.size()), false});
  Entries entries = {{game, bytes}, {kManifestEntryName, FormatManifest(m_manifest)}};
  for (const auto& [name, content] : m_files) entries.emplace_back(name, content);
  const mode_t old_umask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install_testing::WriteZip(m_dir.File("full.zip"), entries);
    install_testing::SetEntryMode(m_dir.File("full.zip"), game, c.in_package);
    const std::string path = m_install + "/" + game;
    fs::remove(path);
    if (c.on_disk) {
      install_testing::WriteFile(path, "damaged");
      fs::permissions(path, static_cast<fs::perms>(*c.on_disk));
    }
    auto summary = Repair();
    ASSERT_TRUE(summary.ok()) << summary.message();
    EXPECT_EQ(install_testing::ReadFile(path), bytes);
    EXPECT_EQ(static_cast<mode_t>(fs::status(path).permissions()), c.expected);
  }
  ::umask(old_umask);
}

}  // namespace
}  // namespace install
