// The self-replacement script: a running updater cannot put a new copy of
// itself in place while it runs, so it writes a small POSIX shell script,
// starts it detached and ends. The script waits for the old process to end
// (by its pid), keeps the old executable beside as NAME.previous, puts the
// new one in place crash-safely (copy beside, chmod +x, fsync, rename over)
// and runs it with the old one's arguments plus --confirm-update. The new
// updater confirms by creating the marker file once its view is up; then
// NAME.previous, the download and the script go.
//
// A new updater that ends before it confirmed (any exit status, a crash)
// or does not confirm in time (it is then stopped) is replaced by
// NAME.previous again. When the wait for the old process times out, the
// copy fails or the new one is put back, the old updater is started again
// with its arguments plus --self-update-failed VERSION:REASON, so the
// player always has an updater running and is told why.
//
// The script is started with the single-instance lock as its descriptor 3
// and hands it on to both updaters it runs, so no second updater can start
// while the executables change places. A new updater that still finds
// another one running (status kAlreadyRunningStatus) lost a race: it is put
// back with the reason "busy", which counts as no failure of its version.
//
// Every path and argument goes into the script in single quotes, so no
// character of it (space, quote, $, backtick, ;, newline) can change what
// the script runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// The script's file name, in the current working folder.
inline constexpr const char* kUpdaterScriptName = "Updater.sh";

// How long the script waits for the old updater to end before it gives up
// (starting the old updater again).
inline constexpr int kScriptWaitSteps = 3000;  // of 0.1 s

// The exit status of an updater that found another one running.
inline constexpr int kAlreadyRunningStatus = 6;

// The old executable, kept beside until the new one has confirmed.
inline constexpr const char* kPreviousSuffix = ".previous";

// The text in single quotes, with each ' written as '\''.
std::string ShellQuote(std::string_view text);

struct UpdaterScript {
  pid_t old_pid = 0;                   // the updater that must end first
  std::string current_exe;             // the running updater's executable
  std::string new_exe;                 // the verified download
  std::string script_path;             // where the script itself lives
  std::vector<std::string> arguments;  // for both updaters (argv[1..])
  std::uint32_t new_version = 0;       // what the new one brings
  std::string confirm_file;            // the new one creates it to confirm
  int confirm_timeout_s = 30;
  int wait_steps = kScriptWaitSteps;
};

// What the old updater is told after a failed attempt, in English, from
// the reason the script hands it ("exit-N", "signal-N", "timeout", "wait",
// "copy", "busy"; the updater itself adds "script"): "version 3 exited with
// status 1".
std::string DescribeFailedAttempt(std::uint32_t version, const std::string& reason);

// The whole script text.
std::string UpdaterScriptText(const UpdaterScript& script);

// The running program's own executable (/proc/self/exe), or empty.
std::string CurrentExecutablePath();

}  // namespace app
