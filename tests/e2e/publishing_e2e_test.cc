// What the publisher's tools publish, taken by the real updater from the
// real server: the installation it ends in is the publisher's tree, which
// `updater --verify` confirms.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/sandbox.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

using Tree = std::map<std::string, std::string>;  // name -> bytes

class PublishingTest : public ::testing::Test {
 protected:
  // Writes `tree` as the folder vN and publishes version N from it, with a
  // patch from each of `froms` (their trees written before).
  void Publish(std::uint32_t version, const Tree& tree, const std::vector<std::uint32_t>& froms,
               const std::vector<std::string>& extra = {}) {
    const std::string dir = m_box.Path("v" + std::to_string(version));
    for (const auto& [name, bytes] : tree) WriteFile(dir + "/" + name, bytes);
    std::vector<std::string> args = {"--new",           dir,
                                     "--patch-version", std::to_string(version),
                                     "--key",           m_box.secret_key_file(),
                                     "--publish",       m_box.Path("content")};
    if (version == 1) args.emplace_back("--create");
    for (std::uint32_t from : froms) {
      args.insert(args.end(), {"--old", m_box.Path("v" + std::to_string(from)), "--from",
                               std::to_string(from)});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult published = m_box.RunTool("mkpatch", args);
    ASSERT_EQ(published.exit_code, 0) << published.out << published.err;
  }
  // Starts the server on what is published (it reads the folder when it
  // starts) and runs the updater once.
  void Update() {
    m_server = Server::Start(m_box.Path("content"), m_box.Path("server"));
    ASSERT_TRUE(m_server != nullptr);
    m_box.WriteSettings(m_server->port());
    RunResult run = m_box.RunUpdater({}, std::chrono::seconds(120));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  }
  RunResult Verify() { return m_box.RunUpdater({"--verify"}); }
  std::string Installed(const std::string& name) const {
    return ReadFile(m_box.install() + "/" + name);
  }
  bool Exists(const std::string& name) const { return fs::exists(m_box.install() + "/" + name); }

  Sandbox m_box;
  std::unique_ptr<Server> m_server;
};

// A file renamed only in case is the same file to the game: the patch
// brings its new bytes and removes nothing.
TEST_F(PublishingTest, AFileRenamedInCaseOnlyStaysInstalled) {
  Publish(1, {{"data/foo.txt", "one"}, {"data/same.txt", "same"}, {"readme.txt", "r"}}, {});
  m_box.RegisterGame(std::nullopt);
  Update();
  Publish(2, {{"Data/FOO.txt", "two"}, {"DATA/Same.TXT", "same"}, {"readme.txt", "r"}}, {1});
  Update();
  EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), Dword(2));
  EXPECT_EQ(Installed("data/foo.txt"), "two");
  EXPECT_EQ(Installed("data/same.txt"), "same");
  RunResult verified = Verify();
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
}

// A player two versions behind gets the full package: what the versions
// between took away goes, from the disk and from the game archives, while
// the player's own files (a setting changed, a screenshot) stay.
TEST_F(PublishingTest, AFullPackageOverAnOlderInstallationLeavesOnlyTheNewVersion) {
  const Tree v1 = {{"readme.txt", "one"},
                   {"data/old.bin", "old"},
                   {"data/keep.bin", "keep"},
                   {"resource/mesh/a.x", "a1"},
                   {"resource/mesh/gone.x", "gone"},
                   {"settings.ini", "volume=50\n"}};
  const std::vector<std::string> user = {"--user-file", "settings.ini"};
  Publish(1, v1, {}, user);
  fs::create_directories(m_box.install() + "/resource");
  RunResult packed = m_box.RunTool("packtool", {"create", m_box.install() + "/resource/mesh.pack",
                                                m_box.Path("v1/resource/mesh")});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  m_box.RegisterGame(std::nullopt);
  Update();
  ASSERT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), Dword(1));
  WriteFile(m_box.install() + "/settings.ini", "volume=90\n");
  WriteFile(m_box.install() + "/screenshots/shot1.png", "shot");

  Tree v2 = v1;
  v2.erase("data/old.bin");
  v2["readme.txt"] = "two";
  Publish(2, v2, {1}, user);
  Tree v3 = v2;
  v3.erase("resource/mesh/gone.x");
  v3["resource/mesh/a.x"] = "a3";
  Publish(3, v3, {2}, user);
  Update();  // patch.1 gave way to the full package
  EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), Dword(3));
  EXPECT_FALSE(Exists("data/old.bin"));
  EXPECT_EQ(Installed("data/keep.bin"), "keep");
  EXPECT_EQ(Installed("readme.txt"), "two");
  RunResult members = m_box.RunTool("packtool", {"list", m_box.install() + "/resource/mesh.pack"});
  EXPECT_NE(members.out.find("a.x"), std::string::npos) << members.out;
  EXPECT_EQ(members.out.find("gone.x"), std::string::npos) << members.out;
  EXPECT_EQ(Installed("settings.ini"), "volume=90\n");
  EXPECT_EQ(Installed("screenshots/shot1.png"), "shot");
  RunResult verified = Verify();
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
}

// A file of the publisher that an earlier version had and the installed
// one no longer lists (left behind by an updater that did not take it out)
// is a fault that repair takes out; a file the player added is no fault.
TEST_F(PublishingTest, AFileOfAnEarlierVersionIsReportedAndRepairedThePlayersAddedOneNot) {
  Publish(1, {{"readme.txt", "one"}, {"data/old.bin", "old"}, {"data/keep.bin", "keep"}}, {});
  m_box.RegisterGame(std::nullopt);
  Update();
  Publish(2, {{"readme.txt", "two"}, {"data/keep.bin", "keep"}}, {1});
  Update();
  ASSERT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), Dword(2));
  ASSERT_FALSE(Exists("data/old.bin"));
  WriteFile(m_box.install() + "/data/OLD.BIN", "old");
  WriteFile(m_box.install() + "/data/mine.txt", "the player's");
  RunResult verified = Verify();
  EXPECT_EQ(verified.exit_code, 1) << verified.out << verified.err;
  EXPECT_EQ(verified.out,
            "not in this version: data/old.bin\n"
            "main version 2: 2 files and 0 archive members checked, 1 fault\n");
  RunResult repaired = m_box.RunUpdater({"--repair"});
  EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
  EXPECT_FALSE(Exists("data/OLD.BIN"));
  EXPECT_EQ(Installed("data/mine.txt"), "the player's");
  RunResult whole = Verify();
  EXPECT_EQ(whole.exit_code, 0) << whole.out << whole.err;
}

// mkpatch publishes the build the updater replaces itself with; the new
// updater then runs the product update.
TEST_F(PublishingTest, AnUpdaterBuildPublishedWithTheToolIsTakenByTheUpdater) {
  Publish(1, {{"readme.txt", "r"}}, {});
  m_box.RegisterGame(1, /*updater_version=*/1);
  const std::string build = ReadFile(m_box.updater());
  RunResult published =
      m_box.RunTool("mkpatch", {"--updater", m_box.updater(), "--patch-version", "2", "--key",
                                m_box.secret_key_file(), "--publish", m_box.Path("content")});
  ASSERT_EQ(published.exit_code, 0) << published.out << published.err;
  // What it replaces, marked so that the new build is seen in its place.
  WriteFile(m_box.updater(), build + "old", 0755);
  Update();
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(m_box.Path("updater.out")).find(kComplete) != std::string::npos; },
      std::chrono::seconds(60)))
      << ReadFile(m_box.Path("updater.out")) << ReadFile(m_box.Path("updater.err"));
  EXPECT_TRUE(WaitFor([&] { return m_box.RegGet(kVersionList, "Updater") == Dword(2); },
                      std::chrono::seconds(10)));
  EXPECT_EQ(ReadFile(m_box.updater()), build);
}

}  // namespace
}  // namespace e2e
