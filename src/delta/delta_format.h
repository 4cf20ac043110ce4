// The byte layout of one delta (doc/formats/delta.md), all integers
// little-endian:
//
//   header (112 bytes):
//     magic "~Tumbly delta~\r\n" | format u32 = 1 | flags u32 = 0 |
//     base size u64 | result size u64 | base hash (32) | result hash (32) |
//     segment count u32 | reserved u32 = 0
//   segment table, one 32-byte entry per segment, in result order:
//     base offset u64 | base length u64 | result length u64 | frame length u64
//   the segments' zstd frames, back to back in the same order, nothing after.
//
// The short form, for a small result coded in one piece against the whole
// base:
//   magic "~d" | base hash, its first 8 bytes | one zstd frame without its
//   magic number (ZSTD_f_zstd1_magicless), to the end
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace delta {

inline constexpr std::string_view kDeltaMagic = "~Tumbly delta~\r\n";
inline constexpr std::uint32_t kDeltaFormat = 1;

inline constexpr std::size_t kDeltaHeaderBytes = 112;
inline constexpr std::size_t kFormatOffset = 16;
inline constexpr std::size_t kFlagsOffset = 20;
inline constexpr std::size_t kBaseSizeOffset = 24;
inline constexpr std::size_t kResultSizeOffset = 32;
inline constexpr std::size_t kBaseHashOffset = 40;
inline constexpr std::size_t kResultHashOffset = 72;
inline constexpr std::size_t kSegmentCountOffset = 104;
inline constexpr std::size_t kReservedOffset = 108;

inline constexpr std::string_view kShortMagic = "~d";
inline constexpr std::size_t kShortBaseHashOffset = 2;
inline constexpr std::size_t kShortBaseHashBytes = 8;
inline constexpr std::size_t kShortHeaderBytes = kShortBaseHashOffset + kShortBaseHashBytes;
// The largest result the maker gives the short form.
inline constexpr std::uint64_t kShortMaxResult = std::uint64_t{1} << 20;

inline constexpr std::size_t kSegmentEntryBytes = 32;
inline constexpr std::size_t kEntryBaseOffset = 0;
inline constexpr std::size_t kEntryBaseLength = 8;
inline constexpr std::size_t kEntryResultLength = 16;
inline constexpr std::size_t kEntryFrameLength = 24;

}  // namespace delta
