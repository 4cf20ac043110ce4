#include "platform/command_line.h"

#include <string_view>

namespace platform {
namespace {

bool NeedsQuotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

void AppendQuoted(std::string& line, std::string_view arg) {
  if (!NeedsQuotes(arg)) {
    line.append(arg);
    return;
  }
  line.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote: there each one
    // is doubled, and the quote itself escaped.
    line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    line.push_back(c);
    backslashes = 0;
  }
  // Before the closing quote, likewise.
  line.append(2 * backslashes, '\\');
  line.push_back('"');
}

}  // namespace

Result<std::string> WindowsCommandLine(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Status::Error("no program given");
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      return Status::Error("an argument of " + argv[0] + " holds a NUL character");
    }
  }
  const std::string& program = argv[0];
  if (program.find('"') != std::string::npos) {
    return Status::Error("a program name holds a quote: " + program);
  }
  std::string line;
  if (NeedsQuotes(program)) {
    line.append("\"").append(program).append("\"");
  } else {
    line = program;
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line.push_back(' ');
    AppendQuoted(line, argv[i]);
  }
  return line;
}

}  // namespace platform
