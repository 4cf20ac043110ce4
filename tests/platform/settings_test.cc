/*
 * Checks how Settings combines built-in defaults, an ini file and section.key=value overrides, and
 * the exact text of its errors. Tests that need a file write it with the fixture's Write and pass
 * the path to Settings::Load. The result carries either the settings or a message, so ok() is
 * checked before values are read.
 */
#include "platform/settings.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // Uses one file name and truncates it, so a second call in the same test replaces the earlier
  // text.
  std::string Write(const std::string& text) {
    auto path = (m_dir / "updater.ini").string();
    std::ofstream(path) << text;
    return path;
  }

  support::TempFolder m_temp{"settings_test"};
  // Declared after m_temp because its initializer reads m_temp.path().
  const std::filesystem::path m_dir = m_temp.path();
};

TEST_F(SettingsTest, EverySettingHasADefault) {
  Settings s = Settings::Defaults();
  // Walks the settings table itself, so a newly added setting is checked for range and help text
  // without a change here.
  for (const auto& info : Settings::All()) {
    if (info.kind == SettingKind::kInteger) {
      EXPECT_GE(s.GetInt(info.key), info.min) << info.key;
      EXPECT_LE(s.GetInt(info.key), info.max) << info.key;
    }
    EXPECT_FALSE(info.help.empty()) << info.key;
  }
  EXPECT_EQ(s.Get(setting::kCodePage), "WINDOWS-1252");
  EXPECT_EQ(s.GetInt(setting::kConnectTimeout), 15);
  EXPECT_EQ(s.GetInt(setting::kIdleTimeout), 30);
  EXPECT_NE(s.Describe().find("server.host"), std::string::npos);
}

TEST_F(SettingsTest, FileThenOverridesWin) {
  std::string path = Write(
      "# comment\n[server]\nhost = files.example\n\n[network]\nidle_timeout=45\n"
      "[folders]\ndata = ~/tumbly-data\n");
  // The override beats the file's server.host, while idle_timeout, given only in the file,
  // replaces its default of 30.
  auto s = Settings::Load(path, {"server.host=cli.example"});
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(s->Get(setting::kServerHost), "cli.example");
  EXPECT_EQ(s->GetInt(setting::kIdleTimeout), 45);
  // A leading ~ becomes the home folder. HOME must be set for this test, since a std::string
  // cannot be built from a null pointer.
  EXPECT_EQ(s->Get(setting::kDataFolder), std::string(std::getenv("HOME")) + "/tumbly-data");
  EXPECT_EQ(s->file(), path);
}

TEST_F(SettingsTest, ErrorsNameFileLineAndKey) {
  struct Case {
    const char* text;
    const char* message;  // after "<file>:"
  } cases[] = {
      {"[network]\n\nidle_timeout = soon\n",
       "3: network.idle_timeout must be a whole number from 1 to 86400, not \"soon\""},
      {"[server]\nhots = x\n", "2: unknown setting \"server.hots\""},
      {"[server\n", "1: bad section line \"[server\""},
      {"[server]\njust words\n", "2: expected \"key = value\", found \"just words\""},
      {"host = x\n", "1: key \"host\" outside a [section]"},
  };
  for (const auto& c : cases) {
    std::string path = Write(c.text);
    auto s = Settings::Load(path, {});
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.message(), path + ":" + c.message);
  }
}

TEST_F(SettingsTest, BadOverridesAndMissingFile) {
  // With an empty path the message comes from the override and starts with "--set" instead of a
  // file name.
  EXPECT_EQ(Settings::Load("", {"nonsense"}).message(),
            "--set: expected section.key=value, found \"nonsense\"");
  EXPECT_EQ(Settings::Load("", {"network.connect_timeout=0"}).message(),
            "--set: network.connect_timeout must be a whole number from 1 to 3600, not \"0\"");
  std::string missing = (m_dir / "none.ini").string();
  EXPECT_EQ(Settings::Load(missing, {}).message(),
            missing + ": cannot read the settings file: No such file or directory");
}

}  // namespace
}  // namespace platform
