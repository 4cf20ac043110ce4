/*
 * Checks how the settings text of a client turns into the values its network code uses. Each test
 * builds a Settings object, mostly through With, which lays chosen keys over the defaults, and
 * passes it to ReadModuleSettings, which gives either values or an error naming the key. The last
 * test also takes the route through the installed, process-wide settings, so it has to put the
 * defaults back.
 */
#include "update/module_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/settings.h"

namespace update {
namespace {

// EXPECT is used because an ASSERT cannot stand in a function that returns a value. A key that is
// refused fails the test under its name, and the remaining keys are still set.
platform::Settings With(const std::vector<std::pair<std::string_view, std::string>>& values) {
  platform::Settings settings = platform::Settings::Defaults();
  for (const auto& [key, value] : values) EXPECT_TRUE(settings.Set(key, value).ok()) << key;
  return settings;
}

// A network client built without an owner's values behaves as the
// settings' own defaults say.
TEST(ModuleSettingsTest, TheNetworkDefaultsAreTheSettingsDefaults) {
  auto values = ReadModuleSettings(platform::Settings::Defaults());
  ASSERT_TRUE(values.ok()) << values.message();
  EXPECT_EQ(values->network, NetworkLimits{});
}

TEST(ModuleSettingsTest, EachSettingReachesItsValue) {
  namespace setting = platform::setting;
  auto values = ReadModuleSettings(With({{setting::kConnectTimeout, "5"},
                                         {setting::kIdleTimeout, "6"},
                                         {setting::kLowSpeedLimit, "7"},
                                         {setting::kLowSpeedTime, "8"},
                                         {setting::kMaxDownloadSize, "9"},
                                         {setting::kMaxRate, "256K"},
                                         {setting::kRanges, "false"},
                                         {setting::kRetryAttempts, "2"},
                                         {setting::kRetryDelay, "10"},
                                         {setting::kRetryMaxDelay, "40"},
                                         {setting::kMirrors, "false"},
                                         {setting::kCaFile, "/etc/tumbly/mirrors-ca.pem"}}));
  ASSERT_TRUE(values.ok()) << values.message();
  // The braces fill NetworkLimits by position, so reordering its fields changes what this
  // compares. The numbers differ from each other so that two swapped settings show up; 256K
  // becomes 256 * 1024 = 262144.
  EXPECT_EQ(values->network, (NetworkLimits{5, 6, 7, 8, 9, 262144, false, 2, 10, 40, false,
                                            "/etc/tumbly/mirrors-ca.pem"}));
  EXPECT_EQ(ReadModuleSettings(platform::Settings::Defaults())->channel, "live");
  EXPECT_EQ(ReadModuleSettings(With({{setting::kUpdateChannel, "beta-2"}}))->channel, "beta-2");
}

// A channel name goes to the server and into the registry store: only
// plain names are taken.
TEST(ModuleSettingsTest, AChannelThatIsNoNameIsTheError) {
  // One case for each way to miss the rule: empty, a capital, a space, a slash, and more than 32
  // characters.
  for (const char* bad :
       {"", "Beta", "beta channel", "../live", "x123456789012345678901234567890123"}) {
    EXPECT_EQ(ReadModuleSettings(With({{platform::setting::kUpdateChannel, bad}})).message(),
              std::string("update.channel: \"") + bad +
                  "\" is not a channel name (1 to 32 of a-z 0-9 - _ .)")
        << bad;
  }
}

TEST(ModuleSettingsTest, AMaxRateThatIsNoRateIsTheErrorOrNoCap) {
  const platform::Settings settings =
      With({{platform::setting::kMaxRate, "2MB"}, {platform::setting::kIdleTimeout, "6"}});
  EXPECT_EQ(ReadModuleSettings(settings).message(),
            "network.max_rate: \"2MB\" is not a rate in bytes per second (digits, then K, M or G)");

  // The defaults go back in before the checks, so that a failing one leaves no changed settings to
  // later tests.
  platform::InstallSettings(settings);
  const ModuleSettings current = CurrentModuleSettings();
  platform::InstallSettings(platform::Settings::Defaults());
  // CurrentModuleSettings has no error to return: the unreadable rate becomes 0, which is no cap,
  // and the idle timeout beside it still counts.
  EXPECT_EQ(current.network.max_rate, 0u);
  EXPECT_EQ(current.network.idle_timeout, 6);
}

}  // namespace
}  // namespace update
