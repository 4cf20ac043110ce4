// The download speed cap against the real server: a cap below the
// low-speed limit must not let the watchdog end the download.
#include <gtest/gtest.h>

#include <random>

#include "support/sandbox.h"
#include "wire/signature.h"

namespace e2e {
namespace {

TEST(SpeedCapTest, ACapBelowTheLowSpeedLimitTurnsThatRuleOffAndSaysSo) {
  Sandbox box;
  box.RegisterGame(1);
  std::string patch(768 << 10, '\0');
  std::mt19937 random(7);
  for (char& c : patch) c = static_cast<char>(random());
  WriteFile(box.Path("patch.bin"), patch);
  box.AddSignedFile(box.Path("patch.bin"), "main/full-2.zip", "main", 2);
  box.WriteManifest("[product TumblyNL/main]\nversion=2\npatch.0=main/full-2.zip\n");
  auto server = Server::Start(box.Path("content"), box.Path("server"));
  ASSERT_TRUE(server != nullptr);
  box.WriteSettings(server->port(),
                    {"low_speed_limit = 1048576", "low_speed_time = 1", "max_rate = 256K"});
  RunResult run = box.RunUpdater();
  EXPECT_NE(run.err.find("updater: network.max_rate (262144 bytes/s) is below "
                         "network.low_speed_limit (1048576): downloads are not ended for being "
                         "slow\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("too slow"), std::string::npos) << run.err;
  server->Stop();
  // The whole patch arrived (it is no ZIP archive, so it then fails to
  // install; that is not what is measured here).
  std::string log = server->AccessLog();
  const std::string size = std::to_string(patch.size() + wire::kSignatureBlockSize);
  EXPECT_NE(log.find("product hello, TumblyNL/main 1->2 range 0+" + size + "/" + size + " bytes="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("result=ok"), std::string::npos) << log;

  RunResult bad = box.RunUpdater({"--set", "network.max_rate=2MB"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("network.max_rate: \"2MB\" is not a rate in bytes per second"),
            std::string::npos)
      << bad.err;
}

}  // namespace
}  // namespace e2e
