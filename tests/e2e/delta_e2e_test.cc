// The real updater against the real server, with a patch that carries
// deltas: an installation as the publisher built it takes the deltas; one
// whose file the player changed cannot, so the same run fetches the full
// package and installs that. Either way the run ends current and whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "support/sandbox.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

constexpr char kFullPackageFetched[] =
    "Een bestand van Tumbly was gewijzigd of beschadigd; de volledige versie is opgehaald.";

class DeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Noise does not deflate: only a delta makes the patch small.
    m_big1 = Noise(1u << 20, 1);
    m_big2 = m_big1;
    m_big2.replace(1000, 11, "version two");
    WriteFile(m_box.Path("v1/data/big.bin"), m_big1);
    WriteFile(m_box.Path("v1/Readme.txt"), "Tumbly, the first version of the readme\n");
    WriteFile(m_box.Path("v2/data/big.bin"), m_big2);
    WriteFile(m_box.Path("v2/Readme.txt"), "Tumbly, the second version of the readme\n");
    Publish({"--new", m_box.Path("v1"), "--patch-version", "1", "--out", m_box.Path("full-1.zip"),
             "--create"});
    m_box.RegSet(kInstallPathList, "TumblyNL.main", "sz", m_box.install());
    m_box.RegSet(kVersionList, "Updater", "dword", "1");
    StartServer();
    RunResult installed = m_box.RunUpdater({}, std::chrono::seconds(120));
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    ASSERT_TRUE(Installed("data/big.bin") == m_big1);
    m_server.reset();
    // The player's copy names the readme in another case than the tree.
    fs::rename(m_box.install() + "/Readme.txt", m_box.install() + "/README.TXT");
    Publish({"--old", m_box.Path("v1"), "--new", m_box.Path("v2"), "--patch-version", "2", "--from",
             "1", "--out", m_box.Path("1-2.zip")});
    ASSERT_LT(fs::file_size(m_box.Path("1-2.zip")), 64u << 10) << "the patch carries no delta";
    StartServer();
  }

  void Publish(std::vector<std::string> args) {
    args.insert(args.end(), {"--key", m_box.secret_key_file(), "--publish", m_box.Path("content")});
    RunResult published = m_box.RunTool("mkpatch", args);
    ASSERT_EQ(published.exit_code, 0) << published.err;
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
  void ExpectCurrentAndWhole() {
    EXPECT_TRUE(Installed("data/big.bin") == m_big2);
    EXPECT_EQ(Installed("README.TXT"), "Tumbly, the second version of the readme\n");
    EXPECT_FALSE(fs::exists(m_box.install() + "/Readme.txt"));
    EXPECT_FALSE(fs::exists(m_box.install() + "/_delta"));
    EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), "0x00000002 (2)");
    RunResult verified = m_box.RunUpdater({"--verify"});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  }

  Sandbox m_box;
  std::unique_ptr<Server> m_server;
  std::string m_big1;
  std::string m_big2;
};

TEST_F(DeltaTest, AnInstallationAsPublishedTakesTheDeltas) {
  RunResult updated = m_box.RunUpdater({}, std::chrono::seconds(120));
  EXPECT_EQ(updated.exit_code, 0) << updated.out << updated.err;
  EXPECT_EQ((updated.out + updated.err).find(kFullPackageFetched), std::string::npos);
  ExpectCurrentAndWhole();
}

TEST_F(DeltaTest, AFileThePlayerChangedBringsTheFullPackageInTheSameRun) {
  std::string changed = m_big1;
  changed[5] = static_cast<char>(changed[5] ^ 1);
  WriteFile(m_box.install() + "/data/big.bin", changed);
  RunResult updated = m_box.RunUpdater({}, std::chrono::seconds(120));
  EXPECT_EQ(updated.exit_code, 0) << updated.out << updated.err;
  const std::string said = updated.out + updated.err;
  const std::size_t at = said.find(kFullPackageFetched);
  EXPECT_NE(at, std::string::npos) << said;
  EXPECT_EQ(said.find(kFullPackageFetched, at + 1), std::string::npos) << "said once";
  ExpectCurrentAndWhole();
}

}  // namespace
}  // namespace e2e
