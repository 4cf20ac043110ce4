// filepack: list, extract, add to and remove from the updater's own archives.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "platform/settings_cli.h"
#include "platform/subcommands.h"
#include "tools/filepack/filepack_commands.h"

namespace {

using filepack::Arguments;

// CLI11 hands out positional arguments in the order they were added, so the other option functions
// call this one first to keep ARCHIVE ahead of DIR or NAME. The options hold references into `a`,
// which must therefore outlive parsing.
void ArchiveOnly(CLI::App& c, Arguments& a) {
  c.add_option("ARCHIVE", a.archive, "the archive")->required();
}

void ExtractOptions(CLI::App& c, Arguments& a) {
  ArchiveOnly(c, a);
  c.add_option("DIR", a.folder, "the folder to extract into (created when missing)")->required();
}

void AddOptions(CLI::App& c, Arguments& a) {
  ArchiveOnly(c, a);
  // NAME is required and FILE is not: `add ARCHIVE FOLDER` parses with a.file left empty, and that
  // tells a folder from a single file.
  c.add_option("NAME", a.name,
               "the entry's name inside the archive (\\ or / between folders); alone, a folder "
               "whose files all go in, named by their paths below it")
      ->required();
  c.add_option("FILE", a.file, "the file whose bytes go in");
  c.add_option("--time", a.time,
               "the entry's time as \"YYYY-MM-DD HH:MM:SS\" in local time "
               "(default: the file's modification time)");
}

void RemoveOptions(CLI::App& c, Arguments& a) {
  ArchiveOnly(c, a);
  c.add_option("NAME", a.name, "the entry to mark deleted")->required();
}

// Ties a subcommand's name and help to the function that declares its options and to its handler.
// main passes this same table to AddSubcommands and to ChosenSubcommand, so a new command needs
// one row here.
const platform::Subcommand<Arguments> kCommands[] = {
    {"list", "list the live entries: size, time, name", ArchiveOnly, filepack::List},
    {"extract", "write every live entry into a folder", ExtractOptions, filepack::Extract},
    {"add",
     "add a file (NAME FILE) or a whole folder (FOLDER), replacing entries of the same names; "
     "creates the archive when missing",
     AddOptions, filepack::Add},
    {"remove", "mark an entry deleted", RemoveOptions, filepack::Remove},
};

}  // namespace

// An exception that gets here is a fault: it ends the program through
// std::terminate, and the crash reporter writes it up.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  CLI::App app("The updater's own archives (FilePack): list, extract, add, remove.", "filepack");
  platform::AddProgramOptions(app);
  app.footer(platform::ExitStatusHelp(/*takes_settings=*/true));
  platform::SettingsOptions settings;
  platform::AddSettingsOptions(app, settings);
  Arguments args;
  platform::AddSubcommands(app, kCommands, args);
  // A value here is an exit code and ends the program before any settings are applied.
  if (auto done = platform::ParseCommandLine(app, argc, argv)) return *done;
  // Settings are filled in by parsing, so they can be applied no earlier than this, and the
  // handler must not run before them.
  if (platform::Status status = platform::ApplySettingsOptions(settings); !status) {
    std::fprintf(stderr, "filepack: %s\n", status.message().c_str());
    return platform::SettingsExitStatus(status);
  }
  return platform::ChosenSubcommand(app, kCommands).handler(args);
}
