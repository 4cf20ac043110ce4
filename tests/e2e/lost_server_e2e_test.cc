// The real updater against update servers that fail it: every run ends,
// says why, and installs and records nothing of what was cut off.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/scripted_server.h"
#include "wire/protocol.h"

namespace e2e {
namespace {

using update::testing::Bytes;
using update::testing::Join;
using update::testing::Pattern;
using update::testing::ScriptedServer;

// In seconds. The expected messages below spell out "2 seconds", so a change here needs the same
// change there.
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
  RunResult RunAgainst(ScriptedServer& product, std::vector<std::string> args = {}) {
    m_box.WriteSettings(product.port());
    product.Start();
    auto start = std::chrono::steady_clock::now();
    // The script is a server of the plain protocol that fails the run: no
    // greeting, no new tries.
    args.insert(args.end(), {"--set", "network.idle_timeout=" + std::to_string(kIdleTimeout),
                             "--set", "network.ranges=false", "--set", "network.retry_attempts=0"});
    RunResult run = m_box.RunUpdaterWithUi("none", args, std::chrono::seconds(kIdleTimeout + 20));
    m_elapsed = std::chrono::steady_clock::now() - start;
    return run;
  }

  Sandbox m_box;
  std::unique_ptr<Server> m_server;
  std::chrono::steady_clock::duration m_elapsed{};
};

// The player reads one Dutch line, the reason in brackets as the client
// words it; the English alone never reaches the screen.
TEST_F(LostServerTest, EveryFailedProductExchangeEndsTheRunWithOneLineAndItsReason) {
  const std::string too_large =
      "Updater: De update van Tumbly is groter dan de instellingen toestaan en is niet "
      "gedownload.";
  struct Case {
    const char* name;
    std::function<void(ScriptedServer&)> script;
    std::vector<std::string> args;
    std::string message;
    const char* reason;
  };
  const Case cases[] = {
      {"accepts and closes",
       [](ScriptedServer& s) { s.Expect(272).Close(); },
       {},
       k201,
       "The update server closed the connection before the exchange was complete"},
      {"closes in the middle of the file",
       [](ScriptedServer& s) {
         s.Expect(272).SendTogether(Join({MainInfo(100000), Pattern(5000)})).Sleep(200).Close();
       },
       {},
       k201,
       "The update server closed the connection after 5,000 of 100,000 bytes of main"},
      {"goes silent",
       [](ScriptedServer& s) { s.Expect(272).Hold(); },
       {},
       k201,
       "No data from the update server for 2 seconds before the exchange was complete"},
      {"goes silent in the middle of the file",
       [](ScriptedServer& s) {
         s.Expect(272).SendTogether(Join({MainInfo(100000), Pattern(5000)})).Hold();
       },
       {},
       k201,
       "No data from the update server for 2 seconds after 5,000 of 100,000 bytes of main"},
      {"announces more than the settings allow",
       [](ScriptedServer& s) { s.Expect(272).Send(MainInfo(100000)).Hold(); },
       {"--set", "network.max_download_size=99999"},
       too_large,
       "Download refused: main announced with 100000 bytes, above the limit of 99999 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer product;
    c.script(product);
    RunResult run = RunAgainst(product, c.args);
    EXPECT_NE(run.exit_code, 0) << run.err;
    EXPECT_NE(run.exit_code, -1) << "still running";
    EXPECT_LT(m_elapsed, std::chrono::seconds(kIdleTimeout + 10));
    EXPECT_EQ(run.err, c.message + " (" + c.reason + ")\n");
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
  // The manifest offers version 1, which is already recorded, so the product part can complete
  // without a download.
  m_box.WriteSettings(m_server->port());
  RunResult run = m_box.RunUpdater();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(kComplete), std::string::npos) << run.out;
  EXPECT_EQ(m_box.RegGet(kVersionList, "Updater"), "0x00000001 (1)");
  // Stopped first, so that the log is read when the server can no longer add to it. The product
  // request in it proves that the run got past the refused self-update.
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
  // Told once, in Dutch; the product update then goes on as usual.
  EXPECT_EQ(CountOf(run.err, "Updater: "), 1) << run.err;
  EXPECT_NE(run.err.find("Updater: De Updater kan niet worden bijgewerkt. (The update server "
                         "closed the connection after 5,000 of 100,000 bytes of "
                         "TumblyUpdater.exe)\n"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(m_box.Path("appdata/TumblyUpdater.exe")));
  EXPECT_FALSE(std::filesystem::exists(m_box.install() + "/Updater.sh"));
  EXPECT_EQ(m_box.RegGet(kVersionList, "Updater"), "0x00000001 (1)");
}

}  // namespace
}  // namespace e2e
