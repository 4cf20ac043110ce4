// The command-line side of the settings, the same in every program:
// `--config FILE` and repeated `--set section.key=value`.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "platform/settings.h"

namespace platform {

struct SettingsOptions {
  std::string config_file;
  std::vector<std::string> overrides;
};

// Adds --config and --set to `app`, and the list of settings to its footer.
void AddSettingsOptions(CLI::App& app, SettingsOptions& options);

// Loads the settings the options name, installs them as the process's
// settings and selects their code page. The error is one line for stderr.
Status ApplySettingsOptions(const SettingsOptions& options);

}  // namespace platform
