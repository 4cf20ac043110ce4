// The updater's maintenance runs: `--verify` checks an installed product
// against the content manifest the install kept; `--repair` asks the
// server for the product as if nothing were installed (version 0), so it
// answers with its full package, and writes back only what verify finds
// wrong. The version is recorded only when a verify after the repair finds
// the installation whole. Both print one line per fault and a summary.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "update/module_settings.h"

namespace app {

// What the runs take from the settings.
struct MaintenanceSettings {
  update::ModuleSettings modules;  // the kept manifests' folder; the download's module
  std::string download_folder;     // folders.common_app_data: the full package goes there
  std::string server_host;
  std::uint16_t server_port = 0;
};

// Exit status: 0 whole (or repaired whole), 1 not, 2 a bad product name,
// kExitInstallation (4) when no installation is registered.
int RunVerify(const std::string& product, const MaintenanceSettings& settings, std::ostream& out,
              std::ostream& err);
int RunRepair(const std::string& product, const MaintenanceSettings& settings, std::ostream& out,
              std::ostream& err);

}  // namespace app
