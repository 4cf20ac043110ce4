/*
 * Builds an index of the game archives below ./resource and checks which archive a file path leads
 * to. Build scans the folder and enters the folders each archive declares; FindArchive then looks
 * up the folder part of a path, ignoring case. To change an archive the tests call EnsureLoaded
 * and then UpdateFile on the record, and the change reaches the disk when the index is destroyed.
 * That is why several tests keep the index in an inner block and read the archives only after it.
 */
#include "install/game_archive_index.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/exception.h"
#include "engine/pack_file.h"
#include "install/report_recorder.h"
#include "platform/wide_string.h"
#include "support/patch_fixture.h"
#include "support/temp_folder.h"
#include "support/unprivileged.h"

using install::ArchiveRecord;
using install::GameArchiveIndex;

namespace {

namespace fs = std::filesystem;
using install_testing::ReadFile;
using install_testing::ReadGameArchive;
using install_testing::WriteFile;
using install_testing::WriteGameArchive;

class GameArchiveIndexTest : public ::testing::Test {
 protected:
  // Two archives that must be found, one of them in mixed case, and three things that must not be:
  // an archive in a hidden folder, a text file, and a name that has .pack in the middle but not at
  // the end.
  void SetUp() override {
    WriteGameArchive(Path("resource/mesh.pack"), {"sub", "sub/deep"}, {{"sub/old.x", "old"}});
    WriteGameArchive(Path("resource/Maps/Town.PACK"), {"roads"}, {{"roads/r.x", "road"}});
    WriteGameArchive(Path("resource/.hidden/secret.pack"), {}, {{"s.x", "s"}});
    WriteFile(Path("resource/readme.txt"), "not an archive");
    WriteFile(Path("resource/x.pack.old"), "not an archive either");
  }
  fs::path Path(const std::string& rel) const { return m_dir.path() / rel; }

  support::TempFolder m_dir{"archive_index"};
  // Build takes no path and the names start with "./resource", so the temporary directory has to
  // be the working folder. It is initialised from m_dir and must stay declared after it.
  install_testing::WorkingFolder m_cwd{m_dir.path()};
};

TEST_F(GameArchiveIndexTest, FolderKeysLeadToTheArchiveThatHoldsThem) {
  GameArchiveIndex index;
  ASSERT_TRUE(index.Build());
  struct Case {
    const char16_t* file;
    const char16_t* base;  // null: no archive
  } const cases[] = {
      {u"./resource/mesh/a.x", u"./resource/mesh"},
      {u"./resource/mesh/sub/a.x", u"./resource/mesh"},
      {u".\\Resource\\MESH\\sub\\deep\\a.x", u"./resource/mesh"},
      {u"./resource/mesh/other/a.x", nullptr},
      {u"./resource/maps/town/roads/r.x", u"./resource/maps/town"},
      {u"./resource/.hidden/secret/s.x", nullptr},
      {u"./resource/readme/a.x", nullptr},
      {u"./resource/x/a.x", nullptr},
      {u"./resource/a.x", nullptr},
  };
  for (const Case& c : cases) {
    ArchiveRecord* record = index.FindArchive(c.file);
    if (c.base == nullptr) {
      EXPECT_EQ(record, nullptr);
    } else {
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->m_base_name, c.base);
      // The archive object is there straight after Build, before any EnsureLoaded.
      EXPECT_NE(record->m_archive, nullptr);
    }
  }
}

TEST_F(GameArchiveIndexTest, OnlyLoadedArchivesAreWrittenBackUnderTheNameFoundOnDisk) {
  const std::string mesh_before = ReadFile(Path("resource/mesh.pack"));
  {
    GameArchiveIndex index;
    ASSERT_TRUE(index.Build());
    ArchiveRecord* town = index.FindArchive(u"./resource/maps/town/roads/new.x");
    ASSERT_NE(town, nullptr);
    ASSERT_TRUE(index.EnsureLoaded(*town));
    // The third argument is the length in bytes. A new name is added, and an existing one, as in
    // the next call, is replaced.
    ASSERT_TRUE(town->m_archive->UpdateFile(u"./resource/maps/town/roads/new.x", "new", 3));
    ASSERT_TRUE(town->m_archive->UpdateFile(u"./resource/maps/town/roads/r.x", "ROAD", 4));
  }
  // The block above has ended, and destroying the index wrote the archive back. The file keeps its
  // spelling Town.PACK, although the lookups used lower case.
  EXPECT_EQ(ReadGameArchive(Path("resource/Maps/Town.PACK")),
            (std::map<std::string, std::string>{{"roads/r.x", "ROAD"}, {"roads/new.x", "new"}}));
  EXPECT_FALSE(fs::exists(Path("resource/maps/town.pack")));
  // mesh.pack was indexed but not loaded, so its bytes must be exactly the same.
  EXPECT_EQ(ReadFile(Path("resource/mesh.pack")), mesh_before);
}

TEST_F(GameArchiveIndexTest, OfArchivesDifferingOnlyInCaseOneIsUsedAndTheOtherShown) {
  // Each claims folders the other does not: a record of the one left alone
  // must lead nowhere, not to a freed archive.
  WriteGameArchive(Path("resource/Mesh.PACK"), {"upper"}, {{"upper/u.x", "upper"}});
  const std::string upper_before = ReadFile(Path("resource/Mesh.PACK"));
  // Must exist before Build, which is where the clash is reported.
  install_testing::ReportRecorder reports;
  {
    GameArchiveIndex index;
    ASSERT_TRUE(index.Build());
    EXPECT_EQ(reports.shown(),
              std::vector<std::string>{"Game archive ./resource/Mesh.PACK is left alone: its name "
                                       "differs only in case from ./resource/mesh.pack, which is "
                                       "used"});
    // Only Mesh.PACK declares the folder upper, so with that archive left alone the path belongs
    // to none.
    EXPECT_EQ(index.FindArchive(u"./resource/mesh/upper/new.x"), nullptr);
    ArchiveRecord* mesh = index.FindArchive(u"./resource/mesh/sub/new.x");
    ASSERT_NE(mesh, nullptr);
    ASSERT_TRUE(index.EnsureLoaded(*mesh));
    ASSERT_TRUE(mesh->m_archive->UpdateFile(u"./resource/mesh/sub/new.x", "new", 3));
  }
  EXPECT_EQ(ReadGameArchive(Path("resource/mesh.pack")),
            (std::map<std::string, std::string>{{"sub/old.x", "old"}, {"sub/new.x", "new"}}));
  EXPECT_EQ(ReadFile(Path("resource/Mesh.PACK")), upper_before);
}

TEST_F(GameArchiveIndexTest, TheResourceFolderIsFoundInAnyCase) {
  // The messages below keep the spelling found on disk, Resource, while lookups and UpdateFile
  // accept any case.
  fs::rename(Path("resource"), Path("Resource"));
  WriteGameArchive(Path("Resource/maps/town.pack"), {"other"}, {{"other/o.x", "o"}});
  install_testing::ReportRecorder reports;
  {
    GameArchiveIndex index;
    ASSERT_TRUE(index.Build());
    // Folders Maps and maps: the lower-case one leads to the archive used.
    ASSERT_EQ(reports.shown().size(), 1u);
    EXPECT_EQ(reports.shown()[0],
              "Game archive ./Resource/Maps/Town.PACK is left alone: its name differs only in "
              "case from ./Resource/maps/town.pack, which is used");
    ArchiveRecord* town = index.FindArchive(u"./RESOURCE/Maps/Town/Other/n.x");
    ASSERT_NE(town, nullptr);
    ASSERT_TRUE(index.EnsureLoaded(*town));
    ASSERT_TRUE(town->m_archive->UpdateFile(u"./resource/maps/town/other/n.x", "n", 1));
    ASSERT_NE(index.FindArchive(u"./resource/mesh/sub/a.x"), nullptr);
  }
  EXPECT_EQ(ReadGameArchive(Path("Resource/maps/town.pack")),
            (std::map<std::string, std::string>{{"other/o.x", "o"}, {"other/n.x", "n"}}));
}

TEST_F(GameArchiveIndexTest, WithoutResourceFolderNothingIsFound) {
  fs::remove_all(Path("resource"));
  GameArchiveIndex index;
  // A missing folder is not an error: Build succeeds with an empty index.
  EXPECT_TRUE(index.Build());
  EXPECT_EQ(index.FindArchive(u"./resource/mesh/a.x"), nullptr);
}

TEST_F(GameArchiveIndexTest, AnArchiveThatCannotBeWrittenBesideItselfSaysWhy) {
  // Root may write into a folder whatever its permission bits say, so the refusal can be seen only
  // without privileges.
  const std::string seen = support::AsUnprivileged(m_dir.path(), [&] {
    GameArchiveIndex index;
    if (!index.Build()) return std::string("not built");
    ArchiveRecord* mesh = index.FindArchive(u"./resource/mesh/sub/new.x");
    if (mesh == nullptr || !index.EnsureLoaded(*mesh) ||
        !mesh->m_archive->UpdateFile(u"./resource/mesh/sub/new.x", "new", 3)) {
      return std::string("not loaded");
    }
    // Creating a file needs write permission on the folder, not on the archive, so this makes
    // staging fail while mesh.pack itself stays writable.
    fs::permissions(Path("resource"), fs::perms::owner_write, fs::perm_options::remove);
    std::u16string error;
    const bool staged = index.StageLoaded(&error);
    // Given back before the index goes away, so the checks and the removal of the temporary folder
    // find it writable again.
    fs::permissions(Path("resource"), fs::perms::owner_write, fs::perm_options::add);
    // Destroying an index writes loaded archives back, as the tests above rely on, so the pending
    // sub/new.x has to be dropped first; the last check expects sub/old.x alone.
    index.DiscardChanges();  // the install that failed changes nothing
    return staged ? std::string("staged") : platform::Utf16ToUtf8(error);
  });
  EXPECT_EQ(seen,
            "The game archive ./resource/mesh.pack cannot be written beside itself: Permission "
            "denied");
  EXPECT_EQ(ReadGameArchive(Path("resource/mesh.pack")),
            (std::map<std::string, std::string>{{"sub/old.x", "old"}}));
}

// A single damaged archive makes Build throw instead of returning false, even though the other
// archives are sound.
TEST_F(GameArchiveIndexTest, DamagedArchiveThrowsTheEngineException) {
  WriteFile(Path("resource/broken.pack"), "short");
  GameArchiveIndex index;
  EXPECT_THROW(index.Build(), Vela3D::Exception);
}

}  // namespace

namespace {

// Links to folders followed, links back to a folder that holds them not:
// the scan ends, and every archive is entered once under its own name.
TEST_F(GameArchiveIndexTest, FolderLinksAreFollowedButNeverInALoop) {
  WriteGameArchive(Path("store/roads/ring.pack"), {}, {{"r.x", "r"}});
  // Link targets count from the folder that holds the link: this one leads to store/roads, "."
  // leads back to resource itself, and "../.." from store/roads leads to the temporary directory,
  // which holds both trees.
  fs::create_directory_symlink("../store/roads", Path("resource/roads"));
  fs::create_directory_symlink(".", Path("resource/again"));
  fs::create_directory_symlink("../..", Path("store/roads/up"));
  install_testing::ReportRecorder reports;
  GameArchiveIndex index;
  ASSERT_TRUE(index.Build());
  EXPECT_EQ(reports.shown(), std::vector<std::string>{});
  ArchiveRecord* ring = index.FindArchive(u"./resource/roads/ring/r.x");
  ASSERT_NE(ring, nullptr);
  // The record is found under the link's name, but its file path is the real one with the links
  // resolved.
  EXPECT_EQ(index.FilePath(*ring),
            platform::Utf8ToUtf16(fs::canonical(Path("store/roads/ring.pack")).string()));
  EXPECT_NE(index.FindArchive(u"./resource/mesh/sub/a.x"), nullptr);
  // The same archive seen through the looping link gets no second key.
  EXPECT_EQ(index.FindArchive(u"./resource/again/mesh/sub/a.x"), nullptr);
}

}  // namespace
