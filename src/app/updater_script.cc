#include "app/updater_script.h"

#include <unistd.h>

#include <array>

#include "platform/compiler_warnings.h"

namespace app {

// Between single quotes only the quote itself is special, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'. Empty text gives '', still an argument.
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

// Finds the folder to sync after a rename: /opt/up gives /opt, /up gives / and a bare up gives the
// current folder.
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
  const std::string version = std::to_string(script.new_version);
  std::string text;
  text += "#!/bin/sh\n";
  text += "# Puts the new updater in place once the old one has ended and runs it; puts\n";
  text += "# the old one back when the new one does not confirm.\n";
  text += "old_pid=" + std::to_string(script.old_pid) + "\n";
  text += "old_exe=" + ShellQuote(script.current_exe) + "\n";
  text += "old_dir=" + ShellQuote(FolderOrDot(script.current_exe)) + "\n";
  text += "new_exe=" + ShellQuote(script.new_exe) + "\n";
  text += "script=" + ShellQuote(script.script_path) + "\n";
  text += "marker=" + ShellQuote(script.confirm_file) + "\n";
  text += "version=" + version + "\n";
  text += "previous=\"$old_exe" + std::string(kPreviousSuffix) + "\"\n";
  text += "tmp=\"$old_exe.new\"\n";
  // A process that has ended but is not yet reaped by its parent (a
  // zombie) still answers kill -0; it counts as ended.
  text += "alive() {\n";
  text += "  kill -0 \"$1\" 2>/dev/null || return 1\n";
  text += "  stat=$(cat \"/proc/$1/stat\" 2>/dev/null) || return 0\n";
  text += "  state=${stat##*) }\n";
  text += "  [ \"${state%% *}\" != Z ]\n";
  text += "}\n";
  // The player is never left without an updater: the old one runs again
  // and is told what went wrong.
  text += "run_old() {\n";
  text += "  rm -f -- \"$tmp\" \"$marker\" \"$new_exe\" \"$script\"\n";
  text += "  exec \"$old_exe\"" + args + " --self-update-failed \"$version:$1\"\n";
  text += "}\n";
  text += "put_back() {\n";
  text += "  mv -f -- \"$previous\" \"$old_exe\" && sync -- \"$old_dir\" 2>/dev/null\n";
  text += "  run_old \"$1\"\n";
  text += "}\n";
  text += "n=0\n";
  text += "while alive \"$old_pid\"; do\n";
  text += "  n=$((n + 1))\n";
  text += "  if [ \"$n\" -gt " + std::to_string(script.wait_steps) + " ]; then run_old wait; fi\n";
  text += "  sleep 0.1\n";
  text += "done\n";
  text += "rm -f -- \"$marker\" \"$previous\"\n";
  // The old executable stays reachable as NAME.previous (a second name of
  // the same file where the file system allows, else a copy), and the new
  // one is written beside and renamed over, so a crash leaves an updater
  // at the old path whatever the moment.
  text += "if ! { ln -- \"$old_exe\" \"$previous\" 2>/dev/null ||\n";
  text += "       { cp -p -- \"$old_exe\" \"$previous\" && sync -- \"$previous\"; }; }; then\n";
  text += "  rm -f -- \"$previous\"\n";
  text += "  run_old copy\n";
  text += "fi\n";
  text += "if ! { cp -f -- \"$new_exe\" \"$tmp\" && chmod +x -- \"$tmp\" && sync -- \"$tmp\" &&\n";
  text += "       mv -f -- \"$tmp\" \"$old_exe\"; }; then\n";
  text += "  rm -f -- \"$previous\"\n";
  text += "  run_old copy\n";
  text += "fi\n";
  text += "sync -- \"$old_dir\" 2>/dev/null\n";
  text += "\"$old_exe\"" + args + " --confirm-update \"$version:$marker\" &\n";
  text += "new_pid=$!\n";
  text += "n=0\n";
  text += "while [ ! -e \"$marker\" ]; do\n";
  text += "  if ! alive \"$new_pid\"; then\n";
  text += "    wait \"$new_pid\"\n";
  text += "    code=$?\n";
  text += "    [ -e \"$marker\" ] && break\n";
  text += "    if [ \"$code\" -gt 128 ]; then put_back \"signal-$((code - 128))\"; fi\n";
  // The new one found another updater holding the installation: a lost
  // race, not a fault of the version.
  text += "    if [ \"$code\" -eq " + std::to_string(kAlreadyRunningStatus) +
          " ]; then put_back busy; fi\n";
  text += "    put_back \"exit-$code\"\n";
  text += "  fi\n";
  text += "  n=$((n + 1))\n";
  text += "  if [ \"$n\" -gt " + std::to_string(script.confirm_timeout_s * 10) + " ]; then\n";
  text += "    kill -TERM \"$new_pid\" 2>/dev/null\n";
  text += "    sleep 1\n";
  text += "    kill -KILL \"$new_pid\" 2>/dev/null\n";
  text += "    wait \"$new_pid\" 2>/dev/null\n";
  text += "    put_back timeout\n";
  text += "  fi\n";
  text += "  sleep 0.1\n";
  text += "done\n";
  text += "rm -f -- \"$previous\" \"$marker\" \"$new_exe\" \"$script\"\n";
  return text;
}

std::string DescribeFailedAttempt(std::uint32_t version, const std::string& reason) {
  std::string what = "the new updater (version " + std::to_string(version) + ")";
  auto number = [&](std::size_t prefix) { return reason.substr(prefix); };
  if (reason.rfind("exit-", 0) == 0) return what + " ended with status " + number(5);
  if (reason.rfind("signal-", 0) == 0) return what + " crashed (signal " + number(7) + ")";
  if (reason == "timeout") return what + " did not start in time and was stopped";
  if (reason == "wait") return what + " was not put in place: the old updater did not end";
  if (reason == "copy") return what + " could not be put in place";
  if (reason == "busy") return what + " did not run: another updater was running";
  if (reason == "script") return what + " could not be put in place: no script";
  return what + " failed (" + reason + ")";
}

std::string CurrentExecutablePath() {
  std::array<char, 4096> buffer{};
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  // readlink adds no terminator, so the string is built from the returned length.
  if (n <= 0) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace app
