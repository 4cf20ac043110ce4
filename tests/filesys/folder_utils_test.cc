/*
 * Checks the static path and folder functions of CFileMgr: making, testing and deleting folders,
 * and turning paths into their slash form or their folder part. The folder tests prepare a tree
 * with std::filesystem or m_dir, call the function with UTF-16 paths that may mix both separators,
 * and then look at the disk itself. The path functions touch no disk and are tested on strings and
 * capacities alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "filesys/file_mgr.h"
#include "platform/wide_string.h"
#include "support/temp_folder.h"

using filesys::CFileMgr;

namespace {

using support::TempFolder;

class FolderUtilsTest : public ::testing::Test {
 protected:
  TempFolder m_dir{"filesys"};
};

TEST_F(FolderUtilsTest, MakeFolderCreatesEveryMissingFolder) {
  m_dir.Write("a/keep", "");
  // Only "a" exists so far, so both "b" and "c" have to be made, across mixed separators and a
  // trailing one.
  std::u16string path = m_dir.Wide("a") + u"\\b/c\\";
  ASSERT_TRUE(CFileMgr::MakeFolder(path.c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(m_dir.File("a/b/c")));
  EXPECT_TRUE(CFileMgr::MakeFolder(path.c_str()));  // nothing left to create
  EXPECT_TRUE(CFileMgr::MakeFolder(u"/"));
}

TEST_F(FolderUtilsTest, MakeFolderFailures) {
  m_dir.Write("file", "x");
  EXPECT_FALSE(CFileMgr::MakeFolder(nullptr));
  EXPECT_FALSE(CFileMgr::MakeFolder(u""));
  EXPECT_FALSE(CFileMgr::MakeFolder(m_dir.Wide("file/sub").c_str()));
  // An existing file is no success, although nothing is left to create under that name.
  EXPECT_FALSE(CFileMgr::MakeFolder(m_dir.Wide("file").c_str()));
  // The first component of a relative path is taken as existing, not made.
  EXPECT_FALSE(CFileMgr::MakeFolder(u"no_such_first_component_4711/b"));
  EXPECT_FALSE(std::filesystem::exists("no_such_first_component_4711"));
}

TEST_F(FolderUtilsTest, IsFolderAndPathExists) {
  m_dir.Write("d/f", "x");
  struct Case {
    std::u16string path;
    bool is_folder;
    bool exists;
  } cases[] = {
      {m_dir.Wide("d"), true, true},
      {m_dir.Wide("d/"), true, true},
      {m_dir.Wide("d\\"), true, true},
      {m_dir.Wide("d\\f"), false, true},
      {m_dir.Wide("none"), false, false},
      {u"", false, false},
      {u"/" + std::u16string(259, u'a'), false, false},  // over 259 units
  };
  for (const auto& c : cases) {
    std::string shown = platform::Utf16ToUtf8(c.path);
    EXPECT_EQ(CFileMgr::IsFolder(c.path.c_str()), c.is_folder) << shown;
    EXPECT_EQ(CFileMgr::PathExists(c.path.c_str()), c.exists) << shown;
  }
  EXPECT_FALSE(CFileMgr::IsFolder(nullptr));
  EXPECT_FALSE(CFileMgr::PathExists(nullptr));
}

TEST_F(FolderUtilsTest, DeleteFolderRemovesOnlyFolderTreesWithoutFiles) {
  m_dir.Write("root/full/deep/file.txt", "x");
  std::filesystem::create_directories(m_dir.File("root/empty/inner"));
  std::filesystem::create_directories(m_dir.File("root/full/empty_too"));
  // Keeping a file is not a failure: the call returns true although "root/full/deep" and the
  // folders above it remain.
  ASSERT_TRUE(CFileMgr::DeleteFolder(m_dir.Wide("root").c_str()));
  EXPECT_FALSE(m_dir.Exists("root/empty"));
  EXPECT_FALSE(m_dir.Exists("root/full/empty_too"));
  EXPECT_EQ(m_dir.Read("root/full/deep/file.txt"), "x");

  std::filesystem::remove(m_dir.File("root/full/deep/file.txt"));
  EXPECT_TRUE(CFileMgr::DeleteFolder((m_dir.Wide("root") + u"\\").c_str()));
  EXPECT_FALSE(m_dir.Exists("root"));
  EXPECT_FALSE(CFileMgr::DeleteFolder(m_dir.Wide("root").c_str()));  // cannot be listed
  EXPECT_FALSE(CFileMgr::DeleteFolder(u""));
}

TEST_F(FolderUtilsTest, DeleteFolderNeverFollowsLinks) {
  std::filesystem::create_directories(m_dir.File("outside/empty"));
  std::filesystem::create_directories(m_dir.File("tree"));
  // If the link were followed, "outside/empty" would be deleted, as it is a folder without files.
  std::filesystem::create_directory_symlink(m_dir.File("outside"), m_dir.File("tree/link"));
  EXPECT_TRUE(CFileMgr::DeleteFolder(m_dir.Wide("tree").c_str()));
  EXPECT_TRUE(m_dir.Exists("outside/empty"));
  EXPECT_TRUE(m_dir.Exists("tree/link"));  // a link is kept like a file
}

TEST(PathFunctionsTest, SlashPathAndFolder) {
  std::u16string out = u"untouched";
  // The capacity includes room for a terminator: the result has 11 units, so 12 is enough and 11
  // is not. On failure the output keeps its old value.
  EXPECT_TRUE(CFileMgr::ToSlashPath(u"a\\b/c\\d.txt", out, 12));
  EXPECT_EQ(out, u"a/b/c/d.txt");
  out = u"untouched";
  EXPECT_FALSE(CFileMgr::ToSlashPath(u"a\\b/c\\d.txt", out, 11));  // would be cut
  EXPECT_EQ(out, u"untouched");

  struct Case {
    std::u16string path, folder;
  } cases[] = {{u"a/b/c.txt", u"a/b/"}, {u"c.txt", u"/"}, {u"a/", u"a/"}, {u"", u"/"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(CFileMgr::FolderOf(c.path, out, 64));
    EXPECT_EQ(out, c.folder) << platform::Utf16ToUtf8(c.path);
  }
  // "abc/" has 4 units and would need a capacity of 5.
  EXPECT_FALSE(CFileMgr::FolderOf(u"abc/def", out, 4));
}

}  // namespace
