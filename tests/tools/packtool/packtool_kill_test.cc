// packtool update killed (SIGKILL) while it writes the new archive beside
// the old one, several times, then run to its end: nothing of the killed
// runs is left beside the archive, and the archive is whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run.h"
#include "support/temp_folder.h"
#include "support/temp_watch.h"

namespace {

namespace fs = std::filesystem;

const std::string kPacktool = UPDATER_BINARY_DIR "/bin/packtool";

std::string Noise(std::size_t size) {
  std::mt19937_64 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST(PacktoolKillTest, KilledRewritesLeaveNothingOnceOneEnds) {
  support::TempFolder dir("packtool_kill");
  const fs::path& t = dir.path();
  // Incompressible, so the rewrite takes long enough to be caught in it.
  const std::string big = Noise(48u << 20);
  support::WriteFile(t / "src/data/big.bin", big);
  support::WriteFile(t / "src/readme.txt", "old");
  support::WriteFile(t / "new.txt", "new");
  const std::string archive = (t / "game.pack").string();
  support::RunResult made = support::Run({kPacktool, "create", archive, (t / "src").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Another archive's temporary file in the folder: its writer still runs.
  support::WriteFile(t / (".other.pack.tmp." + std::to_string(::getppid()) + ".0123456789abcdef"),
                     "being written");

  const std::vector<std::string> update = {kPacktool, "update", archive, "readme.txt",
                                           (t / "new.txt").string()};
  int killed = 0;
  for (int run = 0; run < 3; ++run) {
    support::RunOptions options;
    options.log = (t / "log").string();
    support::Child child(update, options);
    ASSERT_EQ(child.start_error(), "");
    if (!support::KillWhileWritingTemp(child, {t}, 1u << 20, std::chrono::seconds(60))) continue;
    ++killed;
    // Each run starts by removing what the one before left.
    EXPECT_EQ(support::TempFilesBelow(t).size(), 2u) << "run " << run;
  }
  ASSERT_GT(killed, 0) << "no run was killed while it wrote";

  support::RunResult last = support::Run(update, std::chrono::seconds(120));
  ASSERT_EQ(last.exit_code, 0) << last.err;
  EXPECT_EQ(support::TempFilesBelow(t),
            std::vector<std::string>{".other.pack.tmp." + std::to_string(::getppid()) +
                                     ".0123456789abcdef"});
  support::RunResult verified = support::Run({kPacktool, "verify", archive});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  support::RunResult extracted =
      support::Run({kPacktool, "extract", archive, (t / "out").string()});
  ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
  EXPECT_EQ(support::ReadFile(t / "out/readme.txt"), "new");
  EXPECT_TRUE(support::ReadFile(t / "out/data/big.bin") == big);
}

}  // namespace
