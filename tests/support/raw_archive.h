// Game archives built and read byte by byte, for tests: an independent
// reading of the format, using the reference zlib for the chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vela3D::testing {

inline constexpr uint32_t kTop = 0xFFFFFFFF;

struct RawDir {
  std::u16string name;
  uint32_t parent = kTop;
};

struct RawMember {
  std::u16string name;
  uint32_t dir = kTop;
  std::string data;  // decoded content
  // Overrides for damaged fixtures.
  std::optional<uint32_t> decoded_size;
  std::optional<std::string> stored;  // stored bytes as they are
};

struct RawArchive {
  uint32_t filters = 1;
  std::vector<RawDir> dirs;
  std::vector<RawMember> members;
};

// The chunked zlib form made with zlib's compress at its default level.
std::string ZlibChunks(const std::string& data);
// Undoes ZlibChunks; false for anything malformed.
bool UnZlibChunks(const std::string& stored, std::string& data);

std::string BuildArchive(const RawArchive& archive);

// Reads every record and decodes every member; false for anything the
// format does not allow. Member data are decoded through `filters` rounds.
bool ParseArchive(const std::string& bytes, RawArchive& archive);

}  // namespace Vela3D::testing
