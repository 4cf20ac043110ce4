/*
 * Runs delete lists against real folders and checks which files survive. A list line carries a
 * version and a backslash path, and the path is removed when that version is above the installed
 * one passed to Apply. Tests lay out files with Touch, write the list, apply it and look at the
 * disk; applying also removes the list, so it must be written again before each further run. A
 * separate test at the end covers the uninstall log's record of written and packed files.
 */
#include "install/delete_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "install/report_recorder.h"
#include "install/uninstall_log.h"
#include "platform/wide_string.h"
#include "support/patch_fixture.h"
#include "support/temp_folder.h"

using install::UninstallLog;

namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture for each test, so tests don't share a folder, but loops inside one
// test do and must restore what an earlier round deleted.
class DeleteListTest : public ::testing::Test {
 protected:
  void Touch(const std::string& rel) {
    fs::path path = m_dir.path() / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  bool Has(const std::string& rel) const { return fs::exists(m_dir.path() / rel); }
  // Binary mode keeps the \r\n line ends exactly as the test spells them.
  void WriteList(const std::string& text) {
    std::ofstream(m_dir.File("_dellist.dat"), std::ios::binary) << text;
  }
  void Apply(std::uint32_t version) {
    install::ApplyDeleteListIn(platform::Utf8ToUtf16(m_dir.path().string()), version);
  }

  support::TempFolder m_dir{"delete_list_test"};
};

TEST_F(DeleteListTest, OnlyNewerLinesApplyAndTheListGoes) {
  const std::string list =
      "# obsolete since 105 and 112\r\n"
      "x,105,resource\\old\\banner.tga\r\n"
      "x,112,resource\\old\\\r\n"
      "x,112,readme_beta.txt\r\n";
  struct Case {
    std::uint32_t installed;
    bool banner_stays, folder_stays, readme_stays;
  };
  // A line applies when its version is strictly above the installed one. At 110, 105 is too old
  // and 112 applies; at 100 both apply; at 112 the equal version does not count as newer.
  const Case cases[] = {
      {110, true, true, false},    // the folder still holds the banner
      {100, false, false, false},  // the banner goes first, so the folder is empty
      {112, true, true, true},
  };
  // Touch brings back the banner together with its folder, so each round starts from the same tree
  // whatever the last one removed.
  for (const Case& c : cases) {
    Touch("resource/old/banner.tga");
    Touch("readme_beta.txt");
    WriteList(list);
    Apply(c.installed);
    EXPECT_EQ(Has("resource/old/banner.tga"), c.banner_stays) << c.installed;
    EXPECT_EQ(Has("resource/old"), c.folder_stays) << c.installed;
    EXPECT_EQ(Has("readme_beta.txt"), c.readme_stays) << c.installed;
    EXPECT_FALSE(Has("_dellist.dat"));
  }
}

TEST_F(DeleteListTest, VersionField) {
  struct Case {
    const char16_t* field;
    std::uint32_t version;
  };
  // Leading blanks and a sign are accepted, reading stops at the first other character, and no
  // digits give 0. The value is clamped to the signed 32-bit range and then taken as unsigned: -1
  // becomes 4294967295, and -99999999999 is clamped to -2147483648, which becomes 2147483648.
  const Case cases[] = {
      {u"120", 120},
      {u" 120", 120},
      {u"\t+7x", 7},
      {u"abc", 0},
      {u"", 0},
      {u"-1", 4294967295u},
      {u"12,a", 12},
      {u"99999999999", 2147483647u},
      {u"-99999999999", 2147483648u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(install::ReadListVersion(c.field), c.version) << platform::Utf16ToUtf8(c.field);
  }
}

TEST_F(DeleteListTest, LineShapes) {
  for (const char* name : {"a,b.txt", "minus.txt", "zero.txt", "one_comma.txt", "hash.txt"}) {
    Touch(name);
  }
  // Only the first two commas separate fields, so "a,b.txt" is one name. A line with a single
  // comma has no name field and deletes nothing.
  WriteList(
      "x,120,a,b.txt\r\n"
      "x,-1,minus.txt\r\n"
      "x,abc,zero.txt\r\n"
      "x,one_comma.txt\r\n"
      "#,120,hash.txt\r\n"
      "\r\n");
  // The comparison is unsigned. -1 reads as 4294967295, which is above 4000000000, so minus.txt
  // goes; "abc" reads as 0, so zero.txt stays.
  Apply(4000000000u);
  EXPECT_TRUE(Has("a,b.txt"));  // 120 is not above 4000000000
  EXPECT_FALSE(Has("minus.txt"));
  EXPECT_TRUE(Has("zero.txt"));
  EXPECT_TRUE(Has("one_comma.txt"));
  EXPECT_TRUE(Has("hash.txt"));
  // The same line again with 110 installed: now 120 is newer, and the name with its comma is
  // found.
  WriteList("x,120,a,b.txt\r\n");
  Apply(110);
  EXPECT_FALSE(Has("a,b.txt"));
}

TEST_F(DeleteListTest, PathsLeadingOutArePassedOver) {
  support::TempFolder outside("delete_list_outside");
  std::ofstream(outside.File("victim")) << "x";
  // The list sits one level down, so "..\..\" climbs out of install and then out of the test
  // folder, to where the outside folder is expected beside it.
  fs::create_directories(m_dir.path() / "install");
  // A path through this link has no ".." and no root, yet still ends outside the folder.
  fs::create_symlink(outside.path(), m_dir.path() / "install" / "link");
  std::string out = outside.File("victim");
  std::ofstream(m_dir.File("install/_dellist.dat"), std::ios::binary)
      << "x,9,..\\..\\" << fs::path(out).parent_path().filename().string() << "\\victim\r\n"
      << "x,9," << out << "\r\n"
      << "x,9,c:\\victim\r\n"
      << "x,9,link\\victim\r\n";
  // Version 9 is above 1, so the version check lets these lines through and the victim's survival
  // rests on the path checks.
  install::ApplyDeleteListIn(platform::Utf8ToUtf16(m_dir.File("install")), 1);
  EXPECT_TRUE(fs::exists(out));
  EXPECT_FALSE(fs::exists(m_dir.File("install/_dellist.dat")));
}

TEST_F(DeleteListTest, NamesAreFoundInAnyCase) {
  Touch("old/gone.txt");
  Touch("old/kept.txt");
  fs::create_directories(m_dir.path() / "Empty");
  // The list's own file name is in mixed case too, and its last line names a file that doesn't
  // exist, which must not stop the run.
  std::ofstream(m_dir.File("_DelList.DAT"), std::ios::binary) << "x,9,OLD\\Gone.TXT\r\n"
                                                                 "x,9,empty\\\r\n"
                                                                 "x,9,old\\missing.txt\r\n";
  Apply(1);
  EXPECT_FALSE(Has("old/gone.txt"));
  EXPECT_TRUE(Has("old/kept.txt"));
  EXPECT_FALSE(Has("Empty"));
  EXPECT_FALSE(Has("_DelList.DAT"));
  // Just "old" is left at the top level, so neither the list nor the folder "Empty" remains under
  // another spelling.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_dir.path()), fs::directory_iterator()), 1);
}

// A file that routes into a game archive is taken out of the archive, in
// any case; the other members stay, and so does a member the list names
// only as a folder.
TEST_F(DeleteListTest, NamesInAGameArchiveRemoveTheMember) {
  const fs::path archive = m_dir.path() / "resource/mesh.pack";
  install_testing::WriteGameArchive(archive, {"sub", "sub/deep"},
                                    {{"a.x", "a"}, {"sub/b.x", "b"}, {"sub/deep/c.x", "c"}});
  Touch("resource/mesh/a.x");  // a loose copy beside the archive goes too
  // Paths under resource\mesh lead into resource/mesh.pack. The third line names sub\deep as a
  // folder, so c.x inside it stays, and none.x matches no member.
  WriteList(
      "x,2,resource\\mesh\\a.x\r\n"
      "x,2,Resource\\MESH\\Sub\\B.X\r\n"
      "x,2,resource\\mesh\\sub\\deep\\\r\n"
      "x,2,resource\\mesh\\none.x\r\n");
  Apply(1);
  EXPECT_EQ(install_testing::ReadGameArchive(archive),
            (std::map<std::string, std::string>{{"sub/deep/c.x", "c"}}));
  EXPECT_FALSE(Has("resource/mesh/a.x"));
  EXPECT_FALSE(Has("_dellist.dat"));
}

TEST_F(DeleteListTest, NoListDoesNothing) {
  Touch("keep.txt");
  Apply(0);
  EXPECT_TRUE(Has("keep.txt"));
}

TEST(UninstallLogTest, RecordsWrittenAndPackedAndRefusesNull) {
  // Created before the log is used, so that it can catch the report from the null name.
  install_testing::ReportRecorder reports;
  UninstallLog log;
  log.AddFile(u"/g/b");
  log.AddFile(u"/g/a");
  log.MarkPacked(u"/g/b");
  log.AddFile(nullptr);
  // AddFile records 1 and MarkPacked turns it to 0; the null name is reported and adds no entry.
  EXPECT_EQ(log.Files(), (std::map<std::u16string, int>{{u"/g/a", 1}, {u"/g/b", 0}}));
  EXPECT_EQ(reports.shown(), std::vector<std::string>{"tpFileName is NULL"});
}

}  // namespace
