#include "app/updater_script.h"

#include <unistd.h>

#include <array>

#include "platform/compiler_warnings.h"

namespace app {

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

namespace {

std::string FolderOrDot(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string UpdaterScriptText(const UpdaterScript& script) {
  std::string args;
  UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
  for (const std::string& arg : script.arguments) args += " " + ShellQuote(arg);
  UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE
  std::string text;
  text += "#!/bin/sh\n";
  text += "# Puts the new updater in place once the old one has ended, then runs it.\n";
  text += "old_pid=" + std::to_string(script.old_pid) + "\n";
  text += "old_exe=" + ShellQuote(script.current_exe) + "\n";
  text += "old_dir=" + ShellQuote(FolderOrDot(script.current_exe)) + "\n";
  text += "new_exe=" + ShellQuote(script.new_exe) + "\n";
  text += "script=" + ShellQuote(script.script_path) + "\n";
  text += "tmp=\"$old_exe.new\"\n";
  // A process that has ended but is not yet reaped by its parent (a
  // zombie) still answers kill -0; it counts as ended.
  text += "alive() {\n";
  text += "  kill -0 \"$old_pid\" 2>/dev/null || return 1\n";
  text += "  stat=$(cat \"/proc/$old_pid/stat\" 2>/dev/null) || return 0\n";
  text += "  state=${stat##*) }\n";
  text += "  [ \"${state%% *}\" != Z ]\n";
  text += "}\n";
  text += "n=0\n";
  text += "while alive; do\n";
  text += "  n=$((n + 1))\n";
  text += "  if [ \"$n\" -gt " + std::to_string(kScriptWaitSteps) + " ]; then exit 1; fi\n";
  text += "  sleep 0.1\n";
  text += "done\n";
  // Written beside and renamed over, so a crash leaves the old or the new
  // updater, never a half-copied one.
  text += "if ! { cp -f -- \"$new_exe\" \"$tmp\" && chmod +x -- \"$tmp\" && sync -- \"$tmp\" &&\n";
  text += "       mv -f -- \"$tmp\" \"$old_exe\"; }; then\n";
  text += "  rm -f -- \"$tmp\"\n";
  text += "  exit 1\n";
  text += "fi\n";
  text += "sync -- \"$old_dir\" 2>/dev/null\n";
  text += "rm -f -- \"$new_exe\"\n";
  text += "rm -f -- \"$script\"\n";
  text += "exec \"$old_exe\"" + args + "\n";
  return text;
}

std::string CurrentExecutablePath() {
  std::array<char, 4096> buffer{};
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace app
