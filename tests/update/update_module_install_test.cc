/*
 * Runs the installation step of the update module against real files in a temporary folder and
 * checks the files, the recorded versions, the reported progress and the message boxes. Most tests
 * put signed patches into temp with Download, give the module a product list with Prepare and then
 * call Install; the last one gets the answer and the patch over a socket instead. ModuleRecorder
 * answers the module's version questions and keeps its events in order, while BoxRecorder keeps
 * the messages. Between them the tests fix when a patch goes in, when it holds back the others,
 * and what is left on disk afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "client_fixture.h"
#include "filesys/file_pack.h"
#include "module_recorder.h"
#include "platform/registry.h"
#include "platform/registry_settings.h"
#include "platform/settings.h"
#include "platform/wide_string.h"
#include "support/delta_patch.h"
#include "support/patch_fixture.h"
#include "support/scripted_server.h"
#include "support/temp_folder.h"
#include "update/update_module.h"
#include "wire/signature.h"

using filesys::FilePack;
using filesys::FilePackEntryInfo;

namespace update::testing {
namespace {

namespace fs = std::filesystem;
using install_testing::Entries;
using install_testing::ReadFile;
using install_testing::ReadGameArchive;
using install_testing::WriteFile;
using install_testing::WriteGameArchive;
using install_testing::WriteZip;
using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;
using Lines = std::vector<std::string>;

// A real font file, as the tests check that it ends up in the fonts folder and is registered.
// Without it one test is skipped and another fails.
constexpr char kSystemFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// What the player reads when an update did not go in; the English detail
// follows in brackets.
const std::string kNotInstalled =
    "De update van Tumbly kon niet worden geïnstalleerd. Tumbly houdt zijn huidige versie; de "
    "update wordt bij de volgende start opnieuw gedownload.";

// Gives each test its own folder, key pair, registry store and recorders. The module holds
// pointers to m_events and is given one to m_action, so both are declared before m_module and
// outlive it.
class InstallTest : public ::testing::Test {
 protected:
  // The fresh public key goes into the settings as the publisher's, so that patches signed with
  // m_keys are accepted. Settings and registry store are process-wide and have to be in place
  // before a test creates its module.
  void SetUp() override {
    platform::Settings settings = platform::Settings::Defaults();
    ASSERT_TRUE(
        settings.Set(platform::setting::kPublisherKey, wire::PublicKeyToHex(m_keys.public_key))
            .ok());
    ASSERT_TRUE(settings.Set(platform::setting::kFontsFolder, Path("fonts").string()).ok());
    platform::InstallSettings(std::move(settings));
    platform::UseRegistryStore(Path("registry.db").string());
    fs::create_directories(Path("game"));
    fs::create_directories(Path("temp"));
    m_action.dwMode = 1;
    m_action.szTempPath = Wide("temp");
    m_action.szProjectName = u"TumblyNL";
    m_action.szProductName = u"main";
    m_action.szInstallPath = Wide("game");
  }
  // The module goes first, while the settings and the store it was created under are still in
  // place.
  void TearDown() override {
    m_module.reset();
    platform::UseRegistryStore("");
    platform::InstallSettings(platform::Settings::Defaults());
  }

  fs::path Path(const std::string& rel) const { return m_dir.path() / rel; }
  std::u16string Wide(const std::string& rel) const { return Utf8ToUtf16(Path(rel).string()); }

  // A signed patch as the download leaves it in the temporary folder.
  void Download(const std::string& name, const Entries& entries, std::uint32_t version,
                const std::string& signed_name = "") {
    // The zip has to be complete before it is signed. An empty signed_name means the file's own
    // name; a test passes another one to get a patch whose signature is good but names a different
    // product.
    WriteZip(Path("temp/" + name), entries);
    ASSERT_TRUE(wire::SignFile(Path("temp/" + name).string(), m_keys.secret_key,
                               signed_name.empty() ? name : signed_name, version)
                    .ok());
  }
  // The module as the download leaves it: the product list of the first
  // answer, main installed at `installed`.
  void Prepare(std::uint32_t dwVersion, std::uint32_t installed,
               std::vector<wire::SubProductEntry> subs = {}) {
    // Without this the assignment below would build the new module while the old one is still
    // alive, since make_unique runs before the old pointer is released.
    m_module.reset();  // one network client at a time
    m_module = std::make_unique<CUpdateModule>(&m_events);
    // Only main's installed version travels in the action. For sub-products the module asks the
    // event interface, so tests set m_events.versions before they call Install.
    m_action.dwVersion = installed;
    m_module->SetAction(&m_action);
    wire::ProductInfoAns ans;
    ans.szFileName = u"main";
    ans.dwVersion = dwVersion;
    // The entries fill the answer's slots from 0 and nothing checks their number here, so a test
    // must not pass more than SubProducts holds.
    for (std::size_t i = 0; i < subs.size(); ++i) ans.SubProducts[i] = subs[i];
    // Hands the answer straight to the handler, as if the server had sent it, so no connection is
    // needed.
    static_cast<CProductNetworkEvent&>(*m_module).OnProductInfo(ans);
  }

  support::TempFolder m_dir{"install"};
  // The folder is created inside the initializer because members are built before SetUp runs, and
  // it has to exist by then. It also needs m_dir, which is why that is declared above.
  install_testing::WorkingFolder m_cwd{(fs::create_directories(Path("game")), Path("game"))};
  wire::KeyPair m_keys = wire::GenerateKeyPair();
  BoxRecorder m_boxes;
  ModuleRecorder m_events;
  UpdateAction m_action;
  std::unique_ptr<CUpdateModule> m_module;
};

// The delete list line "x,5,old.txt" names a file relative to the game folder and belongs to
// version 5, the one being installed. The list is an entry of the patch like any other and counts
// in the progress, but it is gone after use.
TEST_F(InstallTest, OneEntryIsExtractedItsDeleteListAppliedAndItsVersionRecorded) {
  WriteFile(Path("game/old.txt"), "gone in 5");
  Download("main", {{"a.txt", "A"}, {"_dellist.dat", "x,5,old.txt\r\n"}}, 5);
  Prepare(5, 4);
  m_module->Install();
  // Two entries make steps of 50 in 100. The version is set after the last entry and before the
  // closing event, so a window that reacts to completion finds it recorded.
  EXPECT_EQ(m_events.lines,
            (Lines{"fileproc 6   0/1", "fileproc 1 a.txt 50/100", "fileproc 1 _dellist.dat 100/100",
                   "set main 5", "fileproc 3  1/1"}));
  EXPECT_EQ(ReadFile(Path("game/a.txt")), "A");
  EXPECT_FALSE(fs::exists(Path("game/old.txt")));
  EXPECT_FALSE(fs::exists(Path("game/_dellist.dat")));
  EXPECT_FALSE(fs::exists(Path("temp/main")));
  EXPECT_TRUE(m_boxes.boxes.empty());
}

TEST_F(InstallTest, SubProductGoesIntoItsFolderAndConfigurationDrivesFontsAndPacking) {
  if (!fs::exists(kSystemFont)) GTEST_SKIP() << "needs " << kSystemFont;
  const std::string font = ReadFile(kSystemFont);
  // The entries carry the product folder main, but the paths in ProductConfig.dat are relative to
  // that folder, so fonts\title.ttf is game/main/fonts/title.ttf. The empty item in "sfx,, gfx"
  // has to be skipped rather than taken for the whole folder.
  Download("main",
           {{"main/fonts/title.ttf", font},
            {"main/fonts/body.ttf", font},
            {"main/ui/a.png", "a"},
            {"main/sfx/b.wav", "b"},
            {"main/gfx/c.dds", "c"},
            {"ProductConfig.dat",
             "FontInstall = fonts\\title.ttf, fonts\\body.ttf\r\nPackFile = data.fpk\r\n"
             "PackDir = ui, sfx,, gfx\r\n"}},
           5);
  // The sub-product's own configuration and delete list are not looked at.
  Download("maps",
           {{"town.map", "T"},
            {"ProductConfig.dat", "FontInstall = x.ttf\r\n"},
            {"_dellist.dat", "x,9,town.map\r\n"}},
           3);
  // Version 2 is below the 3 that Prepare announces, so the maps patch counts as newer.
  m_events.versions = {{u"maps", 2}};
  Prepare(5, 4, {{u"maps", 3}});
  m_module->Install();

  // town.map stays although the sub-product's own list names it, and that list lies in the folder
  // as a plain file.
  EXPECT_EQ(ReadFile(Path("game/maps/town.map")), "T");
  EXPECT_TRUE(fs::exists(Path("game/maps/_dellist.dat")));
  EXPECT_EQ(ReadFile(Path("fonts/title.ttf")), font);
  EXPECT_EQ(ReadFile(Path("fonts/body.ttf")), font);
  EXPECT_FALSE(fs::exists(Path("fonts/x.ttf")));
  // The value's name is the file name without its extension, and its data is the file name.
  EXPECT_EQ(RegGetString(kFontsKey, u"title"), u"title.ttf");
  EXPECT_EQ(RegGetString(kFontsKey, u"body"), u"body.ttf");

  FilePack pack;
  ASSERT_TRUE(pack.Open(Wide("game/main/data.fpk").c_str()));
  Lines names;
  for (const FilePackEntryInfo& info : pack.Entries()) names.push_back(Utf16ToUtf8(info.name));
  // The archive lists its members sorted by path, while the progress below follows PackDir's
  // order: ui, sfx, gfx. The count of 3 runs on across the folders.
  EXPECT_EQ(names, (Lines{"gfx/c.dds", "sfx/b.wav", "ui/a.png"}));
  EXPECT_EQ(m_events.Lines("fileproc 2"),
            (Lines{"fileproc 2 a.png 1/3", "fileproc 2 b.wav 2/3", "fileproc 2 c.dds 3/3"}));
  EXPECT_EQ(m_events.Lines("set"), (Lines{"set main 5", "set maps 3"}));
  EXPECT_EQ(m_events.lines.back(), "fileproc 3  1/1");
  EXPECT_TRUE(m_boxes.boxes.empty()) << Utf16ToUtf8(m_boxes.boxes.front());
}

// The installed tree in one case; the patch, its delete list and its
// configuration in another. Every name afterwards exists once, in the case
// it had on disk (new names in the patch's case), with the patch's content.
TEST_F(InstallTest, EveryStepFindsTheInstalledNamesInAnyCase) {
  // Unlike the test above, this one fails rather than skips when the font is not there.
  ASSERT_TRUE(fs::exists(kSystemFont)) << "scripts/setup installs " << kSystemFont;
  const std::string font = ReadFile(kSystemFont);
  const std::string config =
      "FontInstall = fonts\\TITLE.ttf\r\nPackFile = DATA.fpk\r\nPackDir = ui\r\n";
  // One row is one file's way through the update. With both names the file is replaced; with only
  // the installed name the patch does not carry it; with only the patched name it is new. The
  // order counts: "docs/new/More.txt" has to find the folder that "DOCS/New/Extra.TXT" made just
  // before it, and so ends up as Docs/New/More.txt.
  struct Step {
    const char* what;
    const char* installed;  // null: not there before
    const char* patched;    // the name in the patch; null: not in it
    std::string content;
    const char* after;  // null: gone
  } const steps[] = {
      {"replaced", "Docs/ReadMe.txt", "docs/README.TXT", "new", "Docs/ReadMe.txt"},
      {"new in a folder there", nullptr, "DOCS/New/Extra.TXT", "x", "Docs/New/Extra.TXT"},
      {"into the folder just made", nullptr, "docs/new/More.txt", "m", "Docs/New/More.txt"},
      {"new folder", nullptr, "Brand/New.txt", "n", "Brand/New.txt"},
      {"deleted by the list", "old/gone.txt", nullptr, "g", nullptr},
      {"kept beside it", "old/kept.txt", nullptr, "k", "old/kept.txt"},
      {"delete list", nullptr, "_DelList.DAT", "x,9,OLD\\Gone.TXT\r\n", nullptr},
      {"configuration", "ProductConfig.dat", "PRODUCTCONFIG.DAT", config, "ProductConfig.dat"},
      {"font", "Main/Fonts/Title.TTF", "main/FONTS/title.ttf", font, "Main/Fonts/Title.TTF"},
      {"packed folder", "Main/UI/Button.png", nullptr, "b", "Main/UI/Button.png"},
  };
  std::map<std::string, std::string> expected;
  Entries patch;
  for (const Step& step : steps) {
    if (step.installed != nullptr) {
      // A file the patch replaces starts with other bytes, so a replacement that did not happen
      // shows in the content and not just in the name.
      WriteFile(Path("game/" + std::string(step.installed)),
                step.patched != nullptr ? "old" : step.content);
    }
    if (step.patched != nullptr) patch.emplace_back(step.patched, step.content);
    // A short mark stands for the font's bytes, so that a failed comparison does not print the
    // whole font.
    if (step.after != nullptr)
      expected[step.after] = step.content == font ? "<font>" : step.content;
  }
  // Members of a game archive in mixed-case folders go into it.
  WriteGameArchive(Path("game/resource/Maps/Town.PACK"), {"roads"}, {{"roads/r.x", "road"}});
  patch.emplace_back("Resource/MAPS/Town/roads/R.X", "ROAD");
  patch.emplace_back("resource/maps/town/roads/new.x", "new");
  Download("main", patch, 5);
  // A sub-product's folder as the installer spelled it.
  WriteFile(Path("game/Maps/Town.map"), "old");
  Download("maps", {{"TOWN.MAP", "T"}}, 3);
  expected["Maps/Town.map"] = "T";
  m_events.versions = {{u"maps", 2}};
  Prepare(5, 4, {{u"maps", 3}});
  m_module->Install();
  EXPECT_TRUE(m_boxes.boxes.empty()) << Utf16ToUtf8(m_boxes.boxes.front());
  EXPECT_EQ(m_events.Lines("set"), (Lines{"set main 5", "set maps 3"}));

  EXPECT_EQ(ReadGameArchive(Path("game/resource/Maps/Town.PACK")),
            (std::map<std::string, std::string>{{"roads/r.x", "ROAD"}, {"roads/new.x", "new"}}));
  FilePack pack;
  ASSERT_TRUE(pack.Open(Wide("game/Main/DATA.fpk").c_str()));
  ASSERT_EQ(pack.Entries().size(), 1u);
  // Button.png was not in the patch: packing takes what lies in the folder after the update. The
  // configuration says ui, but the member gets the spelling on disk, UI.
  EXPECT_EQ(Utf16ToUtf8(pack.Entries()[0].name), "UI/Button.png");
  // A plain == inside EXPECT_TRUE keeps the font's bytes out of the failure message.
  EXPECT_TRUE(ReadFile(Path("fonts/Title.TTF")) == font);
  EXPECT_EQ(RegGetString(kFontsKey, u"Title"), u"Title.TTF");

  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(Path("game"))) {
    if (!entry.is_regular_file()) continue;
    std::string rel = fs::relative(entry.path(), Path("game")).string();
    // Both archives were checked by their members above and have no row in the table.
    if (rel == "resource/Maps/Town.PACK" || rel == "Main/DATA.fpk") continue;
    std::string content = ReadFile(entry.path());
    files[rel] = content == font ? "<font>" : content;
  }
  // Comparing the whole tree also catches extra files: a docs/README.TXT written beside
  // Docs/ReadMe.txt would be a key that is not expected.
  EXPECT_EQ(files, expected);
}

// Paths start from game/main, so ..\..\secret.ttf would reach the secret.ttf written here. The
// folder ..\outside still lies inside game, which shows that the limit is the product folder and
// not the installation.
TEST_F(InstallTest, ConfigurationPathsLeadingOutOfTheProductFolderAreRefused) {
  WriteFile(Path("secret.ttf"), "not a font of the game");
  fs::create_directories(Path("game/outside"));
  WriteFile(Path("game/outside/keep.txt"), "k");
  Download("main",
           {{"ProductConfig.dat",
             "FontInstall = ..\\..\\secret.ttf, /etc/hostname\r\nPackFile = data.fpk\r\n"
             "PackDir = ..\\outside\r\n"}},
           5);
  Prepare(5, 4);
  m_module->Install();
  EXPECT_FALSE(fs::exists(Path("fonts/secret.ttf")));
  EXPECT_FALSE(fs::exists(Path("fonts/hostname")));
  EXPECT_FALSE(fs::exists(Path("game/main/data.fpk")));
  EXPECT_EQ(ReadFile(Path("game/outside/keep.txt")), "k");
  // Each refused path is told by itself, in the order of the configuration. The patch's files did
  // go in, so version 5 is still recorded.
  ASSERT_EQ(m_boxes.boxes.size(), 3u);
  EXPECT_EQ(m_boxes.boxes[0], u"Path leads outside the product folder [..\\..\\secret.ttf]");
  EXPECT_EQ(m_boxes.boxes[1], u"Path leads outside the product folder [/etc/hostname]");
  EXPECT_EQ(m_boxes.boxes[2], u"Path leads outside the product folder [..\\outside]");
  EXPECT_EQ(m_events.Lines("set"), (Lines{"set main 5"}));
}

TEST_F(InstallTest, WithoutEventInterfaceTheStepsRunAndNoVersionIsStored) {
  Download("main", {{"a.txt", "A"}}, 5);
  // Prepare would pass m_events, so its steps are written out here with a null interface.
  m_module = std::make_unique<CUpdateModule>(nullptr);
  m_action.dwVersion = 4;
  m_module->SetAction(&m_action);
  wire::ProductInfoAns ans;
  ans.dwVersion = 5;
  static_cast<CProductNetworkEvent&>(*m_module).OnProductInfo(ans);
  m_module->Install();
  // The missing interface is told in one box and does not stop the files from going in.
  EXPECT_EQ(ReadFile(Path("game/a.txt")), "A");
  EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{u"pModuleEvent is NULL"});
}

TEST_F(InstallTest, EmptyProductListOnlyOpensAndClosesTheRun) {
  m_module = std::make_unique<CUpdateModule>(&m_events);
  // Install is called with neither an action nor a product list. It still sends its first and last
  // event, so a window waiting for completion is not left hanging.
  m_module->Install();
  EXPECT_EQ(m_events.lines, (Lines{"fileproc 6   0/1", "fileproc 3  1/1"}));
}

// A refused patch holds back only itself: main goes in and gets its version each time. That
// differs from a patch that fails while it is extracted, which keeps the others out as well.
TEST_F(InstallTest, RefusedPatchIsDeletedShownAndKeepsItsVersion) {
  struct Case {
    const char* what;
    std::uint32_t signed_version;
    std::string signed_name;
    std::uint32_t installed;
    const char* reason;
  } const cases[] = {
      {"another product's patch", 3, "sounds", 2, "signed for \"sounds\", expected \"maps\""},
      {"not the announced version", 4, "maps", 2,
       "signed as version 4, but the server announced version 3"},
      {"no newer than installed", 3, "maps", 3, "version 3 is not above the installed version 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_boxes.boxes.clear();
    m_events.lines.clear();
    // Both patches are made anew in each round, because the run before used up main and deleted
    // maps.
    Download("main", {{"a.txt", "A"}}, 5);
    Download("maps", {{"town.map", "T"}}, c.signed_version, c.signed_name);
    m_events.versions = {{u"maps", c.installed}};
    // Version 3 is announced in every case. The second case signs version 4 instead; the third
    // signs 3 as announced, but 3 is already installed, and an equal version is not enough.
    Prepare(5, 4, {{u"maps", 3}});
    m_module->Install();
    EXPECT_FALSE(fs::exists(Path("temp/maps")));
    EXPECT_FALSE(fs::exists(Path("game/maps/town.map")));
    EXPECT_EQ(ReadFile(Path("game/a.txt")), "A");
    ASSERT_EQ(m_boxes.boxes.size(), 1u);
    std::string box = Utf16ToUtf8(m_boxes.boxes[0]);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // box begins with the text.
    EXPECT_EQ(box.rfind(kNotInstalled + " (the downloaded patch maps was refused and deleted: ", 0),
              0u)
        << box;
    EXPECT_NE(box.find(c.reason), std::string::npos) << box;
    EXPECT_EQ(m_events.Lines("set"), Lines{"set main 5"});
    EXPECT_EQ(m_events.lines.back(), "fileproc 3  1/1");
  }
}

TEST_F(InstallTest, FailedExtractionKeepsTheOldVersionsAndStillCompletes) {
  // The bytes are signed as they are, so the patch passes the signature check and fails only when
  // it is opened as a zip.
  WriteFile(Path("temp/main"), "PK\x03\x04 damaged");
  ASSERT_TRUE(wire::SignFile(Path("temp/main").string(), m_keys.secret_key, "main", 5).ok());
  Download("maps", {{"town.map", "T"}}, 3);
  m_events.versions = {{u"maps", 2}, {u"sounds", 7}};
  Prepare(5, 4, {{u"maps", 3}, {u"sounds", 7}});  // sounds is current: no file
  m_module->Install();
  // The maps patch is sound but stays out, because main's failed in the same run. Only sounds is
  // set: its announced version 7 equals the installed one, so there was nothing to install.
  EXPECT_EQ(m_events.Lines("set"), Lines{"set sounds 7"});
  EXPECT_EQ(m_events.lines.back(), "fileproc 3  1/1");
  // The first box gives the technical reason for the one patch that failed; the second tells the
  // player once, naming both products that stayed behind.
  std::vector<std::u16string> expected = {
      u"Zip Extract failed [" + Wide("temp/main") + u"-0\r\nNot a zip archive",
      Utf8ToUtf16(kNotInstalled) +
          u" (the update of main could not be installed; the update of maps could not be "
          u"installed)"};
  EXPECT_EQ(m_boxes.boxes, expected);
}

// A delta patch whose file the player changed goes in nowhere: the window
// is asked to fetch the full package. Taken on, Install ends there with
// nothing recorded and the useless patch gone; declined, the run ends as
// for any patch that did not go in.
TEST_F(InstallTest, ADeltaWhoseFileChangedAsksTheWindowForTheFullPackage) {
  for (const bool takes : {true, false}) {
    SCOPED_TRACE(takes ? "taken on" : "declined");
    m_events.lines.clear();
    m_boxes.boxes.clear();
    m_events.takes_full_package = takes;
    // The delta for a.txt is made from "a of version 4" to "a of version 5". These bytes are
    // neither, so it has nothing to work on.
    WriteFile(Path("game/a.txt"), "a changed by the player");
    WriteZip(Path("temp/main"),
             install_testing::DeltaPatchEntries(
                 "main", 5,
                 {install_testing::AsDelta("a.txt", "a of version 5", "a of version 4"),
                  install_testing::Whole("b.txt", "b of version 5")}));
    ASSERT_TRUE(wire::SignFile(Path("temp/main").string(), m_keys.secret_key, "main", 5).ok());
    Download("maps", {{"town.map", "T"}}, 3);
    m_events.versions = {{u"maps", 2}};
    Prepare(5, 4, {{u"maps", 3}});
    m_module->Install();
    EXPECT_EQ(m_events.Lines("full"), Lines{"full package main"});
    EXPECT_EQ(m_events.Lines("set"), Lines{});
    EXPECT_EQ(ReadFile(Path("game/a.txt")), "a changed by the player");
    // b.txt comes whole and would not need an older file, yet it stays out, as does maps: one
    // delta that does not fit stops the entire run before anything is written.
    EXPECT_FALSE(fs::exists(Path("game/b.txt")));
    EXPECT_FALSE(fs::exists(Path("game/maps/town.map")));
    EXPECT_TRUE(fs::exists(Path("temp/maps")));
    if (takes) {
      // The question is the last event when it is taken on. A completion here would tell the
      // window that the update is over while the full package has still to come.
      EXPECT_EQ(m_events.lines.back(), "full package main") << "no completion";
      EXPECT_FALSE(fs::exists(Path("temp/main")));
      EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{});
    } else {
      EXPECT_EQ(m_events.lines.back(), "fileproc 3  1/1");
      // Declined, the patch stays in temp, as after other failed extractions. Only the patch that
      // is to be replaced by a full package is deleted.
      EXPECT_TRUE(fs::exists(Path("temp/main")));
      EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{
                                   Utf8ToUtf16(kNotInstalled) +
                                   u" (the update of main could not be installed; the update "
                                   u"of maps could not be installed)"});
    }
  }
}

// A patch goes in whole or not at all: a damaged last entry of the last
// patch leaves every file, the delete list's victims and the packing as
// they were, and no version is recorded.
TEST_F(InstallTest, DamagedLastEntryChangesNothing) {
  WriteFile(Path("game/a.txt"), "old A");
  WriteFile(Path("game/old.txt"), "removed by 5");
  Download("main",
           {{"a.txt", "new A"},
            {"main/ui/b.png", "b"},
            {"_dellist.dat", "x,5,old.txt\r\n"},
            {"ProductConfig.dat", "PackFile = ui.fpk\r\nPackDir = ui\r\n"}},
           5);
  // Stored without compression, the text appears in the zip as it is and can be found there by
  // searching.
  auto damaged = install_testing::RawEntry("town.map", "DAMAGED-ENTRY");
  damaged.deflate = false;
  install_testing::WriteRawZip(Path("temp/maps"),
                               {install_testing::RawEntry("harbour.map", "H"), damaged});
  std::string zip = ReadFile(Path("temp/maps"));
  // Changing one byte after the zip was written leaves the old checksum in place. The signature is
  // made afterwards and covers the changed bytes, so only the CRC check can notice. harbour.map
  // before it is sound, so the fault shows only at the last entry.
  zip[zip.find("DAMAGED-ENTRY")] = 'X';
  WriteFile(Path("temp/maps"), zip);
  ASSERT_TRUE(wire::SignFile(Path("temp/maps").string(), m_keys.secret_key, "maps", 3).ok());
  m_events.versions = {{u"maps", 2}};
  Prepare(5, 4, {{u"maps", 3}});
  m_module->Install();
  EXPECT_EQ(ReadFile(Path("game/a.txt")), "old A");
  EXPECT_EQ(ReadFile(Path("game/old.txt")), "removed by 5");
  // Not even the folders main and maps may appear, so extraction has to be checked in full before
  // anything is created in the game folder.
  for (const char* absent :
       {"game/main", "game/maps", "game/_dellist.dat", "game/ProductConfig.dat"})
    EXPECT_FALSE(fs::exists(Path(absent))) << absent;
  EXPECT_EQ(m_events.Lines("set"), Lines{});
  EXPECT_EQ(m_events.lines.back(), "fileproc 3  1/1");
  ASSERT_EQ(m_boxes.boxes.size(), 2u);
  EXPECT_EQ(m_boxes.boxes[0], u"Zip Extract failed [" + Wide("temp/maps") +
                                  u"-0\r\nEntry \"town.map\" is damaged (CRC error)");
  // Both patches stay out, told in one line.
  EXPECT_EQ(m_boxes.boxes[1], Utf8ToUtf16(kNotInstalled) +
                                  u" (the update of main could not be installed; the update of "
                                  u"maps could not be installed)");
}

// A version is recorded only for a patch that went in whole: an archive
// reached through a link inside the installation takes its member; a link
// leading out, or a member the archive cannot hold, keeps the old version.
TEST_F(InstallTest, AVersionIsRecordedOnlyWhenEveryFileOfThePatchWentIn) {
  // The folder does not exist yet, and canonical would fail on that; weakly_canonical resolves the
  // part that is there.
  const std::string outside = fs::weakly_canonical(Path("outside")).string();
  const std::u16string not_installed =
      Utf8ToUtf16(kNotInstalled) + u" (the update of main could not be installed)";
  // A relative link is followed from game/resource, so ../store/mesh.pack is game/store/mesh.pack,
  // inside the installation. The 64 letters of the long name are one more than the 63 an archive
  // holds.
  struct Case {
    const char* what;
    std::string archive;  // where resource/mesh.pack leads
    std::string member;
    std::vector<std::u16string> boxes;  // empty: installed
  } const cases[] = {
      {"link inside", "../store/mesh.pack", "a.x", {}},
      {"link outside",
       Path("outside/mesh.pack").string(),
       "a.x",
       {Utf8ToUtf16("The symbolic link ./resource/mesh.pack leads outside the installation "
                    "folder, to " +
                    outside + "/mesh.pack"),
        not_installed}},
      {"member name too long",
       "../store/mesh.pack",
       std::string(64, 'n'),
       {u"Zip Extract failed [" + Wide("temp/main") + u"-0\r\nEntry \"resource/mesh/" +
            std::u16string(64, u'n') + u"\" cannot be put into " +
            Utf8ToUtf16(fs::canonical(Path("game")).string()) +
            u"/store/mesh.pack: its name is longer than the 63 characters a game archive holds",
        not_installed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the link and the archives of the round before. Removing a link leaves its target
    // alone, so outside has to be removed by its own name.
    for (const char* folder : {"game/resource", "game/store", "outside"})
      fs::remove_all(Path(folder));
    m_boxes.boxes.clear();
    m_events.lines.clear();
    const std::string target =
        c.archive.front() == '/' ? c.archive : Path("game/store/mesh.pack").string();
    WriteGameArchive(target, {}, {{"old.x", "old"}});
    const std::string before = ReadFile(target);
    fs::create_directories(Path("game/resource"));
    fs::create_symlink(c.archive, Path("game/resource/mesh.pack"));
    Download("main", {{"resource/mesh/" + c.member, "new"}, {"b.txt", "B"}}, 5);
    Prepare(5, 4);
    m_module->Install();
    EXPECT_EQ(m_boxes.boxes, c.boxes);
    // The update has to write through the link: replacing it by a file would cut the installation
    // off from the archive it leads to.
    EXPECT_TRUE(fs::is_symlink(Path("game/resource/mesh.pack")));
    // The member must not land as a loose file in a resource/mesh folder either, whether or not
    // the archive could take it.
    EXPECT_FALSE(fs::exists(Path("game/resource/mesh")));
    if (c.boxes.empty()) {
      EXPECT_EQ(m_events.Lines("set"), Lines{"set main 5"});
      EXPECT_EQ(ReadGameArchive(target),
                (std::map<std::string, std::string>{{"old.x", "old"}, {c.member, "new"}}));
    } else {
      EXPECT_EQ(m_events.Lines("set"), Lines{});
      // The archive is compared byte for byte, so even a rewrite with the same members would fail.
      EXPECT_EQ(ReadFile(target), before);
      EXPECT_TRUE(fs::exists(Path("temp/main")));
      fs::remove(Path("temp/main"));
    }
  }
}

// PackDir may name the folder its PackFile lies in: that folder is packed,
// the archive itself left out.
TEST_F(InstallTest, PackDirOfThePackFilesOwnFolderIsPacked) {
  Download("main",
           {{"main/script/a.lua", "a"},
            {"main/script/x/b.lua", "b"},
            {"ProductConfig.dat", "PackFile = script\\script.pak\r\nPackDir = script\r\n"}},
           5);
  Prepare(5, 4);
  m_module->Install();
  FilePack pack;
  ASSERT_TRUE(pack.Open(Wide("game/main/script/script.pak").c_str()));
  Lines names;
  for (const FilePackEntryInfo& info : pack.Entries()) names.push_back(Utf16ToUtf8(info.name));
  // The names start below script, the folder the archive lies in, just as ui/a.png starts below
  // main for data.fpk. The progress shows only b.lua for x/b.lua, and its total of 2 leaves out
  // script.pak.
  EXPECT_EQ(names, (Lines{"a.lua", "x/b.lua"}));
  EXPECT_EQ(m_events.Lines("fileproc 2"), (Lines{"fileproc 2 a.lua 1/2", "fileproc 2 b.lua 2/2"}));
  EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{});
}

// No patch file exists for any product here, so the versions decide. Main (4 and 4) and sounds (7
// and 7) are current and are recorded; maps is at 2 with 3 announced, so its update is missing,
// which the player is told.
TEST_F(InstallTest, MissingDownloadIsCurrentOnlyWhenNoNewerVersionWasAnnounced) {
  m_events.versions = {{u"maps", 2}, {u"sounds", 7}};
  Prepare(4, 4, {{u"maps", 3}, {u"sounds", 7}});  // maps' file never came
  m_module->Install();
  EXPECT_EQ(m_events.Lines("set"), (Lines{"set main 4", "set sounds 7"}));
  EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{Utf8ToUtf16(kNotInstalled) +
                                                       u" (the update of maps to version 3 did "
                                                       u"not arrive)"});
}

// However TCP cuts the answer and its patch, the installation ends as the
// unsplit run's: the same files with the same bytes, the same version.
TEST_F(InstallTest, AnAnswerSplitAnywhereInstallsWhatTheUnsplitOneDoes) {
  Download("main", {{"a.txt", "A"}, {"data/b.txt", std::string(20000, 'b')}}, 5);
  // The patch is built on disk only to get its signed bytes. It is removed again so that the
  // installed files can come only from what the server sends.
  const std::string patch = ReadFile(Path("temp/main"));
  fs::remove(Path("temp/main"));
  // The answer carries the patch's full size, signature included, as those bytes follow it
  // directly in the stream.
  const Bytes answer =
      wire::BuildProductInfo({u"main", 5, static_cast<std::uint32_t>(patch.size()), {}});
  const Bytes stream = Join({answer, Bytes(patch.begin(), patch.end())});
  auto installed = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(Path("game"))) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), Path("game")).string()] = ReadFile(entry.path());
      }
    }
    return files;
  };
  std::map<std::string, std::string> unsplit;
  // Split 0 sends everything in one piece and has to stay first, because it fills the result that
  // the others are compared with.
  for (std::size_t split : {0, 1, 5, 11, 12, 13, 700, 1331, 1332, 1333, 5000}) {
    SCOPED_TRACE(split);
    // Only the contents of the game folder are removed. The folder itself was set up once for the
    // whole fixture, by m_cwd, and has to last through all rounds.
    for (const auto& entry : fs::directory_iterator(Path("game"))) fs::remove_all(entry.path());
    m_module.reset();
    m_events.lines.clear();
    // Set again in each round, so that the announced version 5 is always newer than the installed
    // one.
    m_events.versions = {{u"main", 4}};
    ScriptedServer server;
    TestWindow window;
    window.server = &server;
    server.Expect(272);
    if (split > 0) server.Send(Slice(stream, 0, split));
    server.Send(Slice(stream, split)).Hold();
    server.Start();
    m_module = std::make_unique<CUpdateModule>(&m_events, PlainProtocol());
    CUpdateModule* module = m_module.get();
    // Socket messages reach the module through the window, so the route has to be there before
    // Init and Connect. Install then runs from on_complete, inside the pumping, as it would in the
    // real window.
    window.route = [module](auto... args) { return module->OnSocketNotify(args...); };
    m_events.on_complete = [module] { module->Install(); };
    ASSERT_TRUE(m_module->Init(window.hwnd()));
    m_module->SetAction(&m_action);
    m_module->Connect(u"127.0.0.1", server.port());
    // This line is Install's last event, so waiting for it covers both the download and the
    // installation.
    ASSERT_TRUE(PumpUntil([&] { return m_events.Has("fileproc 3  1/1"); }));
    // The module is released while this round's window and server still exist; both are destroyed
    // at the end of the loop body.
    m_module.reset();
    EXPECT_EQ(m_events.Lines("set"), Lines{"set main 5"});
    EXPECT_TRUE(m_boxes.boxes.empty());
    if (split == 0) {
      unsplit = installed();
      EXPECT_EQ(unsplit.at("a.txt"), "A");
    } else {
      EXPECT_EQ(installed(), unsplit);
    }
  }
}

}  // namespace
}  // namespace update::testing
