// The command line every program shares: `--version`, `--help` that fits a
// screen, the settings options (`--config FILE`, repeated
// `--set section.key=value`, `--help-settings`), and one way to end on a
// usage error: one line on stderr naming the option or word at fault, with
// a hint to --help, exit status 2.
//
// Every program's exit status follows one rule: 2 for what is wrong on
// the command line or in the settings (an unknown option, a missing
// operand, a bad value), 1 for what fails at run time, a missing or
// unreadable input file (the settings file included) among it.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings.h"

namespace platform {

// The exit status of a usage error: a bad option, a bad setting.
inline constexpr int kExitUsage = 2;
// The exit status of a run-time failure: a missing or unreadable input file.
inline constexpr int kExitFailure = 1;

// The lines of --help that say the rule (programs with more codes add
// theirs); the settings are named only by a program that takes them.
std::string ExitStatusHelp(bool takes_settings);

struct SettingsOptions {
  std::string config_file;
  std::vector<std::string> overrides;
};

// The project's version, "1.0".
std::string ProgramVersion();

// Adds --version (prints "NAME VERSION" on stdout and exits 0) to `app`,
// which must carry the program's name. Every program calls it.
void AddProgramOptions(CLI::App& app);

// Adds --config, --set and --help-settings (the table of settings on
// stdout) to `app`. The footer stays free for the program's own notes.
void AddSettingsOptions(CLI::App& app, SettingsOptions& options);

// Parses the command line. Nothing: go on. Otherwise the program's exit
// status: 0 after --help, --version or --help-settings printed on stdout;
// kExitUsage after one line "NAME: what (see NAME --help)" on stderr.
std::optional<int> ParseCommandLine(CLI::App& app, int argc, const char* const* argv);
// The same for arguments already in a list, the program's path first.
std::optional<int> ParseCommandLine(CLI::App& app, const std::vector<std::string>& args);

// Loads the settings the options name, installs them as the process's
// settings and selects their code page. The error is one line for stderr,
// naming the file and the reason; the caller exits with
// SettingsExitStatus of it.
Status ApplySettingsOptions(const SettingsOptions& options);
// kExitFailure when the settings file could not be read, kExitUsage when
// what it or --set says is wrong.
int SettingsExitStatus(const Status& status);

// Checks, after parsing, an input the command line names: nothing when
// `path` is a folder (`folder`) or a readable file; otherwise one line
// "NAME: OPTION PATH: why" on stderr and kExitFailure.
std::optional<int> CheckInput(const CLI::App& app, const std::string& option,
                              const std::string& path, bool folder);

// Rewrites the old spelling `OLD VALUE` (or `OLD=VALUE`) of a renamed
// value option into `NEW VALUE`, so that OLD alone can mean --version.
// A following argument that starts with "-" is not taken as a value.
std::vector<std::string> RenameValueOption(int argc, const char* const* argv,
                                           std::string_view old_name, std::string_view new_name);

}  // namespace platform
