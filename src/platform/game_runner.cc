/*
 * Turns a runner setting, an executable path and a parameter string into an argument vector and
 * starts it detached. StartGameDetached splits the parameters, lets GameCommand put the runner's
 * words in front, and passes the result with the executable's folder to StartDetached. A runner
 * that does not parse stops the start before any process is made.
 */
#include "platform/game_runner.h"

#include <glib.h>

#include <memory>

#include "platform/process.h"

namespace platform {
namespace {

bool EndsWithExe(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  // The ASCII version ignores the locale, so ".EXE" matches everywhere.
  for (char& c : tail) c = static_cast<char>(g_ascii_tolower(c));
  return tail == ".exe";
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::vector<std::string>> GameCommand(std::string_view runner, const std::string& exe_path,
                                             const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  std::string runner_text(runner);
  // A runner of only spaces and tabs counts as empty; g_shell_parse_argv would report an error for
  // it.
  if (runner_text.find_first_not_of(" \t") == std::string::npos) {
    if (EndsWithExe(exe_path)) argv.emplace_back("wine");
  } else {
    int count = 0;
    char** words = nullptr;
    GError* error = nullptr;
    if (!g_shell_parse_argv(runner_text.c_str(), &count, &words, &error)) {
      std::string message = error != nullptr ? error->message : "cannot be parsed";
      g_clear_error(&error);
      return Status::Error("game.runner \"" + runner_text + "\": " + message);
    }
    // Frees the word list on every way out, also if emplace_back throws.
    std::unique_ptr<char*, decltype(&g_strfreev)> owned(words, g_strfreev);
    for (int i = 0; i < count; ++i) argv.emplace_back(words[i]);
  }
  argv.push_back(exe_path);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool IsWineCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  // Looks only at the start of the first word's file name: "/usr/bin/wine64" matches, while "env
  // wine" does not.
  return BaseName(argv[0]).rfind("wine", 0) == 0;
}

std::vector<std::string> SplitParameters(std::string_view parameters) {
  std::vector<std::string> words;
  std::size_t at = 0;
  // For " -a  -b" the first round finds start 1 and end 3, the second start 5 and end 7, giving
  // "-a" and "-b". Trailing spaces end the loop at the npos test.
  while (at < parameters.size()) {
    std::size_t start = parameters.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    std::size_t end = parameters.find(' ', start);
    if (end == std::string_view::npos) end = parameters.size();
    words.emplace_back(parameters.substr(start, end - start));
    at = end;
  }
  return words;
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

Status StartGameDetached(const std::string& exe_path, std::string_view parameters,
                         std::string_view runner) {
  auto argv = GameCommand(runner, exe_path, SplitParameters(parameters));
  if (!argv.ok()) return argv.status();
  return StartDetached(SpawnRequest(std::move(argv).value(), FolderOf(exe_path)));
}

}  // namespace platform
