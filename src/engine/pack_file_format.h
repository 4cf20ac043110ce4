// Byte layout of game archives; the format is described in
// doc/formats/game_archive.md. All integers are unsigned 32-bit
// little-endian; names are UTF-16LE, NUL-terminated, in 128-byte fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/byte_order.h"

namespace Vela3D::pack_format {

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kNameFieldSize = 128;
inline constexpr std::size_t kMaxNameUnits = kNameFieldSize / 2 - 1;  // 63 + terminator
inline constexpr std::size_t kFilterRecordSize = 128;
inline constexpr std::size_t kDirRecordSize = 132;
inline constexpr std::size_t kMemberRecordSize = 140;
// Parent or directory index of an entry directly under the archive's top.
inline constexpr uint32_t kTopIndex = 0xFFFFFFFF;
inline constexpr const char16_t* kDefaultExtension = u"PACK";

// 16 + 128F + 132D + 140N: where member data starts.
inline uint64_t TableSize(uint64_t filters, uint64_t dirs, uint64_t members) {
  return kHeaderSize + kFilterRecordSize * filters + kDirRecordSize * dirs +
         kMemberRecordSize * members;
}

using platform::LoadLe32;
using platform::StoreLe32;

// The name before the first NUL unit of the field; false when the field
// holds no terminator.
bool ReadNameField(const uint8_t* field, std::u16string& name);
// Writes the name, its terminator and zero padding; false (field zeroed)
// when the name has more than kMaxNameUnits units.
bool WriteNameField(uint8_t* field, const std::u16string& name);

// A directory record: one path component and its parent's index.
struct SkeletonDir {
  std::u16string name;
  uint32_t parent = kTopIndex;
};
// The bytes of an archive with one zlib filter, these directories and no
// members yet: what a new archive is built on (PackFile opens it, members
// are appended, WriteFile writes the whole). False when a name is too long.
bool BuildSkeleton(const std::vector<SkeletonDir>& dirs, std::string& bytes);

}  // namespace Vela3D::pack_format
