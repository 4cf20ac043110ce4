/*
 * Checks line reading, trimming and block access on the engine's streams, down to the exact counts
 * that callers get back. LineTest runs its tests on both kinds of stream: Make() puts the given
 * bytes behind a memory stream or a file stream, and the test reads through the common DataStream
 * pointer. Where the two kinds differ, as in how SkipLine counts the delimiter, separate tests pin
 * each behaviour. The calls in a test run in sequence on one stream, so an expectation depends on
 * where the call before it left the position.
 */
#include "engine/data_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/file.h"
#include "engine/memory_data_stream.h"
#include "support/temp_folder.h"

namespace Vela3D {
namespace {

using support::TempFolder;

// Both kinds of stream over the same bytes, so the shared line rules are
// checked on each.
class LineTest : public ::testing::TestWithParam<bool> {
 protected:
  // False gives the memory stream, true the file. The pointer belongs to a fixture member, so it
  // must not outlive the fixture.
  DataStream* Make(const std::string& bytes) {
    if (!GetParam()) {
      m_memory = std::make_unique<MemoryDataStream>(bytes.data(),
                                                    static_cast<uint32_t>(bytes.size()), true);
      return m_memory.get();
    }
    m_dir.Write("lines.txt", bytes);
    return m_file.Open(m_dir.Wide("lines.txt"));
  }
  TempFolder m_dir;
  File m_file;
  std::unique_ptr<MemoryDataStream> m_memory;
};

TEST_P(LineTest, GetLineKeepsTheLastPieceOfALongLineAndDropsCr) {
  // A long line is read in pieces of at most 1023 characters, each replacing the one before. 1030
  // + 7 = 1037 characters therefore leave 1037 - 1023 = 14: seven a's and bcdefgh.
  DataStream* s = Make(std::string(1030, 'a') + "bcdefgh\n\nwin\r\n  pad \t\nlast");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->GetLine(false), "aaaaaaabcdefgh");  // 1037 characters: the last 14
  EXPECT_STREQ(s->GetLine(), "");
  EXPECT_STREQ(s->GetLine(false), "win");
  EXPECT_STREQ(s->GetLine(true), "pad");
  EXPECT_STREQ(s->GetLine(), "last");
  EXPECT_TRUE(s->Eof() || s->Tell() == s->GetSize());
}

TEST_P(LineTest, ReadLineStopsAtMaxCountAndLeavesTheRest) {
  DataStream* s = Make("abcdefgh;ij\r;k");
  ASSERT_NE(s, nullptr);
  char out[16];
  // The limit of 3 is reached before a delimiter, so the next call goes on at d. A delimiter that
  // ends a line is consumed but not counted: defgh gives 5.
  EXPECT_EQ(s->ReadLine(out, 3, ";"), 3u);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(s->ReadLine(out, 15, ";"), 5u);
  EXPECT_STREQ(out, "defgh");
  EXPECT_EQ(s->ReadLine(out, 15, ";"), 3u);  // no line feed in the set: CR stays
  EXPECT_STREQ(out, "ij\r");
  EXPECT_EQ(s->ReadLine(out, 15, "\n;"), 1u);
  EXPECT_STREQ(out, "k");
  EXPECT_EQ(s->ReadLine(out, 15, ";"), 0u);
  EXPECT_STREQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, LineTest, ::testing::Bool());

TEST(DataStreamTest, GetLineOfExactly1030Characters) {
  const std::string line = std::string(1023, 'x') + "1234567";
  MemoryDataStream s(line.data(), static_cast<uint32_t>(line.size()), true);
  EXPECT_STREQ(s.GetLine(), "1234567");
}

TEST(DataStreamTest, FileLineReadingQuirks) {
  TempFolder dir;
  std::string bytes = std::string(2000, 'y') + "\nnext\n";
  bytes += std::string(1022, 'z') + "\r\nafter\nnul";
  bytes.push_back('\0');
  bytes += "tail";
  dir.Write("q.txt", bytes);
  File file;
  DataStream* s = file.Open(dir.Wide("q.txt"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->SkipLine("\n"), 1024u);  // never more than 1024 characters
  EXPECT_EQ(s->Tell(), 1024u);
  // 2000 - 1024 = 976 y's remain. The line feed is consumed too but not counted, unlike in the
  // memory stream.
  EXPECT_EQ(s->SkipLine("\n"), 976u);
  char out[1100];
  EXPECT_EQ(s->ReadLine(out, 1099, "\n"), 4u);
  // The CR ends the first piece of 1023; it still is not part of the line.
  EXPECT_EQ(s->ReadLine(out, 1099, "\n"), 1022u);
  EXPECT_EQ(std::string(out), std::string(1022, 'z'));
  EXPECT_STREQ(s->GetLine(), "after");
  EXPECT_EQ(s->ReadLine(out, 1099, "\n"), 3u);  // a NUL byte ends the line
  EXPECT_STREQ(out, "nul");
  // With no destination the bytes are still consumed and counted: the four of "tail", left behind
  // the NUL.
  EXPECT_EQ(s->ReadLine(nullptr, 1099, "\n"), 4u);
  EXPECT_EQ(s->ReadLine(out, 0, "\n"), 0u);
}

TEST(DataStreamTest, MemoryLineReadingQuirks) {
  std::string bytes = "a";
  bytes.push_back('\0');
  bytes += "b\r\n" + std::string(2000, 'w') + "\nend";
  MemoryDataStream s(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
  char out[8];
  EXPECT_EQ(s.ReadLine(out, 7, "\n"), 3u);  // the NUL byte is stored
  // Four bytes are compared to cover the terminator after b as well. The CR is dropped because the
  // set contains a line feed.
  EXPECT_EQ(std::memcmp(out, "a\0b", 4), 0);
  EXPECT_EQ(s.SkipLine("\n"), 2001u);  // whole line, delimiter counted
  EXPECT_EQ(s.SkipLine("\n"), 3u);
  EXPECT_TRUE(s.Eof());
}

TEST(DataStreamTest, TrimStripsOnlyWhatItIsAskedTo) {
  struct Case {
    const char* in;
    bool left, right;
    const char* out;
  };
  const Case cases[] = {
      {" \t\r\n", true, true, ""},       {"  a b  ", true, false, "a b  "},
      {"  a b  ", false, true, "  a b"}, {"  a b  ", false, false, "  a b  "},
      {"\n x\t", true, true, "x"},
  };
  for (const Case& c : cases) {
    char text[16];
    // Trim edits its argument in place, so the literal is copied into a writable array first.
    std::strcpy(text, c.in);
    DataStream::Trim(text, c.left, c.right);
    EXPECT_STREQ(text, c.out) << c.in;
  }
}

TEST(MemoryDataStreamTest, CopyingAndBorrowingConstructors) {
  uint8_t data[4] = {1, 2, 3, 4};
  MemoryDataStream copy(data, 4, true);
  MemoryDataStream borrowed(u"b", data, 4, false);
  data[0] = 9;
  uint8_t byte = 0;
  EXPECT_EQ(copy.Read(&byte, 1), 1u);
  EXPECT_EQ(byte, 1);
  EXPECT_EQ(borrowed.Read(&byte, 1), 1u);
  EXPECT_EQ(byte, 9);
  EXPECT_EQ(borrowed.GetName(), u"b");
  EXPECT_EQ(borrowed.GetDataBuffer(), data);
  EXPECT_EQ(copy.Write(data, 4), 0u);

  MemoryDataStream from_stream(u"s", copy, true);  // the source's size, one Read
  EXPECT_EQ(from_stream.GetSize(), 4u);
  EXPECT_EQ(from_stream.GetDataBuffer()[0], 2);  // copy was past its first byte
  // Only 2, 3 and 4 were left to read, so the last byte of the new block stays zero.
  EXPECT_EQ(from_stream.GetDataBuffer()[3], 0);

  auto adopted = std::make_unique<uint8_t[]>(3);
  MemoryDataStream owner(u"o", adopted.release(), 3, true);
  owner.Close();
  EXPECT_EQ(owner.GetSize(), 0u);
  EXPECT_EQ(owner.GetDataBuffer(), nullptr);

  MemoryDataStream kept(data, 4, false);
  kept.Close();  // flag clear: nothing changes
  EXPECT_EQ(kept.GetSize(), 4u);
}

TEST(MemoryDataStreamTest, PositionStaysInsideTheBlock) {
  const char text[] = "0123456789";
  // Size 10 leaves out the literal's terminator. Positions are clamped to 0..10, so a read of 4
  // from position 7 yields 3.
  MemoryDataStream s(text, 10, true);
  s.Skip(-5);
  EXPECT_EQ(s.Tell(), 0u);
  s.Skip(100);
  EXPECT_EQ(s.Tell(), 10u);
  EXPECT_TRUE(s.Eof());
  char out[4];
  EXPECT_EQ(s.Read(out, 4), 0u);
  s.Seek(1000);
  EXPECT_EQ(s.Tell(), 10u);
  s.Seek(7);
  EXPECT_EQ(s.Read(out, 4), 3u);
  EXPECT_EQ(s.Read(out, 0), 0u);
}

}  // namespace
}  // namespace Vela3D
