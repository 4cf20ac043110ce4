// A change of update channel with the real updater and update-server: to
// a channel that is ahead and back to one that is behind, each ending
// with a whole installation of that channel's version.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/sandbox.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The live game is version 1; the beta channel has version 2, with a
    // changed file and a new one.
    const std::map<std::string, std::map<std::string, std::string>> trees = {
        {"v1", {{"readme.txt", "Tumbly 1\n"}, {"data/world.bin", std::string(20000, 'w')}}},
        {"v2",
         {{"readme.txt", "Tumbly 2 beta\n"},
          {"data/world.bin", std::string(20000, 'W')},
          {"data/new.bin", "only in 2\n"}}},
    };
    for (const auto& [tree, files] : trees) {
      for (const auto& [name, bytes] : files) WriteFile(m_box.Path(tree + "/" + name), bytes);
    }
    fs::create_directories(m_box.Path("content/main"));
    for (const char* version : {"1", "2"}) {
      RunResult made = m_box.RunTool(
          "mkpatch", {"--new", m_box.Path(std::string("v") + version), "--patch-version", version,
                      "--key", m_box.secret_key_file(), "--out",
                      m_box.Path(std::string("content/main/full-") + version + ".zip")});
      ASSERT_EQ(made.exit_code, 0) << made.err;
    }
    m_box.WriteManifest(
        "[product TumblyNL/main]\nversion=1\npatch.0=main/full-1.zip\n"
        "[channel beta product TumblyNL/main]\nversion=2\npatch.0=main/full-2.zip\n");
    m_box.RegisterGame(std::nullopt);
    m_server = Server::Start(m_box.Path("content"), m_box.Path("server"));
    ASSERT_TRUE(m_server != nullptr);
  }

  // One run on `channel`, then --verify: the version installed.
  void RunOn(const std::string& channel, std::uint32_t version, const std::string& readme) {
    SCOPED_TRACE(channel);
    m_box.WriteSettings(m_server->port(), {"[update]", "channel = " + channel});
    RunResult run = m_box.RunUpdater();
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), Dword(version));
    EXPECT_EQ(ReadFile(m_box.install() + "/readme.txt"), readme);
    RunResult verify = m_box.RunUpdater({"--verify"});
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("main version " + std::to_string(version) + ": "), std::string::npos)
        << verify.out;
    EXPECT_NE(verify.out.find("0 faults; the installation is whole"), std::string::npos)
        << verify.out;
  }

  Sandbox m_box;
  std::unique_ptr<Server> m_server;
};

TEST_F(ChannelTest, ASwitchToBetaAndBackEndsWholeOnEachChannelsVersion) {
  RunOn("live", 1, "Tumbly 1\n");
  const std::string id = m_box.RegGet(kRunParam, "INSTALLATION_ID");
  EXPECT_FALSE(id.empty());
  RunOn("beta", 2, "Tumbly 2 beta\n");
  EXPECT_NE(m_box.RegGet(kRunParam, "UPDATE_CHANNEL").find("beta"), std::string::npos);
  // Back to the channel that is behind: its full package, version 1.
  RunOn("live", 1, "Tumbly 1\n");
  EXPECT_NE(m_box.RegGet(kRunParam, "UPDATE_CHANNEL").find("live"), std::string::npos);
  // The id is made once.
  EXPECT_EQ(m_box.RegGet(kRunParam, "INSTALLATION_ID"), id);
  // Staying on live: current, nothing fetched again.
  RunOn("live", 1, "Tumbly 1\n");
}

// A server without the extension knows no channels: a beta updater gets
// the live game from it, and nothing counts as a change of channel.
TEST_F(ChannelTest, AServerWithoutTheExtensionServesAGreetingUpdaterTheLiveGame) {
  m_server.reset();
  m_server = std::make_unique<Server>(m_box.Path("content"), m_box.Path("old-server"),
                                      std::vector<std::string>{"--no-ranges"});
  ASSERT_NE(m_server->port(), 0) << m_server->Log();
  RunOn("beta", 1, "Tumbly 1\n");
  EXPECT_EQ(m_box.RegGet(kRunParam, "UPDATE_CHANNEL"), "(missing)");
  EXPECT_NE(m_server->AccessLog().find("result=bad request: command 11"), std::string::npos)
      << m_server->AccessLog();
}

}  // namespace
}  // namespace e2e
