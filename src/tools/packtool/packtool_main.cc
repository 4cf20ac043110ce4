// packtool: game archives for publishers, modders and support.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/settings_cli.h"
#include "tools/packtool/archive_commands.h"

namespace {

using Args = std::vector<std::string>;

struct Operand {
  const char* name;
  const char* help;
};

constexpr Operand kArchive{"ARCHIVE", "the game archive (.PACK)"};

struct Command {
  const char* name;
  const char* help;
  std::vector<Operand> operands;
  std::function<platform::Status(const Args&, packtool::Progress&)> run;
};

const std::vector<Command>& Commands() {
  using namespace packtool;
  static const std::vector<Command> commands = {
      {"list",
       "list the members: decoded size, stored size, path inside the archive",
       {kArchive},
       [](const Args& a, Progress&) { return ListArchive(a[0], std::cout); }},
      {"extract",
       "extract every directory and member into DIR",
       {kArchive, {"DIR", "the folder to extract into (created when missing)"}},
       [](const Args& a, Progress& p) { return ExtractArchive(a[0], a[1], p); }},
      {"create",
       "make ARCHIVE from the tree under DIR (names in lower case, zlib chunks)",
       {{"ARCHIVE", "the archive to write (.PACK is added when it has no extension)"},
        {"DIR", "the folder whose tree goes in"}},
       [](const Args& a, Progress& p) { return CreateArchive(a[0], a[1], p, std::cout); }},
      {"update",
       "replace member KEY with FILE, or add it to an existing directory or the top",
       {kArchive,
        {"KEY", "the member's path inside the archive (data/tex/hero.dds)"},
        {"FILE", "the file whose bytes go in"}},
       [](const Args& a, Progress& p) { return UpdateMember(a[0], a[1], a[2], p, std::cout); }},
      {"verify",
       "check that every member decodes; exit 1 naming the first that does not",
       {kArchive},
       [](const Args& a, Progress& p) { return VerifyArchive(a[0], p, std::cout); }},
  };
  return commands;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Game archives (.PACK): list, extract, create, update, verify.", "packtool"};
  app.require_subcommand(1, 1);
  platform::AddProgramOptions(app);
  std::vector<Args> operands(Commands().size());
  for (std::size_t i = 0; i < Commands().size(); ++i) {
    const Command& command = Commands()[i];
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    operands[i].resize(command.operands.size());
    for (std::size_t k = 0; k < command.operands.size(); ++k) {
      sub->add_option(command.operands[k].name, operands[i][k], command.operands[k].help)
          ->required();
    }
  }
  if (auto done = platform::ParseCommandLine(app, argc, argv)) return *done;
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
