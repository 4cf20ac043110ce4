/*
 * Converts names to and from fixed-size fields and lays out a memberless archive table: header,
 * one filter record, then the directories in the given order.
 */
#include "engine/pack_file_format.h"

#include <cstring>

#include "engine/zlib_filter.h"

namespace Vela3D::pack_format {

bool ReadNameField(const uint8_t* field, std::u16string& name) {
  name.clear();
  for (std::size_t i = 0; i < kNameFieldSize; i += 2) {
    const auto unit = static_cast<char16_t>(platform::LoadLe16(field + i));
    if (unit == u'\0') return true;
    name.push_back(unit);
  }
  return false;
}

bool WriteNameField(uint8_t* field, const std::u16string& name) {
  std::memset(field, 0, kNameFieldSize);
  // At most 63 units fill 126 bytes, leaving the last two zeroed as terminator.
  if (name.size() > kMaxNameUnits) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    platform::StoreLe16(field + 2 * i, name[i]);
  }
  return true;
}

bool BuildSkeleton(const std::vector<SkeletonDir>& dirs, std::string& bytes) {
  // Two directories give 16 + 128 + 264 = 408 bytes; the zero fill also sets the member count at
  // offset 12.
  bytes.assign(TableSize(1, dirs.size(), 0), '\0');
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  StoreLe32(p + 4, 1);
  StoreLe32(p + 8, static_cast<uint32_t>(dirs.size()));
  p += kHeaderSize;
  WriteNameField(p, ZLibFilter::kName);
  p += kFilterRecordSize;
  for (const SkeletonDir& dir : dirs) {
    if (!WriteNameField(p, dir.name)) return false;
    StoreLe32(p + kNameFieldSize, dir.parent);
    p += kDirRecordSize;
  }
  return true;
}

}  // namespace Vela3D::pack_format
