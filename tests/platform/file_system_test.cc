/*
 * Runs the file and folder functions of the platform layer on a real temporary folder and checks
 * what they leave on disk. The fixture prepares and reads back files through standard streams, and
 * some tests use POSIX calls for modes and fifos, so the results are judged by other means than
 * the functions under test. Failures are checked too: by the false result, and in places by errno
 * and the exact message. Tests share no files, as each one works below the folder of its own
 * fixture object.
 */
#include "platform/file_system.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// The tests count on the folder being empty at the start: FilesInFolder and the listings compare
// exact numbers of entries.
class FileSystemTest : public ::testing::Test {
 protected:
  // A plain join that tidies nothing, so a trailing slash in `name` survives; the
  // NearestExistingFolder cases need that.
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  // Replaces a file that exists. The stream is a temporary, closed at the end of the statement, so
  // the bytes are in the file before the next call looks at it. Missing parent folders are not
  // created, and a failed open goes unreported.
  void WriteText(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  // A missing file reads as "", the same as an empty one. Tests that must tell them apart use
  // Exists or expect text that is not empty.
  std::string ReadText(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts the direct entries, folders and hidden names included, which is how a forgotten
  // temporary file shows up. The `{}` is the end iterator.
  std::size_t FilesInFolder() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(m_dir), {}));
  }

  support::TempFolder m_temp{"file_system_test"};
  // Initialised from m_temp, so it has to stay declared after it.
  const std::string m_dir = m_temp.path().string();
};

TEST_F(FileSystemTest, ReplaceAtomicallyLeavesOnlyTheNewFile) {
  WriteText("a.dat", "old contents");
  // The new text is shorter than the old, so bytes left over from "old contents" would show in the
  // comparison below.
  ASSERT_TRUE(ReplaceFileAtomically(Path("a.dat"), "new"));
  EXPECT_EQ(ReadText("a.dat"), "new");
  EXPECT_EQ(FilesInFolder(), 1u);  // no temporary file left beside it
}

TEST_F(FileSystemTest, AbandonedWriterKeepsTheOldFile) {
  WriteText("a.dat", "old");
  {
    auto writer = AtomicFileWriter::Create(Path("a.dat"));
    ASSERT_TRUE(writer.ok()) << writer.message();
    ASSERT_TRUE(writer->Write("half of the new"));
    // The temporary file is there while the writer lives; the count after the scope shows that its
    // destructor removed it.
    EXPECT_TRUE(Exists(writer->temp_path()));
  }
  EXPECT_EQ(ReadText("a.dat"), "old");
  EXPECT_EQ(FilesInFolder(), 1u);
}

TEST_F(FileSystemTest, CommitUnderFreeNameNeverReplacesAFile) {
  WriteText("a.dat", "first");
  WriteText("a.dat-2", "second");
  std::vector<std::string> names;
  // Both writers aim at the same target. The first finds "a.dat" and "a.dat-2" taken and gets
  // "-3"; that file then stands in the way of the second, which gets "-4".
  for (const char* text : {"third", "fourth"}) {
    auto writer = AtomicFileWriter::Create(Path("a.dat"));
    ASSERT_TRUE(writer.ok()) << writer.message();
    ASSERT_TRUE(writer->Write(text));
    auto name = writer->CommitUnderFreeName();
    ASSERT_TRUE(name.ok()) << name.message();
    names.push_back(*name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{Path("a.dat-3"), Path("a.dat-4")}));
  EXPECT_EQ(ReadText("a.dat"), "first");
  EXPECT_EQ(ReadText("a.dat-2"), "second");
  EXPECT_EQ(ReadText("a.dat-3"), "third");
  EXPECT_EQ(ReadText("a.dat-4"), "fourth");
  EXPECT_EQ(FilesInFolder(), 4u);  // no temporary file left beside them

  // With nothing at the target, the name is used as it is, without a suffix.
  auto free = AtomicFileWriter::Create(Path("b.dat"));
  ASSERT_TRUE(free.ok());
  ASSERT_TRUE(free->Write("b"));
  auto name = free->CommitUnderFreeName();
  ASSERT_TRUE(name.ok()) << name.message();
  EXPECT_EQ(*name, Path("b.dat"));
  EXPECT_EQ(ReadText("b.dat"), "b");
}

TEST_F(FileSystemTest, ReplaceIntoMissingFolderFailsWithPath) {
  Status s = ReplaceFileAtomically(Path("no/such/a.dat"), "x");
  ASSERT_FALSE(s);
  // The message has to contain the path the caller gave, so that it makes sense without knowing
  // about temporary files.
  EXPECT_NE(s.message().find(Path("no/such/a.dat")), std::string::npos) << s.message();
}

TEST_F(FileSystemTest, CopyKeepsBytesAndPermissions) {
  std::string bytes(200000, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats. NULs and line ends
  // are among them, and a piece copied to the wrong place shows unless it is off by a multiple of
  // 256.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  WriteText("src", bytes);
  ::chmod(Path("src").c_str(), 0750);
  // The target exists already with a mode of its own, so the 0750 found below must have come from
  // the source.
  WriteText("dst", "to be replaced");
  ASSERT_TRUE(CopyFile(Path("src"), Path("dst")));
  EXPECT_EQ(ReadText("dst"), bytes);
  struct stat st;
  ASSERT_EQ(::stat(Path("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE(CopyFile(Path("missing"), Path("dst2")));
  // A copy that fails for lack of a source must not leave an empty target behind.
  EXPECT_FALSE(Exists(Path("dst2")));
}

TEST_F(FileSystemTest, SameContentsComparesEveryByte) {
  // Past one read's worth, so that a difference in a later piece counts.
  std::string big(200000, 'x');
  std::string big_late = big;
  big_late[150000] = 'y';
  const struct {
    const char* what;
    std::string a, b;
    bool same;
  } cases[] = {
      {"equal", big, big, true},
      {"both empty", "", "", true},
      {"one byte differs late", big, big_late, false},
      {"a prefix", big, big.substr(0, 100000), false},
      {"one longer by a byte", "abc", "abcd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText("a", c.a);
    WriteText("b", c.b);
    EXPECT_EQ(SameContents(Path("a"), Path("b")), c.same);
    // Asked both ways round, because the shorter file may be the first or the second: a loop that
    // stops at the end of one of them would call a prefix equal.
    EXPECT_EQ(SameContents(Path("b"), Path("a")), c.same);
  }
  EXPECT_FALSE(SameContents(Path("a"), Path("missing")));
  // Two files that cannot be read are not the same, though neither yields a byte that differs.
  EXPECT_FALSE(SameContents(Path("missing"), Path("missing")));
}

TEST_F(FileSystemTest, FoldersAreCreatedWithParentsAndRemoved) {
  ASSERT_TRUE(CreateFolders(Path("a/b/c")));
  ASSERT_TRUE(CreateFolders(Path("a/b/c")));  // already there
  EXPECT_TRUE(IsFolder(Path("a/b/c")));
  WriteText("a/b/f", "x");
  EXPECT_FALSE(IsFolder(Path("a/b/f")));
  EXPECT_TRUE(Exists(Path("a/b/f")));
  EXPECT_FALSE(CreateFolders(Path("a/b/f/g")));  // through a file

  EXPECT_FALSE(RemoveEmptyFolder(Path("a/b")));  // holds c and f
  EXPECT_TRUE(RemoveEmptyFolder(Path("a/b/c")));
  EXPECT_TRUE(DeleteFile(Path("a/b/f")));
  EXPECT_TRUE(DeleteFile(Path("a/b/f")));  // gone already is fine
  // Gives the tree a file again, so RemoveFolderTree has to empty "a/b" before it can remove it.
  WriteText("a/b/g", "y");
  EXPECT_TRUE(RemoveFolderTree(Path("a")));
  EXPECT_FALSE(Exists(Path("a")));
}

TEST_F(FileSystemTest, OneFolderIsCreatedInAParentThatIsThere) {
  ASSERT_TRUE(CreateFolder(Path("one")));
  EXPECT_TRUE(IsFolder(Path("one")));
  WriteText("file", "x");
  // The name is taken once by a folder and once by a file; both give EEXIST and the same wording.
  for (const std::string name : {"one", "file"}) {
    SCOPED_TRACE(name);
    const Status again = CreateFolder(Path(name));
    EXPECT_EQ(again.system_error(), EEXIST);
    EXPECT_EQ(again.message(), "cannot create folder " + Path(name) + ": File exists");
  }
  // Unlike CreateFolders, this makes one level only: the missing parent is an error and is not
  // created on the way.
  const Status deep = CreateFolder(Path("missing/two"));
  EXPECT_EQ(deep.system_error(), ENOENT);
  EXPECT_FALSE(Exists(Path("missing")));
}

TEST_F(FileSystemTest, RemoveTreeDoesNotFollowLinks) {
  fs::create_directories(Path("outside"));
  WriteText("outside/keep", "k");
  fs::create_directories(Path("tree"));
  // The link inside the tree points to a folder outside it. Removal has to delete the link itself;
  // going through it would delete "outside/keep".
  fs::create_directory_symlink(Path("outside"), Path("tree/link"));
  ASSERT_TRUE(RemoveFolderTree(Path("tree")));
  EXPECT_EQ(ReadText("outside/keep"), "k");
}

// The kinds alone come from the listing: the same names and kinds as
// ListFolder gives, a fifo included, and no size or time.
TEST_F(FileSystemTest, ListFolderKindsGivesWhatListFolderGivesButSizesAndTimes) {
  WriteText("b.txt", "12345");
  fs::create_directories(Path("a"));
  fs::create_symlink(Path("b.txt"), Path("c"));
  fs::create_symlink(Path("a"), Path("d"));
  ASSERT_EQ(::mkfifo(Path("e").c_str(), 0600), 0);
  auto full = ListFolder(m_dir);
  // Both listings are compared index by index, so they must agree in order as well. By name that
  // is a, b.txt, c, d, e, which puts the fifo at index 4.
  auto kinds = ListFolderKinds(m_dir);
  ASSERT_TRUE(full.ok() && kinds.ok());
  ASSERT_EQ(kinds->size(), 5u);
  for (std::size_t i = 0; i < kinds->size(); ++i) {
    EXPECT_EQ((*kinds)[i].name, (*full)[i].name);
    EXPECT_EQ((*kinds)[i].kind, (*full)[i].kind) << (*kinds)[i].name;
    // Zero even for b.txt, which holds 5 bytes: the size is left unset, not looked up.
    EXPECT_EQ((*kinds)[i].size, 0u);
    EXPECT_EQ((*kinds)[i].mtime, 0);
  }
  EXPECT_EQ((*kinds)[4].kind, EntryKind::kOther);
  EXPECT_FALSE(ListFolderKinds(Path("none")).ok());
}

TEST_F(FileSystemTest, ListFolderGivesKindsSizesAndTimes) {
  WriteText("b.txt", "12345");
  fs::create_directories(Path("a"));
  fs::create_symlink(Path("b.txt"), Path("c"));
  ASSERT_TRUE(SetModificationTime(Path("b.txt"), 1000000000));
  auto list = ListFolder(m_dir);
  ASSERT_TRUE(list.ok()) << list.message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_EQ((*list)[0].kind, EntryKind::kFolder);
  EXPECT_EQ((*list)[1].name, "b.txt");
  EXPECT_EQ((*list)[1].kind, EntryKind::kFile);
  EXPECT_EQ((*list)[1].size, 5u);
  EXPECT_EQ((*list)[1].mtime, 1000000000);
  // The link is reported as a link, not as the file it points to.
  EXPECT_EQ((*list)[2].kind, EntryKind::kSymlink);
  EXPECT_FALSE(ListFolder(Path("none")).ok());

  auto info = GetFileInfo(Path("b.txt"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->mtime, 1000000000);
  EXPECT_FALSE(info->is_folder);
}

TEST_F(FileSystemTest, ClearReadOnlySetsOwnerWriteBitOnly) {
  WriteText("r", "x");
  ::chmod(Path("r").c_str(), 0444);
  ASSERT_TRUE(ClearReadOnly(Path("r")));
  struct stat st;
  ASSERT_EQ(::stat(Path("r").c_str(), &st), 0);
  // 0444 with the owner's write bit 0200 added is 0644; group and others stay read-only.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(ClearReadOnly(Path("missing")));
}

TEST_F(FileSystemTest, FreeSpaceOfAFolder) {
  auto space = FreeSpace(m_dir);
  ASSERT_TRUE(space.ok()) << space.message();
  EXPECT_GT(*space, 0u);
  EXPECT_FALSE(FreeSpace(Path("none")).ok());
}

TEST_F(FileSystemTest, NearestExistingFolderWalksUpToAFolder) {
  fs::create_directories(Path("a/b"));
  WriteText("a/file", "x");
  // The process number makes it unlikely that a folder of this name exists in "/" or in the
  // current folder.
  const std::string missing = "missing_" + std::to_string(::getpid());
  struct Case {
    std::string path, nearest;
  };
  for (const Case& c : {
           // A folder that exists comes back as it was given, trailing slash included. Otherwise
           // parts are dropped from the end: "a/b/c/d/e.dat" loses e.dat, d and c and ends at
           // "a/b".
           Case{Path("a/b"), Path("a/b")},
           Case{Path("a/b/"), Path("a/b/")},
           Case{Path("a/b/c/d/e.dat"), Path("a/b")},
           Case{Path("a/file"), Path("a")},  // a file is no folder
           Case{Path("a/file/x"), Path("a")},
           Case{"/" + missing + "/x", "/"},
           Case{missing + "/x/y", "."},  // relative: the current folder
           Case{"", "."},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(NearestExistingFolder(c.path), c.nearest);
  }
}

TEST_F(FileSystemTest, RenameReplacingMovesOverTheTarget) {
  WriteText("new", "N");
  WriteText("old", "O");
  ASSERT_TRUE(RenameReplacing(Path("new"), Path("old")));
  EXPECT_EQ(ReadText("old"), "N");
  EXPECT_FALSE(Exists(Path("new")));
}

// Many renames, then one flush for all of them.
TEST_F(FileSystemTest, UnflushedRenamesMoveOverTheirTargetsAndOneFlushCoversThem) {
  WriteText("new", "N");
  WriteText("old", "O");
  ASSERT_TRUE(RenameReplacingUnflushed(Path("new"), Path("old")));
  EXPECT_EQ(ReadText("old"), "N");
  EXPECT_FALSE(Exists(Path("new")));
  // "new" has already moved, so the same rename now fails, and the target must keep the "N" it got
  // from the first.
  const Status missing = RenameReplacingUnflushed(Path("new"), Path("old"));
  EXPECT_EQ(missing.system_error(), ENOENT);
  EXPECT_EQ(missing.message(),
            "cannot rename " + Path("new") + " to " + Path("old") + ": No such file or directory");
  EXPECT_EQ(ReadText("old"), "N");

  // The path may name a file or a folder. It is opened first, which is why a missing one fails
  // with the message of the open.
  EXPECT_TRUE(FlushFileSystem(Path("old")));
  EXPECT_TRUE(FlushFileSystem(m_dir));
  EXPECT_EQ(FlushFileSystem(Path("gone")).message(),
            "cannot open " + Path("gone") + ": No such file or directory");
}

}  // namespace
}  // namespace platform
