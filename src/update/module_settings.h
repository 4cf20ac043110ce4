// What the update modules take from the program's settings. The module's
// owner reads them once and hands them to the module whole, so that
// nothing below it reads the settings itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/settings.h"
#include "platform/status.h"

namespace update {

// The network client's limits: the settings network.*, with their defaults.
struct NetworkLimits {
  std::int64_t connect_timeout = 15;             // seconds for a connection
  std::int64_t idle_timeout = 30;                // seconds without a byte
  std::int64_t low_speed_limit = 1024;           // bytes per second; 0: no such rule
  std::int64_t low_speed_time = 60;              // seconds a download may stay below it
  std::uint64_t max_download_size = 8589934592;  // bytes one announced file may have
  std::uint64_t max_rate = 0;                    // bytes per second; 0: no cap
  bool ranges = true;  // greet the server, and use ranges when it has them
  // A download cut off is tried again this often, after retry_delay_ms,
  // doubling up to retry_max_delay_ms (milliseconds).
  std::int64_t retry_attempts = 5;
  std::int64_t retry_delay_ms = 1000;
  std::int64_t retry_max_delay_ms = 30000;
  bool mirrors = true;  // with ranges: fetch from the HTTP mirrors the server names
  std::string ca_file;  // HTTPS mirrors' certificate authorities; empty: the system's store

  bool operator==(const NetworkLimits&) const = default;
};

struct ModuleSettings {
  NetworkLimits network;
  std::string data_folder;    // folders.data: where content manifests are kept
  std::string fonts_folder;   // folders.fonts: where the products' fonts go
  std::string game_runner;    // game.runner: what starts the game's executable
  std::string publisher_key;  // security.publisher_key, in hex; empty refuses every download
  // How the free space of the download folder is measured; empty: the file
  // system's. Not a setting: tests give a full disk this way.
  std::function<platform::Result<std::uint64_t>(const std::string& folder)> free_space;
  std::string channel = "live";  // update.channel
};

// The values of `settings`; a network.max_rate that is not a rate, or an
// update.channel that is no channel name, is the error ("network.max_rate: ...").
platform::Result<ModuleSettings> ReadModuleSettings(const platform::Settings& settings);

// The same from the process's settings, for a module whose owner does not
// hand it its own; there a max_rate that is not a rate means no cap.
ModuleSettings CurrentModuleSettings();

}  // namespace update
