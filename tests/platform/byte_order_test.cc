/*
 * Checks the little-endian loads and stores against a table of byte patterns, through pointers and
 * spans, at aligned and unaligned offsets. Placed builds the expected buffer byte by byte,
 * independently of the functions under test, so loads read from it and stores are compared with
 * it. The static_asserts at the end repeat a sample of the checks during compilation, where a
 * failure stops the build.
 */
#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>

namespace platform {
namespace {

// Eight bytes as they stand in a file and the words they start with.
struct Pattern {
  // The three words below all start at bytes[0] and overlap: u16 is the low half of u32, and u32
  // the low half of u64.
  std::array<std::uint8_t, 8> bytes;
  std::uint16_t u16;
  std::uint32_t u32;
  std::uint64_t u64;
};

constexpr Pattern kPatterns[] = {
    {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0x0201, 0x04030201, 0x0807060504030201},
    // The top bit of each word set: no sign extension on the way in.
    {{0x00, 0x80, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80}, 0x8000, 0x80008000, 0x8000000080008000},
    {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF},
    {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 0, 0},
    // A ZIP local header's signature, then a version and flags.
    {{0x50, 0x4B, 0x03, 0x04, 0x14, 0x00, 0x08, 0x00}, 0x4B50, 0x04034B50, 0x0008001404034B50},
    {{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}, 0xCDEF, 0x89ABCDEF, 0x0123456789ABCDEF},
};

// Occurs in none of the patterns, so a byte left unwritten or written outside the word shows up in
// the comparison.
constexpr std::uint8_t kFill = 0xA5;

// A buffer of kFill with the pattern's first `width` bytes at `offset`.
std::array<std::uint8_t, 24> Placed(const Pattern& pattern, std::size_t offset, std::size_t width) {
  std::array<std::uint8_t, 24> buffer;
  buffer.fill(kFill);
  for (std::size_t i = 0; i < width; ++i) buffer[offset + i] = pattern.bytes[i];
  return buffer;
}

TEST(ByteOrderTest, LoadsReadLittleEndianAtEveryOffset) {
  for (const Pattern& pattern : kPatterns) {
    // Offsets 0 to 8 cover each alignment of an eight-byte word; the furthest word ends at byte 16
    // of 24, so filler follows it.
    for (std::size_t offset = 0; offset < 9; ++offset) {
      SCOPED_TRACE(testing::Message() << "u64 " << std::hex << pattern.u64 << " at " << offset);
      const auto buffer = Placed(pattern, offset, 8);
      const std::uint8_t* p = buffer.data() + offset;
      // Runs to the end of the buffer, so the span is longer than the word and the load must take
      // only its first bytes.
      const auto span = std::span<const std::uint8_t>(buffer).subspan(offset);
      EXPECT_EQ(LoadLe16(p), pattern.u16);
      EXPECT_EQ(LoadLe32(p), pattern.u32);
      EXPECT_EQ(LoadLe64(p), pattern.u64);
      EXPECT_EQ(LoadLe16(span), pattern.u16);
      EXPECT_EQ(LoadLe32(span), pattern.u32);
      EXPECT_EQ(LoadLe64(span), pattern.u64);
    }
  }
}

TEST(ByteOrderTest, StoresWriteLittleEndianAndNothingAround) {
  using Buffer = std::array<std::uint8_t, 24>;
  for (const Pattern& pattern : kPatterns) {
    for (std::size_t offset = 0; offset < 9; ++offset) {
      SCOPED_TRACE(testing::Message() << "u64 " << std::hex << pattern.u64 << " at " << offset);
      Buffer by_pointer;
      Buffer by_span;
      // Compares whole buffers: with width 2 at offset 3, bytes 3 and 4 must hold the pattern and
      // the other 22 the filler.
      const auto check = [&](std::size_t width) {
        EXPECT_EQ(by_pointer, Placed(pattern, offset, width)) << width << " bytes by pointer";
        EXPECT_EQ(by_span, Placed(pattern, offset, width)) << width << " bytes by span";
      };

      by_pointer.fill(kFill);
      by_span.fill(kFill);
      StoreLe16(by_pointer.data() + offset, pattern.u16);
      StoreLe16(std::span(by_span).subspan(offset), pattern.u16);
      check(2);

      // Refilled before each width, so bytes from the narrower store cannot hide one that this
      // store misses.
      by_pointer.fill(kFill);
      by_span.fill(kFill);
      StoreLe32(by_pointer.data() + offset, pattern.u32);
      StoreLe32(std::span(by_span).subspan(offset), pattern.u32);
      check(4);

      by_pointer.fill(kFill);
      by_span.fill(kFill);
      StoreLe64(by_pointer.data() + offset, pattern.u64);
      StoreLe64(std::span(by_span).subspan(offset), pattern.u64);
      check(8);
    }
  }
}

// The order a big-endian host swaps into before and after memcpy.
TEST(ByteOrderTest, ByteSwapReversesTheBytes) {
  EXPECT_EQ(ByteSwap(std::uint16_t{0x0201}), 0x0102);
  EXPECT_EQ(ByteSwap(std::uint32_t{0x04030201}), 0x01020304u);
  EXPECT_EQ(ByteSwap(std::uint64_t{0x0807060504030201}), 0x0102030405060708u);
  // The top bit moves to the lowest byte with no sign bits smeared in.
  EXPECT_EQ(ByteSwap(std::uint32_t{0x80000000}), 0x00000080u);
}

// Constant expressions take the byte-by-byte path; it must agree with the
// run-time one above.
constexpr std::array<std::uint8_t, 8> StoredAtCompileTime() {
  // Three stores at offsets 0, 2 and 4 fill the eight bytes without a gap: 0x0201 gives 01 02,
  // 0x0403 gives 03 04, and 0x08070605 gives 05 to 08.
  std::array<std::uint8_t, 8> bytes{};
  StoreLe16(bytes.data(), 0x0201);
  StoreLe16(std::span(bytes).subspan(2), 0x0403);
  StoreLe32(bytes.data() + 4, 0x08070605);
  return bytes;
}
static_assert(StoredAtCompileTime() == kPatterns[0].bytes);
// An odd offset: the bytes there are 80 00 80 00, read as 0x0080 in two bytes and 0x00800080 in
// four.
static_assert(LoadLe16(kPatterns[1].bytes.data() + 1) == 0x0080);
static_assert(LoadLe32(std::span(kPatterns[1].bytes).subspan(1)) == 0x00800080);
static_assert(LoadLe64(kPatterns[5].bytes.data()) == kPatterns[5].u64);
static_assert(ByteSwap(std::uint64_t{0x0123456789ABCDEF}) == 0xEFCDAB8967452301u);

}  // namespace
}  // namespace platform
