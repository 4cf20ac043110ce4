#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "support/temp_folder.h"
#include "support/unprivileged.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using support::TempFolder;

std::size_t EntryCount(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
  return n;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Writes from several threads with background flushes between them, as the
// archive writer does, and commits over a file someone still reads.
TEST(AtomicFileWriterTest, ConcurrentWritesWithBackgroundFlushesReplaceAnOpenTarget) {
  TempFolder folder;
  folder.Write("a.pack", "old content");
  const std::string target = folder.File("a.pack");
  const int reader = open(target.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);

  auto out = AtomicFileWriter::CreateKeepingMode(target);
  ASSERT_TRUE(out) << out.message();
  const std::string piece(64 * 1024, 'x');
  std::vector<std::thread> writers;
  writers.reserve(4);
  for (int k = 0; k < 4; ++k) {
    writers.emplace_back([&, k] {
      std::string bytes = piece;
      bytes[0] = static_cast<char>('0' + k);
      ASSERT_TRUE(out->WriteAt(bytes.data(), bytes.size(), k * piece.size()));
      out->StartWriteback();
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(out->Commit());
  EXPECT_TRUE(out->folder_flush()) << out->folder_flush().message();

  const std::string now = folder.Read("a.pack");
  ASSERT_EQ(now.size(), 4 * piece.size());
  for (int k = 0; k < 4; ++k) EXPECT_EQ(now[k * piece.size()], '0' + k);
  EXPECT_EQ(EntryCount(folder.path()), 1u);  // no temporary file left
  char old[11] = {};
  EXPECT_EQ(pread(reader, old, sizeof old, 0), 11);
  EXPECT_EQ(std::string(old, 11), "old content");
  close(reader);
}

TEST(AtomicFileWriterTest, DroppedWithoutCommitLeavesTheTargetAndNoTemporaryFile) {
  TempFolder folder;
  folder.Write("a.pack", "old");
  {
    auto out = AtomicFileWriter::CreateKeepingMode(folder.File("a.pack"));
    ASSERT_TRUE(out) << out.message();
    ASSERT_TRUE(out->WriteAt("new", 3, 0));
    out->StartWriteback();
  }
  EXPECT_EQ(folder.Read("a.pack"), "old");
  EXPECT_EQ(EntryCount(folder.path()), 1u);
}

// A file replaced in place keeps its exact bits (set-group-id included);
// a new one gets the mode given, less the umask.
TEST(AtomicFileWriterTest, KeepingModeTakesTheTargetsBitsWhenThereIsOne) {
  TempFolder folder;
  folder.Write("kept", "old");
  ASSERT_EQ(::chmod(folder.File("kept").c_str(), 02750), 0);
  const mode_t mask = ::umask(022);
  for (const char* name : {"kept", "new"}) {
    auto out = AtomicFileWriter::CreateKeepingMode(folder.File(name));
    ASSERT_TRUE(out) << out.message();
    ASSERT_TRUE(out->Write("bytes"));
    ASSERT_TRUE(out->Commit());
  }
  ::umask(mask);
  EXPECT_EQ(ModeOf(folder.File("kept")), 02750u);
  EXPECT_EQ(ModeOf(folder.File("new")), 0644u);
  EXPECT_EQ(folder.Read("kept"), "bytes");
}

// A rename that cannot happen leaves the target, removes the temporary
// file and says why, errno included.
TEST(AtomicFileWriterTest, FailedRenameLeavesTheTargetAndCarriesTheReason) {
  TempFolder folder;
  fs::create_directory(folder.path() / "busy");
  folder.Write("busy/inside", "x");
  auto out = AtomicFileWriter::Create(folder.File("busy"));
  ASSERT_TRUE(out) << out.message();
  ASSERT_TRUE(out->Write("new"));
  const Status committed = out->Commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.message(),
            "cannot rename over " + folder.File("busy") + ": " + std::strerror(EISDIR));
  EXPECT_EQ(committed.system_error(), EISDIR);
  EXPECT_EQ(folder.Read("busy/inside"), "x");
  EXPECT_EQ(EntryCount(folder.path()), 1u);
  EXPECT_FALSE(out->Write("more"));  // finished
}

// In a folder one may write but not read, the folder cannot be flushed
// after the rename. The new file is in place all the same, so that is a
// success with a warning, never a failure that would claim the old file
// is still there.
TEST(AtomicFileWriterTest, AFolderThatCannotBeFlushedIsAWarningAfterTheRename) {
  TempFolder folder;
  const std::string dir = (folder.path() / "writeonly").string();
  fs::create_directory(dir);
  const std::string target = dir + "/a.dat";
  folder.Write("writeonly/a.dat", "old");
  folder.Write("writeonly/moved", "moved");
  const std::string outcome = support::AsUnprivileged(folder.path(), [&] {
    if (::chmod(dir.c_str(), 0300) != 0) return std::string("cannot chmod");
    auto said = [](const Status& status) { return status ? std::string("ok") : status.message(); };
    std::string result;
    if (auto out = AtomicFileWriter::Create(target); out && out->Write("new")) {
      result += "commit: " + said(out->Commit()) + "\n";
      result += "folder flush: " + said(out->folder_flush()) + "\n";
    }
    if (auto out = AtomicFileWriter::Create(target); out && out->Write("free")) {
      auto name = out->CommitUnderFreeName();
      result += "free name: " + (name ? *name : name.message()) + "\n";
      result += "folder flush: " + said(out->folder_flush()) + "\n";
    }
    result += "rename: " + said(RenameReplacing(dir + "/moved", target)) + "\n";
    ::chmod(dir.c_str(), 0700);
    return result;
  });
  const std::string refused =
      "folder flush: cannot open folder " + dir + ": " + std::strerror(EACCES) + "\n";
  EXPECT_EQ(outcome,
            "commit: ok\n" + refused + "free name: " + target + "-2\n" + refused + "rename: ok\n");
  EXPECT_EQ(folder.Read("writeonly/a.dat"), "moved");
  EXPECT_EQ(folder.Read("writeonly/a.dat-2"), "free");
  EXPECT_EQ(EntryCount(dir), 2u);  // no temporary file left
}

}  // namespace
}  // namespace platform
