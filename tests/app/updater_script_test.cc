/*
 * Runs the generated updater script with the real /bin/sh and checks what it leaves on disk.
 * ScriptRun prepares a folder with an old and a new "updater", both small shell scripts that
 * record their arguments, and fills the script's settings. A test may still change those settings
 * before Run() writes the script text and executes it. On success the new program has taken the
 * old one's path; on failure the old one is back and has been told the reason. Quoting and the
 * wording of failures are tested apart as plain string functions.
 */
#include "app/updater_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/file_system.h"
#include "support/files.h"
#include "support/run.h"
#include "support/temp_folder.h"

namespace app {
namespace {

using support::ReadFile;
using support::TempFolder;
using support::WriteFile;

TEST(ShellQuoteTest, QuotesEveryCharacterLiterally) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("a b"), "'a b'");
  // Nothing can be escaped within single quotes, so a quote closes the string, is added as \'
  // outside it, and a new string opens.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote("$(x)`y`;z"), "'$(x)`y`;z'");
}

// An "updater" for the script to run: records its arguments, one a line,
// then does `then` (confirm, exit 1, crash, hang).
std::string FakeUpdater(const std::string& record, const std::string& then) {
  // The record is written to a .tmp file and then renamed, so it has its final name only once it
  // is complete. The unquoted .tmp joins the quoted path into one shell word.
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + ShellQuote(record) + ".tmp\nmv " +
         ShellQuote(record) + ".tmp " + ShellQuote(record) + "\n" + then + "\n";
}

// Creates the marker named by the last argument ("VERSION:FILE").
constexpr const char* kConfirm = "for a; do last=$a; done; : > \"${last#*:}\"; sleep 0.2";

struct ScriptRun {
  std::string folder, old_exe, download, script_path, marker, old_ran, new_ran;
  UpdaterScript script;

  ScriptRun(const TempFolder& temp, const std::string& new_then, int timeout_s = 5) {
    folder = temp.File("in st'all $HOME `id`; ;x");
    EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
    old_exe = folder + "/updater";
    download = folder + "/Tumbly Updater.exe";
    script_path = folder + "/Updater.sh";
    marker = download + ".confirmed";
    old_ran = folder + "/old ran";
    new_ran = folder + "/new ran";
    WriteFile(old_exe, FakeUpdater(old_ran, "exit 0"), 0755);
    // The download has no execute permission, so the script must add it before the new updater can
    // run. An empty new_then leaves the download out, which makes the script's copy step fail.
    if (!new_then.empty()) WriteFile(download, FakeUpdater(new_ran, new_then), 0600);
    script.old_pid = 0x7ffffff0;  // no such process: gone already
    script.current_exe = old_exe;
    script.new_exe = download;
    script.script_path = script_path;
    // The last argument would create a file named pwned if a shell ever evaluated it; it has to
    // arrive as literal text.
    script.arguments = {"--config", folder + "/my settings.ini", "$(touch pwned)"};
    script.new_version = 3;
    script.confirm_file = marker;
    script.confirm_timeout_s = timeout_s;
  }
  // Runs the script to its end; its exit status.
  int Run() {
    // The text is generated here and not in the constructor, so that changes a test makes to
    // `script` in between take effect.
    WriteFile(script_path, UpdaterScriptText(script));
    support::RunOptions in_folder;
    in_folder.folder = folder;
    auto run = support::Run({"/bin/sh", script_path}, std::chrono::seconds(30), in_folder);
    EXPECT_NE(run.exit_code, -1) << run.err;
    return run.exit_code;
  }
  // The record expected from an updater: the configured arguments one a line, then `extra`, the
  // lines for what the script appends.
  std::string Arguments(const std::string& extra) const {
    return "--config\n" + folder + "/my settings.ini\n$(touch pwned)\n" + extra;
  }
};

// The script run for real by /bin/sh, with a folder name holding every
// character that could change what an unquoted script runs.
TEST(UpdaterScriptTest, WaitsForTheOldUpdaterThenReplacesAndRunsTheNewOne) {
  TempFolder temp("updater_script");
  ScriptRun run(temp, kConfirm);
  // Read before the run, because the download is gone afterwards.
  std::string new_updater = ReadFile(run.download);

  // The "old updater" is a process that ends a little later.
  support::Child old_process({"sleep", "0.3"});
  ASSERT_EQ(old_process.start_error(), "");
  run.script.old_pid = old_process.pid();

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run.Run(), 0);
  // The child sleeps 300 ms but was started before the clock was read; the 50 ms of slack cover
  // that gap.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  (void)old_process.Wait(std::chrono::seconds(5));

  EXPECT_EQ(ReadFile(run.old_exe), new_updater);
  struct stat st {};
  ASSERT_EQ(::stat(run.old_exe.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  // Version and marker travel as one argument, "3:" and the path; kConfirm cuts it at the first
  // colon to get the path.
  EXPECT_EQ(ReadFile(run.new_ran), run.Arguments("--confirm-update\n3:" + run.marker + "\n"));
  EXPECT_FALSE(platform::Exists(run.old_ran));
  for (const std::string& gone : {run.download, run.script_path, run.old_exe + ".new",
                                  run.old_exe + ".previous", run.marker}) {
    EXPECT_FALSE(platform::Exists(gone)) << gone;
  }
  EXPECT_FALSE(platform::Exists(run.folder + "/pwned"));
  EXPECT_FALSE(platform::Exists(temp.File("pwned")));
}

// Whatever goes wrong, the old updater is in place again afterwards and
// runs with its arguments and the reason; nothing of the attempt stays.
TEST(UpdaterScriptTest, ANewUpdaterThatFailsIsReplacedByThePreviousOne) {
  struct Case {
    std::string new_then;  // empty: no download at all
    bool old_never_ends;
    std::string reason;
    // Whether the new updater got to run at all: not if the copy fails or the old process never
    // ends.
    bool new_ran;
  } cases[] = {
      {"exit 1", false, "exit-1", true},    {"kill -SEGV $$", false, "signal-11", true},
      {"sleep 60", false, "timeout", true}, {"", false, "copy", false},
      {kConfirm, true, "wait", false},
  };
  for (const Case& c : cases) {
    TempFolder temp("updater_script_fail");
    // A confirm timeout of one second keeps the "sleep 60" case far below the 30 seconds that
    // Run() allows.
    ScriptRun run(temp, c.new_then, 1);
    std::string old_updater = ReadFile(run.old_exe);
    std::unique_ptr<support::Child> old_process;
    if (c.old_never_ends) {
      old_process = std::make_unique<support::Child>(std::vector<std::string>{"sleep", "30"});
      ASSERT_EQ(old_process->start_error(), "");
      run.script.old_pid = old_process->pid();
      // Three steps are soon used up while the process sleeps for 30 seconds, so the script gives
      // up with "wait".
      run.script.wait_steps = 3;
    }
    // A failed attempt also ends with status 0; the reason reaches the old updater only through
    // its arguments.
    EXPECT_EQ(run.Run(), 0) << c.reason;
    old_process.reset();  // killed
    ASSERT_TRUE(platform::Exists(run.old_ran)) << c.reason;
    EXPECT_EQ(ReadFile(run.old_ran), run.Arguments("--self-update-failed\n3:" + c.reason + "\n"))
        << c.reason;
    EXPECT_EQ(ReadFile(run.old_exe), old_updater) << c.reason;
    EXPECT_EQ(platform::Exists(run.new_ran), c.new_ran) << c.reason;
    for (const std::string& gone : {run.download, run.script_path, run.old_exe + ".new",
                                    run.old_exe + ".previous", run.marker}) {
      EXPECT_FALSE(platform::Exists(gone)) << c.reason << " " << gone;
    }
  }
}

TEST(UpdaterScriptTest, FailedAttemptsAreDescribedForThePlayer) {
  // The number after the dash is carried into the sentence, so exit-1 becomes "status 1".
  EXPECT_EQ(DescribeFailedAttempt(3, "exit-1"), "the new updater (version 3) ended with status 1");
  EXPECT_EQ(DescribeFailedAttempt(3, "signal-11"),
            "the new updater (version 3) crashed (signal 11)");
  EXPECT_EQ(DescribeFailedAttempt(4, "timeout"),
            "the new updater (version 4) did not start in time and was stopped");
}

}  // namespace
}  // namespace app
