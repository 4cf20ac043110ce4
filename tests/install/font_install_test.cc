/*
 * Installs fonts from a game folder into a temporary fonts folder and checks the copied file, the
 * registry value and the messages shown. The registry is redirected to a file in the temporary
 * directory before each test body. The failure test shows the order of the steps: copy, register,
 * load, where a failed step ends the work on that font.
 */
#include "install/font_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "install/report_recorder.h"
#include "platform/registry.h"
#include "platform/registry_settings.h"
#include "platform/wide_string.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::Utf8ToUtf16;

constexpr char kSystemFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

class FontInstallTest : public ::testing::Test {
 protected:
  // Without the system font the skip returns before the registry is redirected, and the test body
  // does not run.
  void SetUp() override {
    if (!fs::exists(kSystemFont)) GTEST_SKIP() << "needs " << kSystemFont;
    platform::UseRegistryStore(m_dir.File("registry.db"));
    fs::create_directories(m_dir.path() / "G/main/fonts");
  }
  // GoogleTest calls this after a skip too. It runs before the members are destroyed, so the
  // folder with registry.db still exists.
  void TearDown() override { platform::UseRegistryStore(""); }
  void InstallFont(const std::u16string& path) { install::InstallFont(path, m_dir.File("fonts")); }
  // Puts a real font under the wanted name. Overwriting is needed because a test may ask for the
  // same name twice, and copy_file would otherwise throw.
  std::u16string Source(const std::string& name) {
    std::string path = m_dir.File("G/main/fonts/" + name);
    fs::copy_file(kSystemFont, path, fs::copy_options::overwrite_existing);
    return Utf8ToUtf16(path);
  }
  static std::u16string Registered(std::u16string_view value_name) {
    return RegGetString(kFontsKey, value_name);
  }

  support::TempFolder m_dir{"font_install_test"};
  install_testing::ReportRecorder m_reports;
};

TEST_F(FontInstallTest, CopiedRegisteredUnderItsStemAndLoaded) {
  struct Case {
    std::string file;
    std::u16string value_name;
  };
  // Only the last extension is dropped for the value name, so Sans.Bold.ttf gives Sans.Bold; the
  // value's data keeps the full file name.
  const Case cases[] = {
      {"Title.ttf", u"Title"}, {"Sans.Bold.ttf", u"Sans.Bold"}, {"Plain", u"Plain"}};
  for (const Case& c : cases) {
    InstallFont(Source(c.file));
    EXPECT_TRUE(fs::exists(m_dir.File("fonts/" + c.file))) << c.file;
    EXPECT_EQ(Registered(c.value_name), Utf8ToUtf16(c.file));
  }
  EXPECT_TRUE(m_reports.shown().empty());
}

TEST_F(FontInstallTest, InstalledAgainIsOverwritten) {
  InstallFont(Source("Title.ttf"));
  // Cuts the installed copy to 3 bytes, so equal sizes afterwards prove that it was written again.
  std::ofstream(m_dir.File("fonts/Title.ttf"), std::ios::trunc) << "old";
  InstallFont(Source("Title.ttf"));
  EXPECT_EQ(fs::file_size(m_dir.File("fonts/Title.ttf")), fs::file_size(kSystemFont));
  EXPECT_TRUE(m_reports.shown().empty());
}

TEST_F(FontInstallTest, FailuresAreShownAndStopTheFont) {
  std::string missing = m_dir.File("G/main/fonts/None.ttf");
  InstallFont(Utf8ToUtf16(missing));
  std::string not_a_font = m_dir.File("G/main/fonts/Junk.ttf");
  std::ofstream(not_a_font) << "not a font";
  InstallFont(Utf8ToUtf16(not_a_font));
  // The file is a real font and copies well; its 64-character stem makes the registry step fail.
  const std::string long_name(64, 'n');
  InstallFont(Source(long_name + ".ttf"));
  EXPECT_EQ(m_reports.shown(),
            (std::vector<std::string>{
                "Font Copy Failed [" + missing + "->" + m_dir.File("fonts/None.ttf") + "]",
                "AddFontResource Failed [" + m_dir.File("fonts/Junk.ttf") + "]",
                "Font RegSet Failed [" + long_name + "/" + long_name + ".ttf]"}));
  EXPECT_EQ(Registered(u"None"), u"");
  EXPECT_EQ(Registered(u"Junk"), u"Junk.ttf");  // registered, then refused by fontconfig
}

}  // namespace
