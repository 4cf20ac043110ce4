// Play offline: with the product server out of reach, a whole installation
// can still be started when network.offline_play is on.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/sandbox.h"

namespace e2e {
namespace {

constexpr const char* kOffline = "Klik op [Game Start] om Tumbly zonder de nieuwste updates";

TEST(OfflinePlayTest, AWholeInstallationStartsWithoutTheServerOnlyWhenAllowed) {
  struct Case {
    const char* setting;
    bool game_there;
    std::uint32_t version;
    bool refused;  // a port nothing listens on, rather than a host out of reach
    bool plays;
  } cases[] = {
      {"true", true, 1, false, true},   {"true", true, 1, true, true},
      {"false", true, 1, false, false}, {"false", true, 1, true, false},
      {"true", false, 1, false, false},  // no TumblyBin.exe
      {"true", true, 0, false, false},   // nothing installed yet
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.RegisterGame(c.version);
    // Neither exchange can connect: a TCP connect to the broadcast address
    // fails at once, without traffic; one to a closed port is refused later.
    box.WriteSettings(UnusedPort(), {"offline_play = " + std::string(c.setting)});
    std::string record = box.Path("game-run.txt");
    if (c.game_there) {
      WriteFile(box.install() + "/TumblyBin.exe", "printf '%s\\n' \"$@\" > '" + record +
                                                      ".tmp'; mv '" + record + ".tmp' '" + record +
                                                      "'\n");
    }
    std::string what = std::string(c.setting) + " " + (c.game_there ? "game" : "no game") +
                       " version " + std::to_string(c.version) + (c.refused ? " refused" : "");
    std::vector<std::string> args = {"--start-game"};
    if (!c.refused) args.insert(args.end(), {"--set", "server.host=255.255.255.255"});
    RunResult run = box.RunUpdater(args);
    EXPECT_EQ(CountOf(run.err, k201), 1) << what << run.err;
    if (c.plays) {
      EXPECT_EQ(run.exit_code, 0) << what << run.err;
      EXPECT_NE(run.out.find(kOffline), std::string::npos) << what << run.out;
      ASSERT_TRUE(
          WaitFor([&] { return std::filesystem::exists(record); }, std::chrono::seconds(10)))
          << what;
      EXPECT_EQ(ReadFile(record), "-fullscreen:1\n-width:800\n-height:600\n-forcevsync:1\n");
    } else {
      EXPECT_EQ(run.exit_code, 1) << what << run.err;
      EXPECT_EQ(run.out.find(kOffline), std::string::npos) << what << run.out;
      EXPECT_FALSE(std::filesystem::exists(record)) << what;
    }
  }
}

}  // namespace
}  // namespace e2e
