/*
 * Checks how CaseResolver turns a name with either slash and any ASCII case into the path found on
 * disk. The fixture joins a real temporary folder, a recorder for warnings and one resolver. The
 * resolver remembers folder listings between calls, so a test that changes the disk after a lookup
 * must tell it through NoteCreated, NoteRemoved or Forget before it can expect the new state.
 */
#include "filesys/case_resolver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "install/report_recorder.h"
#include "support/temp_folder.h"

namespace {

using filesys::CaseResolver;
using support::TempFolder;

class CaseResolverTest : public ::testing::Test {
 protected:
  std::string Resolve(const std::u16string& name) {
    std::string path = m_names.Resolve(m_dir.path().string(), name);
    // Drops the base and the slash behind it, so expected paths are relative to the folder. This
    // needs a result that starts with the base unchanged.
    return path.substr(m_dir.path().string().size() + 1);
  }

  TempFolder m_dir{"filesys"};
  install_testing::ReportRecorder m_reports;
  CaseResolver m_names;
};

TEST_F(CaseResolverTest, EachComponentTakesTheCaseOnDisk) {
  m_dir.Write("Docs/ReadMe.txt", "x");
  m_dir.Write("resource/Maps/Town.PACK", "x");
  m_dir.Write("Caf\xC3\xA9/x", "x");
  std::filesystem::create_directories(m_dir.File("Old"));
  // Once a component is not found, the rest stays as asked: in "NEW/docs/readme.txt" even "docs"
  // keeps its case. A file has no entries, so the "x" after "ReadMe.txt" is kept too.
  struct Case {
    const char16_t* name;
    const char* on_disk;
  } const cases[] = {
      {u"docs/readme.txt", "Docs/ReadMe.txt"},
      {u"DOCS\\README.TXT", "Docs/ReadMe.txt"},
      {u"./docs//readme.txt", "Docs/ReadMe.txt"},
      {u"Docs/ReadMe.txt", "Docs/ReadMe.txt"},
      // What does not exist keeps the name's case, from there on.
      {u"docs/New/File.TXT", "Docs/New/File.TXT"},
      {u"NEW/docs/readme.txt", "NEW/docs/readme.txt"},
      {u"docs/readme.txt/x", "Docs/ReadMe.txt/x"},
      {u"old\\", "Old/"},
      {u"Resource\\maps\\TOWN.pack", "resource/Maps/Town.PACK"},
      {u"docs/../OLD", "Old"},
      // Only ASCII letters fold, as in the file manager and the registry.
      {u"CAF\u00E9/X", "Caf\xC3\xA9/x"},
      {u"CAF\u00C9/x", "CAF\xC3\x89/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Resolve(c.name), c.on_disk) << platform::Utf16ToUtf8(c.name);
  }
  EXPECT_TRUE(m_reports.shown().empty());
}

TEST_F(CaseResolverTest, NamesDifferingOnlyInCaseFollowTheFixedRuleAndWarnOnce) {
  for (const char* name : {"a.txt", "A.txt", "A.TXT"}) m_dir.Write(std::string("d/") + name, name);
  EXPECT_EQ(Resolve(u"D/A.txt"), "d/A.txt");  // the byte-equal one
  EXPECT_EQ(Resolve(u"d/a.txt"), "d/a.txt");
  // No file matches "a.TXT" byte for byte. Capitals sort before small letters, so "A.TXT" comes
  // ahead of "A.txt" and "a.txt".
  EXPECT_EQ(Resolve(u"d/a.TXT"), "d/A.TXT");  // else the first in byte order
  // Three lookups met the clash but only the first reported it, which is why the text names the
  // file chosen then, "A.txt".
  ASSERT_EQ(m_reports.shown().size(), 1u);
  const std::string folder = m_dir.File("d/");
  EXPECT_EQ(m_reports.shown()[0], "Names that differ only in case: " + folder + "A.TXT, " + folder +
                                      "A.txt, " + folder + "a.txt; only " + folder +
                                      "A.txt is used");
  // A new resolver has not warned yet, so it is the false argument that keeps it silent here.
  CaseResolver quiet;
  EXPECT_EQ(quiet.Resolve(m_dir.path().string(), u"d/a.TXT", false), folder + "A.TXT");
  EXPECT_EQ(m_reports.shown().size(), 1u);
}

TEST_F(CaseResolverTest, AFolderIsListedOnceAndKeptUpToDateByTheNotes) {
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) m_dir.Write("Big/File" + std::to_string(i) + ".Dat", "x");
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(Resolve(u"big/FILE" + platform::Utf8ToUtf16(std::to_string(i)) + u".dat"),
              "Big/File" + std::to_string(i) + ".Dat");
  }
  // 2000 lookups cost two listings, so the count does not grow with the number of files.
  EXPECT_EQ(m_names.listings(), 2u);  // the base and Big

  // What the install makes is found in any case without listing again.
  std::filesystem::create_directories(m_dir.File("Big/Sub/Deep"));
  m_dir.Write("Big/Sub/Deep/New.txt", "x");
  // Only the file is noted, yet Sub is then found without listing Big again, so a note also covers
  // new folders above the file.
  m_names.NoteCreated(m_dir.File("Big/Sub/Deep/New.txt"), false);
  EXPECT_EQ(Resolve(u"BIG/sub/deep/new.TXT"), "Big/Sub/Deep/New.txt");
  EXPECT_EQ(m_names.listings(), 4u);  // Sub and Deep, once each

  std::filesystem::remove(m_dir.File("Big/File7.Dat"));
  m_names.NoteRemoved(m_dir.File("Big/File7.Dat"));
  // The folder part still takes its case from disk, while the removed file is now like any unknown
  // name and keeps the case asked for.
  EXPECT_EQ(Resolve(u"big/file7.dat"), "Big/file7.dat");

  // A change made behind its back is seen once the folder is forgotten.
  m_dir.Write("Big/Sub/Other.txt", "x");
  // Sub was listed before Other.txt was written, so the remembered listing does not have it.
  EXPECT_EQ(Resolve(u"big/sub/other.TXT"), "Big/Sub/other.TXT");
  m_names.Forget(m_dir.File("Big/Sub"));
  EXPECT_EQ(Resolve(u"big/sub/other.TXT"), "Big/Sub/Other.txt");
  EXPECT_EQ(Resolve(u"big/sub/deep/new.txt"), "Big/Sub/Deep/New.txt");
}

TEST_F(CaseResolverTest, AMissingBaseResolvesToTheNameAsGiven) {
  CaseResolver names;
  EXPECT_EQ(names.Resolve(m_dir.File("missing"), u"A\\b.txt"), m_dir.File("missing/A/b.txt"));
  std::filesystem::create_directories(m_dir.File("missing/a"));
  // The base was already looked up while missing, so the new folder has to be noted; true marks a
  // folder, where the file above had false.
  names.NoteCreated(m_dir.File("missing/a"), true);
  EXPECT_EQ(names.Resolve(m_dir.File("missing"), u"A\\b.txt"), m_dir.File("missing/a/b.txt"));
  EXPECT_EQ(names.Resolve(std::u16string_view(u"."), u"x"), u"./x");
}

}  // namespace
