// The settings every program shares: one INI file (read with GKeyFile) whose
// keys all have documented defaults, overridable per run with
// `--set section.key=value`. The table in settings.cc is the one list of
// settings; `Settings::Describe` prints it for --help.
//
// Values of kind path may start with "~/" (the home folder). Defaults of
// folders follow the XDG base directories.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform {

// Names of the settings, so a typo is a compile error.
namespace setting {
inline constexpr std::string_view kCodePage = "general.code_page";
inline constexpr std::string_view kRegistryStore = "registry.store";
inline constexpr std::string_view kDataFolder = "folders.data";
inline constexpr std::string_view kCommonAppData = "folders.common_app_data";
inline constexpr std::string_view kProgramFiles = "folders.program_files";
inline constexpr std::string_view kFontsFolder = "folders.fonts";
inline constexpr std::string_view kServerHost = "server.host";
inline constexpr std::string_view kServerPort = "server.port";
inline constexpr std::string_view kHomePage = "web.home_page";
inline constexpr std::string_view kNewsPage = "web.news_page";
inline constexpr std::string_view kGameRunner = "game.runner";
inline constexpr std::string_view kGameDirectX = "game.directx";
inline constexpr std::string_view kPublisherKey = "security.publisher_key";
inline constexpr std::string_view kConnectTimeout = "network.connect_timeout";
inline constexpr std::string_view kIdleTimeout = "network.idle_timeout";
inline constexpr std::string_view kLowSpeedLimit = "network.low_speed_limit";
inline constexpr std::string_view kLowSpeedTime = "network.low_speed_time";
inline constexpr std::string_view kMaxDownloadSize = "network.max_download_size";
inline constexpr std::string_view kMaxArchiveMember = "install.max_archive_member";
inline constexpr std::string_view kConfirmTimeout = "updater.confirm_timeout";
inline constexpr std::string_view kOfflinePlay = "network.offline_play";
inline constexpr std::string_view kMaxRate = "network.max_rate";
inline constexpr std::string_view kRanges = "network.ranges";
inline constexpr std::string_view kMirrors = "network.mirrors";
inline constexpr std::string_view kCaFile = "network.ca_file";
inline constexpr std::string_view kRetryAttempts = "network.retry_attempts";
inline constexpr std::string_view kRetryDelay = "network.retry_delay_ms";
inline constexpr std::string_view kRetryMaxDelay = "network.retry_max_delay_ms";
inline constexpr std::string_view kUpdateChannel = "update.channel";
}  // namespace setting

enum class SettingKind { kText, kPath, kInteger };

struct SettingInfo {
  std::string_view key;  // "section.name"
  SettingKind kind;
  std::string_view default_value;  // before ~ and $XDG expansion
  std::string_view help;
  std::int64_t min = 0;  // integers only
  std::int64_t max = 0;
};

class Settings {
 public:
  // Every setting at its default.
  static Settings Defaults();

  // Defaults, then `file` (when empty: the default file, if it exists), then
  // each "section.key=value" of `overrides`. A bad file, key or value gives a
  // one-line error naming the file, the line and the key.
  static Result<Settings> Load(const std::string& file, const std::vector<std::string>& overrides);

  // The default settings file: $XDG_CONFIG_HOME/tumbly/updater.ini.
  static std::string DefaultFile();

  static std::span<const SettingInfo> All();

  // Text and path values (paths expanded). Unknown keys abort: they are
  // programming errors, caught by the tests.
  const std::string& Get(std::string_view key) const;
  std::int64_t GetInt(std::string_view key) const;

  // Validates and sets one value; `origin` prefixes the error ("--set").
  Status Set(std::string_view key, std::string_view value, std::string_view origin = "--set");

  // Every setting with its current value and help, for --help texts.
  std::string Describe() const;

  // The file the values came from, or empty.
  const std::string& file() const { return m_file; }

 private:
  std::map<std::string, std::string, std::less<>> m_values;
  std::string m_file;
};

// The process's settings: the defaults until a program installs others at
// start-up (before it starts threads).
const Settings& CurrentSettings();
void InstallSettings(Settings settings);

}  // namespace platform
