// The real updater against update servers that fail it: every run ends,
// says why, and installs and records nothing of what was cut off.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/sandbox.h"
#include "support/scripted_server.h"
#include "wire/protocol.h"

namespace e2e {
namespace {

using update::testing::Bytes;
using update::testing::Join;
using update::testing::Pattern;
using update::testing::ScriptedServer;

constexpr int kIdleTimeout = 2;

Bytes MainInfo(std::uint32_t size) {
  wire::ProductInfoAns ans;
  ans.szFileName = u"main";
  ans.dwVersion = 2;
  ans.dwFileSize = size;
  return wire::BuildProductInfo(ans);
}

// The self-update is served by the real server; the product update by a
// scripted one that fails it.
class LostServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_box.WriteManifest("[product TumblyNL/main]\nversion=1\n");
    m_box.RegisterGame(1);
    m_server = Server::Start(m_box.Path("content"), m_box.Path("server"));
    ASSERT_TRUE(m_server != nullptr);
    m_box.RegSet(kRunParam, "UPDATE_SVR_PORT", "dword", std::to_string(m_server->port()));
  }

  // Runs `updater --ui none` against `product`; the run must end well
  // within the idle timeout plus a margin.
  RunResult RunAgainst(ScriptedServer& product) {
    m_box.WriteSettings(product.port());
    product.Start();
    auto start = std::chrono::steady_clock::now();
    // The script is a server of the plain protocol that fails the run: no
    // greeting, no new tries.
    RunResult run = m_box.RunUpdaterWithUi(
        "none",
        {"--set", "network.idle_timeout=" + std::to_string(kIdleTimeout), "--set",
         "network.ranges=false", "--set", "network.retry_attempts=0"},
        std::chrono::seconds(kIdleTimeout + 20));
    m_elapsed = std::chrono::steady_clock::now() - start;
    return run;
  }

  Sandbox m_box;
  std::unique_ptr<Server> m_server;
  std::chrono::steady_clock::duration m_elapsed{};
};

TEST_F(LostServerTest, EveryFailedProductExchangeEndsTheRunWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(ScriptedServer&)> script;
    const char* reason;
  };
  const Case cases[] = {
      {"accepts and closes", [](ScriptedServer& s) { s.Expect(272).Close(); },
       "The update server closed the connection before the exchange was complete"},
      {"closes in the middle of the file",
       [](ScriptedServer& s) {
         s.Expect(272).SendTogether(Join({MainInfo(100000), Pattern(5000)})).Sleep(200).Close();
       },
       "The update server closed the connection after 5,000 of 100,000 bytes of main"},
      {"goes silent", [](ScriptedServer& s) { s.Expect(272).Hold(); },
       "No data from the update server for 2 seconds before the exchange was complete"},
      {"goes silent in the middle of the file",
       [](ScriptedServer& s) {
         s.Expect(272).SendTogether(Join({MainInfo(100000), Pattern(5000)})).Hold();
       },
       "No data from the update server for 2 seconds after 5,000 of 100,000 bytes of main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer product;
    c.script(product);
    RunResult run = RunAgainst(product);
    EXPECT_NE(run.exit_code, 0) << run.err;
    EXPECT_NE(run.exit_code, -1) << "still running";
    EXPECT_LT(m_elapsed, std::chrono::seconds(kIdleTimeout + 10));
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(k201), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find(kComplete), std::string::npos);
    // Nothing of the cut-off file stays, nothing is recorded.
    EXPECT_FALSE(std::filesystem::exists(m_box.Path("appdata/main")));
    EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), "0x00000001 (1)");
  }
}

TEST_F(LostServerTest, ASelfUpdateRefusedLateGoesOnWithTheCurrentUpdater) {
  // Nothing listens on the self-update port: the refusal arrives as the
  // pending connect's outcome. The real server serves the product.
  m_box.RegSet(kRunParam, "UPDATE_SVR_PORT", "dword", std::to_string(UnusedPort()));
  m_box.WriteSettings(m_server->port());
  RunResult run = m_box.RunUpdater();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(kComplete), std::string::npos) << run.out;
  EXPECT_EQ(m_box.RegGet(kVersionList, "Updater"), "0x00000001 (1)");
  m_server->Stop();
  EXPECT_NE(m_server->AccessLog().find(" product "), std::string::npos);
}

TEST_F(LostServerTest, ATruncatedSelfUpdateIsDeletedAndTheRunGoesOn) {
  ScriptedServer self_update;
  self_update.Expect(16)
      .SendTogether(Join({wire::BuildUpdaterNew({2, 100000}), Pattern(5000)}))
      .Sleep(200)
      .Close();
  self_update.Start();
  m_box.RegSet(kRunParam, "UPDATE_SVR_PORT", "dword", std::to_string(self_update.port()));
  m_box.WriteSettings(m_server->port());
  RunResult run = m_box.RunUpdater();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(kComplete), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("The update server closed the connection after 5,000 of 100,000 bytes "
                         "of TumblyUpdater.exe"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(m_box.Path("appdata/TumblyUpdater.exe")));
  EXPECT_FALSE(std::filesystem::exists(m_box.install() + "/Updater.sh"));
  EXPECT_EQ(m_box.RegGet(kVersionList, "Updater"), "0x00000001 (1)");
}

}  // namespace
}  // namespace e2e
