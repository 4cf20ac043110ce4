// packtool: game archives for publishers, modders and support.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "tools/packtool/archive_commands.h"

namespace {

using Args = std::vector<std::string>;

struct Command {
  const char* name;
  const char* help;
  std::vector<const char*> operands;
  std::function<platform::Status(const Args&, packtool::Progress&)> run;
};

const std::vector<Command>& Commands() {
  using namespace packtool;
  static const std::vector<Command> commands = {
      {"list",
       "List the members: decoded size, stored size, path inside the archive",
       {"ARCHIVE"},
       [](const Args& a, Progress&) { return ListArchive(a[0], std::cout); }},
      {"extract",
       "Extract every directory and member into DIR",
       {"ARCHIVE", "DIR"},
       [](const Args& a, Progress& p) { return ExtractArchive(a[0], a[1], p); }},
      {"create",
       "Make ARCHIVE from the tree under DIR (names in lower case, zlib chunks)",
       {"ARCHIVE", "DIR"},
       [](const Args& a, Progress& p) { return CreateArchive(a[0], a[1], p, std::cout); }},
      {"update",
       "Replace member KEY (its path inside the archive) with FILE, or add it to an existing "
       "directory or the top",
       {"ARCHIVE", "KEY", "FILE"},
       [](const Args& a, Progress& p) { return UpdateMember(a[0], a[1], a[2], p, std::cout); }},
      {"verify",
       "Check that every member decodes; exit 1 naming the first that does not",
       {"ARCHIVE"},
       [](const Args& a, Progress& p) { return VerifyArchive(a[0], p, std::cout); }},
  };
  return commands;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"packtool: list, extract, create, update and verify game archives (.PACK)"};
  app.require_subcommand(1, 1);
  std::vector<Args> operands(Commands().size());
  for (std::size_t i = 0; i < Commands().size(); ++i) {
    const Command& command = Commands()[i];
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    operands[i].resize(command.operands.size());
    for (std::size_t k = 0; k < command.operands.size(); ++k) {
      sub->add_option(command.operands[k], operands[i][k])->required();
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "packtool: %s (see packtool --help)\n", e.what());
    return 2;
  }
  for (std::size_t i = 0; i < Commands().size(); ++i) {
    if (!app.got_subcommand(Commands()[i].name)) continue;
    packtool::Progress progress;
    const platform::Status status = Commands()[i].run(operands[i], progress);
    progress.Finish();
    if (!status) {
      std::fprintf(stderr, "packtool: %s\n", status.message().c_str());
      return 1;
    }
  }
  return 0;
}
