// regtool: reads and writes the registry store from the command line.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <string>

#include "as_user.h"
#include "platform/registry.h"
#include "platform/settings_cli.h"
#include "platform/subcommands.h"
#include "regtool_commands.h"

// An exception that gets here is a fault: it ends the program through
// std::terminate, and the crash reporter writes it up.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  CLI::App app(
      "Reads and writes the registry store (keys under HKEY_LOCAL_MACHINE unless they "
      "start with HKEY_CURRENT_USER\\ or HKCU\\).",
      "regtool");
  platform::AddProgramOptions(app);
  app.footer(platform::ExitStatusHelp(/*takes_settings=*/true));
  app.fallthrough();
  std::string store_file;
  auto* store_option =
      app.add_option("--store", store_file,
                     "the registry store file (default: the setting registry.store)")
          ->option_text("FILE");
  std::string user;
  app.add_option("--user", user,
                 "the store of USER, worked on as USER (only root may name another user): "
                 "by default ~USER/.local/share/tumbly/registry.db")
      ->option_text("USER")
      ->excludes(store_option);
  platform::SettingsOptions settings;
  platform::AddSettingsOptions(app, settings);

  regtool::Options options;
  platform::AddSubcommands(app, regtool::Commands(), options);

  if (auto done = platform::ParseCommandLine(app, argc, argv)) return *done;

  if (!user.empty()) {
    if (auto status = regtool::BecomeUser(user); !status.ok()) {
      std::cerr << "regtool: " << status.message() << "\n";
      return platform::kExitUsage;
    }
  }
  if (auto status = platform::ApplySettingsOptions(settings); !status.ok()) {
    std::cerr << "regtool: " << status.message() << "\n";
    return platform::SettingsExitStatus(status);
  }
  if (!store_file.empty()) {
    // A store the user names is used where it is: a typo must not make
    // folders (the store's own default folder is made on first use).
    std::filesystem::path folder = std::filesystem::path(store_file).parent_path();
    if (folder.empty()) folder = ".";
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
      std::cerr << "regtool: --store " << store_file << ": the folder " << folder.string()
                << (error && error != std::errc::no_such_file_or_directory
                        ? " cannot be reached: " + error.message()
                        : std::string(" does not exist"))
                << "\n";
      return platform::kExitFailure;
    }
    platform::UseRegistryStore(store_file);
  }
  auto store = platform::DefaultRegistry();
  if (!store->status().ok()) {
    std::cerr << "regtool: " << store->status().message() << "\n";
    return regtool::kExitError;
  }
  return platform::ChosenSubcommand(app, regtool::Commands()).handler(*store, options);
}
