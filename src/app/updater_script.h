// The self-replacement script: a running updater cannot put a new copy of
// itself in place while it runs, so it writes a small POSIX shell script,
// starts it detached and ends. The script waits for the old process to end
// (by its pid), replaces the executable crash-safely (copy beside, chmod +x,
// fsync, rename over), deletes the download and itself, and then runs the
// new updater with the old one's arguments.
//
// Every path and argument goes into the script in single quotes, so no
// character of it (space, quote, $, backtick, ;, newline) can change what
// the script runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace app {

// The script's file name, in the current working folder.
inline constexpr const char* kUpdaterScriptName = "Updater.sh";

// How long the script waits for the old updater to end before it gives up
// (leaving the old updater in place and the download where it is).
inline constexpr int kScriptWaitSteps = 3000;  // of 0.1 s

// The text in single quotes, with each ' written as '\''.
std::string ShellQuote(std::string_view text);

struct UpdaterScript {
  pid_t old_pid = 0;                   // the updater that must end first
  std::string current_exe;             // the running updater's executable
  std::string new_exe;                 // the verified download
  std::string script_path;             // where the script itself lives
  std::vector<std::string> arguments;  // for the new updater (argv[1..])
};

// The whole script text.
std::string UpdaterScriptText(const UpdaterScript& script);

// The running program's own executable (/proc/self/exe), or empty.
std::string CurrentExecutablePath();

}  // namespace app
