/*
 * Checks the two ways a ReplacementFile can end: committed, when the new bytes take over the
 * target's name, and dropped, when the target keeps its old bytes. The order is Create, then
 * WriteAt and StartWriteback, then Commit or destruction. Both tests count the folder's entries at
 * the end, so a leftover temporary file would show up as a second one.
 */
#include "engine/replacement_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace Vela3D {
namespace {

using support::TempFolder;

std::size_t EntryCount(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// Writes from several threads with background flushes between them, as the
// archive writer does, and commits over a file someone still reads.
TEST(ReplacementFileTest, ConcurrentWritesWithBackgroundFlushesReplaceAnOpenTarget) {
  TempFolder folder;
  folder.Write("a.pack", "old content");
  const std::string target = (folder.path() / "a.pack").string();
  // Opened before Create, so this descriptor stays bound to the old file and can show after Commit
  // that its bytes were not overwritten in place.
  const int reader = open(target.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);

  auto out = ReplacementFile::Create(target);
  ASSERT_TRUE(out) << out.message();
  const std::string piece(64 * 1024, 'x');
  std::vector<std::thread> writers;
  for (int k = 0; k < 4; ++k) {
    writers.emplace_back([&, k] {
      std::string bytes = piece;
      // The first byte marks the writer, so a piece at a wrong offset is noticed: writer 2 must
      // leave '2' at 131072.
      bytes[0] = static_cast<char>('0' + k);
      ASSERT_TRUE(out->WriteAt(bytes.data(), bytes.size(), k * piece.size()));
      out->StartWriteback();
    });
  }
  // The threads use out by reference, so all must be done before Commit.
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(out->Commit());

  const std::string now = folder.Read("a.pack");
  ASSERT_EQ(now.size(), 4 * piece.size());
  for (int k = 0; k < 4; ++k) EXPECT_EQ(now[k * piece.size()], '0' + k);
  EXPECT_EQ(EntryCount(folder.path()), 1u);  // no temporary file left
  // Exactly the 11 bytes of the old text with no terminator, hence the explicit length below.
  char old[11] = {};
  EXPECT_EQ(pread(reader, old, sizeof old, 0), 11);
  EXPECT_EQ(std::string(old, 11), "old content");
  close(reader);
}

TEST(ReplacementFileTest, DroppedWithoutCommitLeavesTheTargetAndNoTemporaryFile) {
  TempFolder folder;
  folder.Write("a.pack", "old");
  {
    // The inner scope makes the destructor run before the folder is looked at.
    auto out = ReplacementFile::Create((folder.path() / "a.pack").string());
    ASSERT_TRUE(out) << out.message();
    ASSERT_TRUE(out->WriteAt("new", 3, 0));
    out->StartWriteback();
  }
  EXPECT_EQ(folder.Read("a.pack"), "old");
  EXPECT_EQ(EntryCount(folder.path()), 1u);
}

}  // namespace
}  // namespace Vela3D
