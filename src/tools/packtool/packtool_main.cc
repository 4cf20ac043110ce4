// packtool: game archives for publishers, modders and support.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/settings_cli.h"
#include "platform/subcommands.h"
#include "tools/packtool/archive_commands.h"

namespace {

using packtool::Progress;

// Every subcommand's operands.
struct Operands {
  // One instance serves whichever subcommand is chosen. The options write into it during parsing,
  // and fields that the subcommand has no option for stay empty.
  std::string archive;
  std::string folder;              // extract, create
  // A flat list: even indexes hold member keys, odd indexes the file for the key just before.
  std::vector<std::string> pairs;  // update: MEMBER FILE pairs
  std::string from;                // update: a folder
};

using Command = platform::Subcommand<Operands, platform::Status (*)(const Operands& operands,
                                                                    Progress& progress)>;

// The option keeps a reference to o.archive and fills it in when the command line is parsed, so
// `o` must outlive the parse.
void AddArchive(CLI::App& c, Operands& o) {
  c.add_option("ARCHIVE", o.archive, "the game archive (.PACK)")->required();
}

void AddExtractOperands(CLI::App& c, Operands& o) {
  AddArchive(c, o);
  c.add_option("DIR", o.folder, "the folder to extract into (created when missing)")->required();
}

void AddCreateOperands(CLI::App& c, Operands& o) {
  // Declared here and not through AddArchive, because the help text for a new archive differs.
  c.add_option("ARCHIVE", o.archive,
               "the archive to write (.PACK is added when it has no extension)")
      ->required();
  c.add_option("DIR", o.folder, "the folder whose tree goes in")->required();
}

void AddUpdateOperands(CLI::App& c, Operands& o) {
  AddArchive(c, o);
  // Not marked required, since --from alone is a complete request; the callback below checks the
  // combination.
  c.add_option("MEMBER FILE", o.pairs,
               "pairs: the member's path inside the archive (data/tex/hero.dds) and the file "
               "whose bytes go in");
  c.add_option("--from", o.from,
               "a folder: each file under it replaces or adds the member of its path")
      ->type_name("FOLDER");
  // Runs once this subcommand's words are parsed, when both options have their final values.
  // Throwing here makes a bad combination a command line error, raised before an archive is
  // touched.
  c.callback([&o] {
    // Three words, say two members and one file, give 3 % 2 = 1 and are refused. Zero words pass
    // here and are judged by the next check.
    if (o.pairs.size() % 2 != 0) {
      throw CLI::ValidationError("MEMBER FILE", "each member needs a file");
    }
    if (o.pairs.empty() && o.from.empty()) {
      throw CLI::ValidationError("MEMBER FILE", "give MEMBER FILE pairs or --from FOLDER");
    }
  });
}

platform::Status RunUpdate(const Operands& o, Progress& p) {
  std::vector<packtool::MemberFile> members;
  // Testing i + 1 keeps both reads in range and needs no subtraction, which would wrap for an
  // empty list. Four words give i = 0 and 2; with --from alone the loop does not run and `members`
  // stays empty.
  for (std::size_t i = 0; i + 1 < o.pairs.size(); i += 2) {
    members.push_back({o.pairs[i], o.pairs[i + 1]});
  }
  return packtool::UpdateMembers(o.archive, members, o.from, p, std::cout);
}

// Each row holds the name, the help text, the function that declares operands and the handler. The
// lambdas capture nothing, which lets them convert to the plain function pointer that Command
// stores.
const Command kCommands[] = {
    {"list", "list the members: decoded size, stored size, path inside the archive", AddArchive,
     [](const Operands& o, Progress&) { return packtool::ListArchive(o.archive, std::cout); }},
    {"extract", "extract every directory and member into DIR", AddExtractOperands,
     [](const Operands& o, Progress& p) {
       return packtool::ExtractArchive(o.archive, o.folder, p);
     }},
    {"create", "make ARCHIVE from the tree under DIR (names in lower case, zlib chunks)",
     AddCreateOperands,
     [](const Operands& o, Progress& p) {
       return packtool::CreateArchive(o.archive, o.folder, p, std::cout);
     }},
    {"update",
     "replace members with files, or add them to existing directories or the top, in one "
     "rewrite",
     AddUpdateOperands, RunUpdate},
    {"verify", "check that every member decodes; exit 1 naming the first that does not", AddArchive,
     [](const Operands& o, Progress& p) {
       return packtool::VerifyArchive(o.archive, p, std::cout);
     }},
};

}  // namespace

// An exception that gets here is a fault: it ends the program through
// std::terminate, and the crash reporter writes it up.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  CLI::App app{"Game archives (.PACK): list, extract, create, update, verify.", "packtool"};
  platform::AddProgramOptions(app);
  app.footer(platform::ExitStatusHelp(/*takes_settings=*/false));
  // Must live until the handler has run: AddSubcommands binds the options to it, parsing fills it
  // and the handler reads it.
  Operands operands;
  platform::AddSubcommands(app, kCommands, operands);
  // A value here is the finished exit status, so no handler runs.
  if (auto done = platform::ParseCommandLine(app, argc, argv)) return *done;
  Progress progress;
  const platform::Status status =
      platform::ChosenSubcommand(app, kCommands).handler(operands, progress);
  // Clears the progress line before the error is printed, as both go to stderr and would otherwise
  // share a line.
  progress.Finish();
  if (!status) {
    std::fprintf(stderr, "packtool: %s\n", status.message().c_str());
    return 1;
  }
  return 0;
}
