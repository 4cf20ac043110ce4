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

// One subcommand as main sees it. The order of `operands` is a contract with `run`: the text given
// for operands[k] arrives as a[k], so reordering the list means changing the indexes in the lambda
// beside it. Each operand listed here is required; optional or repeated ones need their own path,
// as update has.
struct Command {
  const char* name;
  const char* help;
  std::vector<Operand> operands;
  std::function<platform::Status(const Args&, packtool::Progress&)> run;
};

// update's operands after ARCHIVE: MEMBER FILE pairs, and a folder.
struct UpdateOperands {
  std::vector<std::string> pairs;
  std::string from;
};
// Global because the parser writes into it while RunUpdate, whose signature carries just the fixed
// operands, reads it later.
UpdateOperands g_update;

platform::Status RunUpdate(const Args& a, packtool::Progress& p) {
  std::vector<packtool::MemberFile> members;
  // Pairs lie flat, member first: {"a.dds", "x.dds", "b.dds", "y.dds"} gives a.dds from x.dds and
  // b.dds from y.dds. Testing i + 1 keeps the second index in range.
  for (std::size_t i = 0; i + 1 < g_update.pairs.size(); i += 2) {
    members.push_back({g_update.pairs[i], g_update.pairs[i + 1]});
  }
  return packtool::UpdateMembers(a[0], members, g_update.from, p, std::cout);
}

// Must be called after ARCHIVE has been added to `sub`: positionals are filled in the order they
// were added, and the open-ended pair list would otherwise take the archive's name.
void AddUpdateOperands(CLI::App* sub) {
  sub->add_option("MEMBER FILE", g_update.pairs,
                  "pairs: the member's path inside the archive (data/tex/hero.dds) and the file "
                  "whose bytes go in");
  sub->add_option("--from", g_update.from,
                  "a folder: each file under it replaces or adds the member of its path")
      ->type_name("FOLDER");
  // Runs as part of parsing, so a bad combination is a usage error raised before any archive work.
  // Three names fail as an odd count; no names pass only when --from is given.
  sub->callback([] {
    if (g_update.pairs.size() % 2 != 0) {
      throw CLI::ValidationError("MEMBER FILE", "each member needs a file");
    }
    if (g_update.pairs.empty() && g_update.from.empty()) {
      throw CLI::ValidationError("MEMBER FILE", "give MEMBER FILE pairs or --from FOLDER");
    }
  });
}

const std::vector<Command>& Commands() {
  using namespace packtool;
  // Static, so the table is built once and the references main takes into it stay valid.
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
       "replace members with files, or add them to existing directories or the top, in one "
       "rewrite",
       {kArchive},
       RunUpdate},
      {"verify",
       "check that every member decodes; exit 1 naming the first that does not",
       {kArchive},
       [](const Args& a, Progress& p) { return VerifyArchive(a[0], p, std::cout); }},
  };
  return commands;
}

}  // namespace

// An exception that gets here is a fault: it ends the program through
// std::terminate, and the crash reporter writes it up.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  CLI::App app{"Game archives (.PACK): list, extract, create, update, verify.", "packtool"};
  // Exactly one subcommand, so the run loop below executes a single command.
  app.require_subcommand(1, 1);
  platform::AddProgramOptions(app);
  // Sized up front: the parser keeps references to the strings inside, and growing either the
  // outer or an inner vector after add_option would leave those dangling.
  std::vector<Args> operands(Commands().size());
  for (std::size_t i = 0; i < Commands().size(); ++i) {
    const Command& command = Commands()[i];
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    operands[i].resize(command.operands.size());
    for (std::size_t k = 0; k < command.operands.size(); ++k) {
      sub->add_option(command.operands[k].name, operands[i][k], command.operands[k].help)
          ->required();
    }
    if (std::string(command.name) == "update") AddUpdateOperands(sub);
  }
  // A value here means the program ends now with that exit code; the operands are filled only past
  // this point.
  if (auto done = platform::ParseCommandLine(app, argc, argv)) return *done;
  for (std::size_t i = 0; i < Commands().size(); ++i) {
    if (!app.got_subcommand(Commands()[i].name)) continue;
    packtool::Progress progress;
    const platform::Status status = Commands()[i].run(operands[i], progress);
    // Clears the progress line first, so an error message doesn't land on its remains.
    progress.Finish();
    if (!status) {
      std::fprintf(stderr, "packtool: %s\n", status.message().c_str());
      return 1;
    }
  }
  return 0;
}
