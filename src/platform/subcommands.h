// The subcommands of a program as one table, one row per subcommand: its
// name and line in --help, what it adds to the command line, and what runs
// it. CLI11 does the parsing; the program runs the row that was chosen:
//
//   const platform::Subcommand<Arguments> kCommands[] = {
//       {"list", "list the entries", AddListOptions, RunList},
//   };
//   platform::AddSubcommands(app, kCommands, arguments);
//   if (auto done = platform::ParseCommandLine(app, argc, argv)) return *done;
//   return platform::ChosenSubcommand(app, kCommands).handler(arguments);
#pragma once

#include <CLI/CLI.hpp>
#include <cstdlib>

namespace platform {

// Options: where every subcommand's operands and options land. Handler:
// what runs one, given what the program hands it.
template <typename Options, typename Handler = int (*)(const Options& options)>
struct Subcommand {
  const char* name;
  const char* help;
  // Adds the subcommand's operands and options, bound to `options`.
  void (*add_options)(CLI::App& command, Options& options);
  Handler handler;
};

// Adds one subcommand of `app` for each row of `table`, in order, and makes
// the command line name exactly one of them.
template <typename Table, typename Options>
void AddSubcommands(CLI::App& app, const Table& table, Options& options) {
  app.require_subcommand(1);
  for (const auto& row : table) row.add_options(*app.add_subcommand(row.name, row.help), options);
}

// The row whose subcommand the command line named, once ParseCommandLine
// has accepted it (it names exactly one).
template <typename Table>
const auto& ChosenSubcommand(const CLI::App& app, const Table& table) {
  for (const auto& row : table) {
    if (app.got_subcommand(row.name)) return row;
  }
  // AddSubcommands made one required, so the parse could not have passed.
  std::abort();
}

}  // namespace platform
