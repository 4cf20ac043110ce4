// The file facilities through their API alone, so the same cases hold on
// every system the layer is built for: names beyond the old path limit,
// names outside ASCII, replacement that leaves no mixture, the sweep.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/fd_io.h"
#include "platform/file_system.h"
#include "platform/temp_file.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// generic_u8string puts forward slashes on every system, so results compare equal to paths built
// here with "/". It holds char8_t, hence the copy into a plain string, byte for byte.
std::string Utf8(const fs::path& path) {
  const std::u8string text = path.generic_u8string();
  return {text.begin(), text.end()};
}

// Gives each test a root folder of its own, since GoogleTest builds a new fixture object for every
// test. The random number in the name keeps runs that share the system's temporary folder apart.
class FileApiTest : public ::testing::Test {
 protected:
  FileApiTest() {
    std::random_device random;
    m_root = fs::temp_directory_path() / ("file-api-" + std::to_string(random()));
    fs::create_directories(m_root);
  }
  ~FileApiTest() override {
    // With an error_code remove_all reports failure instead of throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  FileApiTest(const FileApiTest&) = delete;
  FileApiTest& operator=(const FileApiTest&) = delete;

  std::string Path(const std::string& name) const { return Utf8(m_root) + "/" + name; }
  // Lists the root when no folder is given. A failed listing records a test failure and yields an
  // empty vector, so callers can compare the result directly. The order is that of ListFolder, and
  // the tests rely on it being by name.
  std::vector<std::string> Names(const std::string& folder = {}) const {
    auto entries = ListFolder(folder.empty() ? Utf8(m_root) : folder);
    EXPECT_TRUE(entries.ok()) << entries.status().message();
    std::vector<std::string> names;
    if (entries) {
      for (const auto& entry : *entries) names.push_back(entry.name);
    }
    return names;
  }

  fs::path m_root;
};

TEST_F(FileApiTest, ReplacesAcrossLongAndNonAsciiNames) {
  // Past 260 characters on the way down, and UTF-8 names in between.
  std::string folder = Path("d\xc3\xa9j\xc3\xa0-\xe6\x97\xa5\xe6\x9c\xac");
  // Each of the 12 rounds adds a slash and 24 letters, 'a' in the first and 'l' in the last. That
  // makes 300 characters on top of the first folder's path, so the check for more than 300 holds
  // wherever the root lies.
  for (int i = 0; i < 12; ++i) folder += "/" + std::string(24, static_cast<char>('a' + i));
  ASSERT_GT(folder.size(), 300U);
  ASSERT_TRUE(CreateFolders(folder).ok());
  ASSERT_TRUE(IsFolder(folder));
  // The literal is split after \xbc because a hex escape takes every hex digit that follows: the
  // 'b' and 'e' of "ber" would become part of it.
  const std::string file = folder +
                           "/\xc3\xbc"
                           "ber.txt";
  // The first call has no target to replace, the second has one; both must work at this path
  // length.
  ASSERT_TRUE(ReplaceFileAtomically(file, "first").ok());
  ASSERT_TRUE(ReplaceFileAtomically(file, "second, longer").ok());
  auto read = ReadWholeFile(file);
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_EQ(*read, "second, longer");
  EXPECT_EQ(Names(folder), std::vector<std::string>{"\xc3\xbc"
                                                    "ber.txt"});
  auto info = GetFileInfo(file);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, 14U);
  EXPECT_FALSE(info->is_folder);
  EXPECT_TRUE(SetModificationTime(file, 1700000000).ok());
  EXPECT_EQ(GetFileInfo(file)->mtime, 1700000000);
  EXPECT_TRUE(DeleteFile(file).ok());
  EXPECT_FALSE(Exists(file));
  EXPECT_TRUE(DeleteFile(file).ok()) << "a missing file is no error";
  EXPECT_TRUE(RemoveFolderTree(Path("d\xc3\xa9j\xc3\xa0-\xe6\x97\xa5\xe6\x9c\xac")).ok());
  EXPECT_TRUE(Names().empty());
}

TEST_F(FileApiTest, WriterLeavesTheOldFileOrTheNewOne) {
  const std::string target = Path("data.bin");
  ASSERT_TRUE(ReplaceFileAtomically(target, "old").ok());
  {
    // The inner scope ends this writer without a commit, so its destructor has to remove the
    // temporary file and leave the target as it was.
    auto writer = AtomicFileWriter::Create(target);
    ASSERT_TRUE(writer.ok()) << writer.status().message();
    ASSERT_TRUE(writer->Write("new bytes").ok());
    EXPECT_EQ(Names().size(), 2U) << "the temporary file is beside the target";
  }  // never committed
  EXPECT_EQ(*ReadWholeFile(target), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"data.bin"});

  auto writer = AtomicFileWriter::Create(target);
  ASSERT_TRUE(writer.ok());
  // Positioned writes out of order, each where it belongs; the file
  // position is not theirs to keep.
  ASSERT_TRUE(writer->WriteAt("world", 5, 6).ok());
  // The write before this one left offsets 0 to 5 unwritten; these 6 bytes fill them, which makes
  // a file of 11 bytes, "hello world".
  ASSERT_TRUE(writer->WriteAt("hello ", 6, 0).ok());
  writer->StartWriteback();
  char back[5] = {};
  EXPECT_EQ(PreadAll(writer->fd(), back, sizeof back, 6), 5);
  EXPECT_EQ(std::string(back, 5), "world");
  // Offset 9 of 11 leaves "ld", so 2 comes back where 5 were asked.
  EXPECT_EQ(PreadAll(writer->fd(), back, sizeof back, 9), 2) << "short at the end";
  ASSERT_TRUE(writer->Commit().ok());
  // The flush of the folder has a status of its own beside the one Commit returns, so both are
  // checked.
  EXPECT_TRUE(writer->folder_flush().ok());
  EXPECT_EQ(*ReadWholeFile(target), "hello world");
  EXPECT_EQ(Names(), std::vector<std::string>{"data.bin"});
  EXPECT_FALSE(writer->Write("late").ok());
}

TEST_F(FileApiTest, FreeNameCommitNeverReplaces) {
  // The plain name and "-2" are both taken before the commit. Suffixes count from 2, so the first
  // free name is "save-3", and the two older files must keep their contents.
  const std::string target = Path("save");
  ASSERT_TRUE(ReplaceFileAtomically(target, "1").ok());
  ASSERT_TRUE(ReplaceFileAtomically(target + "-2", "2").ok());
  auto writer = AtomicFileWriter::Create(target);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->Write("3").ok());
  auto name = writer->CommitUnderFreeName();
  ASSERT_TRUE(name.ok()) << name.status().message();
  EXPECT_EQ(*name, target + "-3");
  EXPECT_EQ(*ReadWholeFile(target), "1");
  EXPECT_EQ(*ReadWholeFile(target + "-2"), "2");
  EXPECT_EQ(*ReadWholeFile(target + "-3"), "3");
}

TEST_F(FileApiTest, FailuresCarryTheirErrno) {
  ASSERT_TRUE(CreateFolder(Path("sub")).ok());
  EXPECT_EQ(CreateFolder(Path("sub")).system_error(), EEXIST);
  EXPECT_EQ(ReadWholeFile(Path("sub")).status().system_error(), EISDIR);
  EXPECT_EQ(ReadWholeFile(Path("none")).status().system_error(), ENOENT);
  ASSERT_TRUE(ReplaceFileAtomically(Path("sub/big"), "0123456789").ok());
  // The file has 10 bytes: a limit of 9 is one too few and gives EFBIG, while 10 is just enough,
  // as the limit itself is still allowed.
  EXPECT_EQ(ReadWholeFile(Path("sub/big"), 9).status().system_error(), EFBIG);
  EXPECT_EQ(ReadWholeFile(Path("sub/big"), 10).value(), "0123456789");
  // Refused while "big" is inside. Once the rename below has moved it out, the same call succeeds,
  // so the order of these steps matters.
  EXPECT_FALSE(RemoveEmptyFolder(Path("sub")).ok());
  EXPECT_FALSE(RenameReplacing(Path("none"), Path("other")).ok());
  ASSERT_TRUE(RenameReplacing(Path("sub/big"), Path("moved")).ok());
  EXPECT_TRUE(RemoveEmptyFolder(Path("sub")).ok());
  // None of the three parts exists, so the search climbs to the root folder.
  EXPECT_EQ(NearestExistingFolder(Path("gone/deeper/file")), Utf8(m_root));
  EXPECT_TRUE(CopyFile(Path("moved"), Path("copy")).ok());
  EXPECT_TRUE(SameContents(Path("moved"), Path("copy")));
  EXPECT_GT(FreeSpace(Utf8(m_root)).value(), 0U);
}

TEST_F(FileApiTest, OpenFileFollowsTheOpenFlags) {
  const std::string path = Path("\xc3\xa9.dat");
  EXPECT_FALSE(OpenFile(path, O_RDONLY).valid());
  EXPECT_EQ(errno, ENOENT);
  {
    // O_EXCL makes the open fail if the name exists. It succeeds here because the file is new, and
    // the same flags further down must give EEXIST.
    UniqueFd fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(WriteAll(fd.get(), "0123456789"));
    EXPECT_TRUE(SyncFile(fd.get()));
    EXPECT_TRUE(SetFileMode(fd.get(), 0600));
  }
  EXPECT_FALSE(OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600).valid());
  EXPECT_EQ(errno, EEXIST);
  {
    UniqueFd fd = OpenFile(path, O_RDWR);
    ASSERT_TRUE(fd.valid());
    // Cuts the 10 bytes to the first 4, "0123".
    EXPECT_TRUE(TruncateFile(fd.get(), 4));
  }
  EXPECT_EQ(*ReadWholeFile(path), "0123");
  {
    // Without O_APPEND the write would start at offset 0 and overwrite "012" instead of following
    // the "0123".
    UniqueFd fd = OpenFile(path, O_WRONLY | O_APPEND);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(WriteAll(fd.get(), "ab\n"));
  }
  EXPECT_EQ(*ReadWholeFile(path), "0123ab\n") << "bytes as written, no text mode";
  { UniqueFd fd = OpenFile(path, O_WRONLY | O_TRUNC); }
  EXPECT_EQ(*ReadWholeFile(path), "");
}

TEST_F(FileApiTest, SweepRemovesOnlyWhatNoLiveWriterHolds) {
  const std::string target = Path("game.pak");
  // Process 4194300 is not running: its leftover goes.
  ASSERT_TRUE(ReplaceFileAtomically(Path(".game.pak.tmp.4194300.00000000000000aa"), "xyz").ok());
  // Look-alikes that are a player's own.
  ASSERT_TRUE(ReplaceFileAtomically(Path("game.pak.tmp.4194300.00000000000000aa"), "a").ok());
  // Has the leading dot but neither process number nor the hex part, so the sweep must pass it by.
  ASSERT_TRUE(ReplaceFileAtomically(Path(".game.pak.tmp"), "b").ok());
  // One this process is writing stays.
  auto live = CreateTempFileBeside(target, 0644);
  ASSERT_TRUE(live.ok()) << live.status().message();

  TempFileSweep sweep;
  sweep.Beside(target);
  // Only the leftover counts as removed, with the 3 bytes of "xyz". The live file is the one
  // counted as kept; the look-alikes appear in neither number.
  EXPECT_EQ(sweep.removed(), 1U);
  EXPECT_EQ(sweep.removed_bytes(), 3U);
  EXPECT_EQ(sweep.kept(), 1U);
  const std::string live_name = fs::path(live->path).filename().string();
  // In name order '.' comes before 'g', and the bare ".game.pak.tmp" before the longer live name
  // that starts with it.
  EXPECT_EQ(Names(), (std::vector<std::string>{".game.pak.tmp", live_name,
                                               "game.pak.tmp.4194300.00000000000000aa"}));
  // A second sweep, over the whole tree this time, finds nothing to remove: the leftover is gone
  // and `live` still holds its file until the test ends.
  TempFileSweep again;
  again.Tree(Utf8(m_root));
  EXPECT_EQ(again.removed(), 0U);
}

}  // namespace
}  // namespace platform
