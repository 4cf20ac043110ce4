#include "update/module_settings.h"

#include <string>

#include "update/receive_pacer.h"
#include "wire/extension.h"

namespace update {
namespace {

ModuleSettings Read(const platform::Settings& settings, std::uint64_t max_rate) {
  namespace setting = platform::setting;
  ModuleSettings values;
  values.network.connect_timeout = settings.GetInt(setting::kConnectTimeout);
  values.network.idle_timeout = settings.GetInt(setting::kIdleTimeout);
  values.network.low_speed_limit = settings.GetInt(setting::kLowSpeedLimit);
  values.network.low_speed_time = settings.GetInt(setting::kLowSpeedTime);
  values.network.max_download_size =
      static_cast<std::uint64_t>(settings.GetInt(setting::kMaxDownloadSize));
  values.network.max_rate = max_rate;
  values.network.ranges = settings.Get(setting::kRanges) == "true";
  values.network.mirrors = settings.Get(setting::kMirrors) == "true";
  values.network.ca_file = settings.Get(setting::kCaFile);
  values.network.retry_attempts = settings.GetInt(setting::kRetryAttempts);
  values.network.retry_delay_ms = settings.GetInt(setting::kRetryDelay);
  values.network.retry_max_delay_ms = settings.GetInt(setting::kRetryMaxDelay);
  values.data_folder = settings.Get(setting::kDataFolder);
  values.fonts_folder = settings.Get(setting::kFontsFolder);
  values.game_runner = settings.Get(setting::kGameRunner);
  values.publisher_key = settings.Get(setting::kPublisherKey);
  values.channel = settings.Get(setting::kUpdateChannel);
  return values;
}

}  // namespace

platform::Result<ModuleSettings> ReadModuleSettings(const platform::Settings& settings) {
  auto rate = ParseByteRate(settings.Get(platform::setting::kMaxRate));
  if (!rate.ok()) {
    return platform::Status::Error(std::string(platform::setting::kMaxRate) + ": " +
                                   rate.message());
  }
  const std::string& channel = settings.Get(platform::setting::kUpdateChannel);
  if (!wire::IsChannelName(channel)) {
    return platform::Status::Error(std::string(platform::setting::kUpdateChannel) + ": \"" +
                                   channel + "\" is not a channel name (1 to 32 of a-z 0-9 - _ .)");
  }
  return Read(settings, *rate);
}

ModuleSettings CurrentModuleSettings() {
  const platform::Settings& settings = platform::CurrentSettings();
  auto values = ReadModuleSettings(settings);
  if (values.ok()) return values.value();
  ModuleSettings fallback = Read(settings, 0);
  if (!wire::IsChannelName(fallback.channel)) fallback.channel = std::string(wire::kLiveChannel);
  return fallback;
}

}  // namespace update
