#include "app/updater_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/temp_folder.h"

namespace app {
namespace {

using platform::testing::TempFolder;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

TEST(ShellQuoteTest, QuotesEveryCharacterLiterally) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("a b"), "'a b'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote("$(x)`y`;z"), "'$(x)`y`;z'");
}

// The script run for real by /bin/sh, with a folder name holding every
// character that could change what an unquoted script runs.
TEST(UpdaterScriptTest, WaitsForTheOldUpdaterThenReplacesAndRunsTheNewOne) {
  TempFolder temp("updater_script");
  std::string folder = temp.File("in st'all $HOME `id`; ;x");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::string marker = folder + "/ran with";
  std::string old_exe = folder + "/updater";
  std::string download = folder + "/Tumbly Updater.exe";
  std::string script_path = folder + "/Updater.sh";
  WriteFile(old_exe, "old updater", 0755);
  std::string new_updater = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + ShellQuote(marker) + "\n";
  WriteFile(download, new_updater, 0600);

  // The "old updater" is a process that ends a little later.
  auto old_process = platform::SpawnDetached(platform::SpawnRequest({"sleep", "0.3"}));
  ASSERT_TRUE(old_process.ok()) << old_process.message();

  UpdaterScript script;
  script.old_pid = old_process->pid();
  script.current_exe = old_exe;
  script.new_exe = download;
  script.script_path = script_path;
  script.arguments = {"--config", folder + "/my settings.ini", "$(touch pwned)"};
  WriteFile(script_path, UpdaterScriptText(script));

  auto started = std::chrono::steady_clock::now();
  auto run = platform::SpawnDetached(platform::SpawnRequest({"/bin/sh", script_path}, folder));
  ASSERT_TRUE(run.ok()) << run.message();
  // The script must still be waiting while the old process lives.
  EXPECT_EQ(ReadFile(old_exe), "old updater");
  auto code = run->Wait(std::chrono::seconds(20));
  ASSERT_TRUE(code.ok()) << code.message();
  EXPECT_EQ(*code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  (void)old_process->Wait(std::chrono::seconds(5));

  EXPECT_EQ(ReadFile(old_exe), new_updater);
  struct stat st {};
  ASSERT_EQ(::stat(old_exe.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  EXPECT_EQ(ReadFile(marker), "--config\n" + folder + "/my settings.ini\n$(touch pwned)\n");
  EXPECT_FALSE(platform::Exists(download));
  EXPECT_FALSE(platform::Exists(script_path));
  EXPECT_FALSE(platform::Exists(old_exe + ".new"));
  EXPECT_FALSE(platform::Exists(folder + "/pwned"));
  EXPECT_FALSE(platform::Exists(temp.File("pwned")));
}

TEST(UpdaterScriptTest, AFailedCopyKeepsTheOldUpdaterAndStartsNothing) {
  TempFolder temp("updater_script_fail");
  std::string old_exe = temp.File("updater");
  WriteFile(old_exe, "old updater", 0755);
  UpdaterScript script;
  script.old_pid = 0x7ffffff0;  // no such process
  script.current_exe = old_exe;
  script.new_exe = temp.File("missing download");
  script.script_path = temp.File("Updater.sh");
  WriteFile(script.script_path, UpdaterScriptText(script));
  auto run = platform::SpawnDetached(platform::SpawnRequest({"/bin/sh", script.script_path}));
  ASSERT_TRUE(run.ok());
  auto code = run->Wait(std::chrono::seconds(20));
  ASSERT_TRUE(code.ok());
  EXPECT_NE(*code, 0);
  EXPECT_EQ(ReadFile(old_exe), "old updater");
  EXPECT_FALSE(platform::Exists(old_exe + ".new"));
}

}  // namespace
}  // namespace app
