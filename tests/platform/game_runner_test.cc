/*
 * Checks how the command line of a game is put together and that a started game receives it
 * unchanged. The GameCommandTest cases only compare strings and word lists. StartGameTest starts a
 * real process with /bin/sh as the runner, so the "exe" is a shell script that records its
 * arguments and its folder in a file.
 */
#include "platform/game_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/file_system.h"
#include "support/temp_folder.h"

namespace platform {
namespace {

using Words = std::vector<std::string>;

TEST(GameCommandTest, RunnerWordsComeFirstAndWineIsTheDefaultForExe) {
  // With an empty or blank runner the ending of exe decides: .exe in either letter case gets wine
  // in front, other names run directly. A given runner takes the place of wine, and quotes keep 'A
  // B=1' one word.
  struct Case {
    std::string runner, exe;
    Words expected;
  } cases[] = {
      {"", "/g/TumblyBin.exe", {"wine", "/g/TumblyBin.exe", "-x"}},
      {"", "/g/TUMBLYBIN.EXE", {"wine", "/g/TUMBLYBIN.EXE", "-x"}},
      {"  ", "/g/game", {"/g/game", "-x"}},
      {"/bin/sh", "/g/TumblyBin.exe", {"/bin/sh", "/g/TumblyBin.exe", "-x"}},
      {"env 'A B=1' wine", "/g/a.exe", {"env", "A B=1", "wine", "/g/a.exe", "-x"}},
  };
  for (const Case& c : cases) {
    auto argv = GameCommand(c.runner, c.exe, {"-x"});
    ASSERT_TRUE(argv.ok()) << c.runner;
    EXPECT_EQ(*argv, c.expected) << c.runner;
  }
  EXPECT_FALSE(GameCommand("wine 'unclosed", "/g/a.exe", {}).ok());
}

TEST(GameCommandTest, WineIsRecognisedByTheProgramName) {
  EXPECT_TRUE(IsWineCommand({"wine", "a.exe"}));
  // Only the last path component of the first word counts: wine64 matches, while sh below a folder
  // called winery does not.
  EXPECT_TRUE(IsWineCommand({"/opt/wine-stable/bin/wine64", "a.exe"}));
  EXPECT_FALSE(IsWineCommand({"/bin/sh", "a.exe"}));
  EXPECT_FALSE(IsWineCommand({"/usr/winery/sh"}));
  EXPECT_FALSE(IsWineCommand({}));
}

TEST(GameCommandTest, ParametersSplitAtSpacesAndFolderKeepsItsSeparator) {
  EXPECT_EQ(SplitParameters("-fullscreen:1 -width:800 -height:600 -forcevsync:1"),
            (Words{"-fullscreen:1", "-width:800", "-height:600", "-forcevsync:1"}));
  EXPECT_EQ(SplitParameters("  a   b "), (Words{"a", "b"}));
  EXPECT_EQ(SplitParameters(""), Words{});
  EXPECT_EQ(FolderOf("/games/TumblyNL/TumblyBin.exe"), "/games/TumblyNL/");
  EXPECT_EQ(FolderOf("/games/TumblyNL//TumblyBin.exe"), "/games/TumblyNL//");
  EXPECT_EQ(FolderOf("TumblyBin.exe"), "");
}

TEST(StartGameTest, StartsTheGameInItsFolderWithEachParameterAsAnArgument) {
  support::TempFolder temp("start_game");
  std::string folder = temp.File("Tum bly");
  ASSERT_TRUE(CreateFolders(folder).ok());
  std::string out = temp.File("out");
  std::string exe = folder + "/TumblyBin.exe";
  // The script writes to out.tmp and renames it when done, so the loop below never sees a
  // half-written out.
  std::ofstream(exe) << "printf '%s\\n' \"$@\" \"$PWD\" > '" << out << ".tmp'; mv '" << out
                     << ".tmp' '" << out << "'\n";
  ASSERT_TRUE(StartGameDetached(exe, "-a:1 -b:$(id)", "/bin/sh").ok());
  // Waits at most 500 * 10 ms = 5 s; if the file never comes, the text stays empty and the
  // comparison fails.
  for (int i = 0; i < 500 && !Exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // $(id) arrives as plain text, which shows that no shell expanded the parameters, and the folder
  // keeps its space.
  EXPECT_EQ(text.str(), "-a:1\n-b:$(id)\n" + folder + "\n");
}

}  // namespace
}  // namespace platform
