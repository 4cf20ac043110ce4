#include "platform/settings_cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "platform/wide_string.h"

namespace platform {

std::string ProgramVersion() {
  return std::to_string(UPDATER_VERSION_MAJOR) + "." + std::to_string(UPDATER_VERSION_MINOR);
}

std::string ExitStatusHelp(bool takes_settings) {
  return std::string(
             "Exit status: 0 done; 1 failed at run time (a missing or unreadable input file "
             "included); 2 bad command line") +
         (takes_settings ? " or settings." : ".");
}

void AddProgramOptions(CLI::App& app) {
  // Copied into the callback, which runs during the parse, after this function has returned.
  const std::string name = app.get_name();
  app.add_flag_callback(
      "--version",
      [name] {
        std::cout << name << " " << ProgramVersion() << "\n";
        // Stops the parse; ParseCommandLine catches it as a ParseError with exit code 0.
        throw CLI::Success();
      },
      "print the version and exit");
}

void AddSettingsOptions(CLI::App& app, SettingsOptions& options) {
  app.add_option("--config", options.config_file,
                 "settings file (default: " + Settings::DefaultFile() + ", if it exists)")
      ->type_name("FILE");
  // take_all keeps every repeated --set in the order given, which Load relies on to let the last
  // one win.
  app.add_option("--set", options.overrides, "override one setting for this run")
      ->type_name("SECTION.KEY=VALUE")
      ->take_all();
  app.add_flag_callback(
      "--help-settings",
      [] {
        // Prints fresh defaults, so --config and --set on the same command line do not change the
        // list.
        std::cout << "Settings, with their defaults (in the --config file as [section] key = "
                     "value, or --set section.key=value):\n"
                  << Settings::Defaults().Describe();
        throw CLI::Success();
      },
      "list the settings for --config and --set, with their defaults, and exit");
}

namespace {

// The parser checks what is required before it complains of what it could
// not place; the player's mistake is the word that was not understood.
std::string UsageMessage(const CLI::App& app, const CLI::ParseError& error) {
  // What the parser could not place, of `app` and its subcommands.
  for (const std::string& word : app.remaining(true)) {
    if (word == "--") continue;
    if (word.size() > 1 && word[0] == '-')
      return "unknown option " + word.substr(0, word.find('='));
    return "unexpected argument " + word;
  }
  return error.what();
}

}  // namespace

std::optional<int> ParseCommandLine(CLI::App& app, int argc, const char* const* argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help, --help-all, --version and --help-settings end here as
    // successes; exit() prints the help pages on stdout.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << app.get_name() << ": " << UsageMessage(app, e) << " (see " << app.get_name()
              << " --help)\n";
    return kExitUsage;
  }
  return std::nullopt;
}

std::optional<int> ParseCommandLine(CLI::App& app, const std::vector<std::string>& args) {
  std::vector<const char*> pointers;
  pointers.reserve(args.size());
  for (const std::string& arg : args) pointers.push_back(arg.c_str());
  return ParseCommandLine(app, static_cast<int>(pointers.size()), pointers.data());
}

Status ApplySettingsOptions(const SettingsOptions& options) {
  auto loaded = Settings::Load(options.config_file, options.overrides);
  if (!loaded.ok()) return loaded.status();
  // Refers into loaded, so it must not be used after the move below. Installing comes last so that
  // an unknown code page leaves the current settings in place.
  const std::string& code_page = loaded->Get(setting::kCodePage);
  if (!SetAnsiCodePage(code_page)) {
    return Status::Error(std::string(setting::kCodePage) + ": unknown code page \"" + code_page +
                         "\"");
  }
  InstallSettings(std::move(loaded).value());
  return Status::Ok();
}

int SettingsExitStatus(const Status& status) {
  return status.system_error() != 0 ? kExitFailure : kExitUsage;
}

std::optional<int> CheckInput(const CLI::App& app, const std::string& option,
                              const std::string& path, bool folder) {
  std::error_code error;
  const auto type = std::filesystem::status(path, error).type();
  std::string why;
  if (type == std::filesystem::file_type::not_found) {
    why = folder ? "no such folder" : "no such file";
  } else if (error) {
    why = error.message();
  } else if (folder && type != std::filesystem::file_type::directory) {
    why = "not a folder";
  } else if (!folder && type == std::filesystem::file_type::directory) {
    why = "a folder, not a file";
  } else if (::access(path.c_str(), folder ? (R_OK | X_OK) : R_OK) != 0) {
    why = std::strerror(errno);
  } else {
    return std::nullopt;
  }
  std::cerr << app.get_name() << ": " << option << " " << path << ": " << why << "\n";
  return kExitFailure;
}

std::vector<std::string> RenameValueOption(int argc, const char* const* argv,
                                           std::string_view old_name, std::string_view new_name) {
  std::vector<std::string> args(argv, argv + argc);
  const std::string with_value = std::string(old_name) + "=";
  // Starts at 1 to leave the program's path alone. With "--old" renamed to "--new", "--old=5"
  // becomes "--new=5" and "--old 5" becomes "--new 5", but "--old --x" stays; arguments after "--"
  // are not touched.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i].starts_with(with_value)) {
      args[i] = std::string(new_name) + args[i].substr(old_name.size());
    } else if (args[i] == old_name && i + 1 < args.size() && !args[i + 1].starts_with("-")) {
      args[i] = new_name;
      ++i;
    }
  }
  return args;
}

}  // namespace platform
