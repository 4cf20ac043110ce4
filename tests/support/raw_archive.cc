/*
 * Writes and parses a game archive as one byte string. A 16-byte header holds the counts, followed
 * by 128-byte filter names, 132-byte folder records and 140-byte member records, then the members'
 * stored bytes in record order. No record holds an offset, so both directions find data by adding
 * up stored sizes. Each filter is one more round of the chunked zlib form around the data.
 */
#include "support/raw_archive.h"

#include <zlib.h>

#include <algorithm>

namespace Vela3D::testing {
namespace {

// Little-endian, lowest byte first: 10240 (0x2800) becomes 00 28 00 00.
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Does no bounds check; callers make sure that four bytes follow `at`.
uint32_t Get32(const std::string& in, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<uint8_t>(in[at + static_cast<std::size_t>(i)]);
  return v;
}

// A name takes exactly 128 bytes: up to 64 UTF-16 units, low byte first, padded with zeros. Longer
// names are cut.
void PutName(std::string& out, const std::u16string& name) {
  std::string field(128, '\0');
  for (std::size_t i = 0; i < name.size() && i < 64; ++i) {
    field[2 * i] = static_cast<char>(name[i] & 0xFF);
    field[2 * i + 1] = static_cast<char>(name[i] >> 8);
  }
  out += field;
}

bool GetName(const std::string& in, std::size_t at, std::u16string& name) {
  name.clear();
  for (std::size_t i = 0; i < 128; i += 2) {
    const auto unit = static_cast<char16_t>(static_cast<uint8_t>(in[at + i]) |
                                            static_cast<uint8_t>(in[at + i + 1]) << 8);
    if (unit == 0) return true;
    name.push_back(unit);
  }
  // All 64 units were used without a terminating zero, which counts as malformed; the longest name
  // that reads back has 63 units.
  return false;
}

}  // namespace

std::string ZlibChunks(const std::string& data) {
  std::string out;
  // Each chunk is its raw size, its packed size and the packed bytes. 25000 bytes make chunks of
  // 10240, 10240 and 4520; empty data makes none.
  for (std::size_t at = 0; at < data.size(); at += 10240) {
    const std::size_t n = std::min<std::size_t>(10240, data.size() - at);
    // Goes in as the buffer's capacity and comes back from compress as the length used, which is
    // what gets stored.
    uLongf size = compressBound(static_cast<uLong>(n));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size,
             reinterpret_cast<const Bytef*>(data.data() + at), static_cast<uLong>(n));
    Put32(out, static_cast<uint32_t>(n));
    Put32(out, static_cast<uint32_t>(size));
    out.append(packed.data(), size);
  }
  return out;
}

bool UnZlibChunks(const std::string& stored, std::string& data) {
  data.clear();
  std::size_t at = 0;
  while (at < stored.size()) {
    if (stored.size() - at < 8) return false;
    const uint32_t raw = Get32(stored, at);
    const uint32_t packed = Get32(stored, at + 4);
    // Comparing with what is left, rather than adding to `at`, cannot wrap, since the check above
    // has ensured 8 bytes.
    if (raw == 0 || raw > 10240 || packed > 11264 || stored.size() - at - 8 < packed) return false;
    std::string chunk(raw, '\0');
    uLongf size = raw;
    if (uncompress(reinterpret_cast<Bytef*>(chunk.data()), &size,
                   reinterpret_cast<const Bytef*>(stored.data() + at + 8), packed) != Z_OK ||
        size != raw) {
      return false;
    }
    data += chunk;
    at += 8 + packed;
  }
  return true;
}

std::string BuildArchive(const RawArchive& archive) {
  std::string out;
  Put32(out, 0);
  Put32(out, archive.filters);
  Put32(out, static_cast<uint32_t>(archive.dirs.size()));
  Put32(out, static_cast<uint32_t>(archive.members.size()));
  for (uint32_t i = 0; i < archive.filters; ++i) PutName(out, u"Z-Lib Filter");
  for (const RawDir& dir : archive.dirs) {
    PutName(out, dir.name);
    Put32(out, dir.parent);
  }
  std::string data;
  for (const RawMember& member : archive.members) {
    std::string stored = member.data;
    for (uint32_t i = 0; i < archive.filters; ++i) stored = ZlibChunks(stored);
    // The override goes in after filtering, so these bytes are written exactly as given and the
    // stored size follows them.
    if (member.stored) stored = *member.stored;
    PutName(out, member.name);
    Put32(out, member.dir);
    Put32(out, member.decoded_size.value_or(static_cast<uint32_t>(member.data.size())));
    Put32(out, static_cast<uint32_t>(stored.size()));
    data += stored;
  }
  return out + data;
}

bool ParseArchive(const std::string& bytes, RawArchive& archive) {
  if (bytes.size() < 16) return false;
  archive = {};
  archive.filters = Get32(bytes, 4);
  const uint64_t dirs = Get32(bytes, 8);
  const uint64_t members = Get32(bytes, 12);
  // 64-bit sums keep large 32-bit counts from wrapping. One filter, 2 folders and 3 members put
  // the data at 16 + 128 + 264 + 420 = 828.
  uint64_t at = 16 + 128ull * archive.filters;
  const uint64_t data_start = at + 132 * dirs + 140 * members;
  // This one check covers every fixed-size record read below, as they all lie before `data_start`.
  if (data_start > bytes.size()) return false;
  for (uint64_t i = 0; i < dirs; ++i, at += 132) {
    RawDir& dir = archive.dirs.emplace_back();
    if (!GetName(bytes, at, dir.name)) return false;
    dir.parent = Get32(bytes, at + 128);
    if (dir.parent != kTop && dir.parent >= dirs) return false;
  }
  uint64_t data = data_start;
  for (uint64_t i = 0; i < members; ++i, at += 140) {
    RawMember& member = archive.members.emplace_back();
    if (!GetName(bytes, at, member.name)) return false;
    member.dir = Get32(bytes, at + 128);
    member.decoded_size = Get32(bytes, at + 132);
    const uint32_t stored = Get32(bytes, at + 136);
    if (member.dir != kTop && member.dir >= dirs) return false;
    if (data + stored > bytes.size()) return false;
    // Both the stored and the decoded form are kept, so building from a parsed archive writes the
    // same stored bytes again.
    member.stored = bytes.substr(data, stored);
    member.data = *member.stored;
    for (uint32_t f = 0; f < archive.filters; ++f) {
      std::string decoded;
      if (!UnZlibChunks(member.data, decoded)) return false;
      member.data = decoded;
    }
    if (member.data.size() != *member.decoded_size) return false;
    data += stored;
  }
  return data == bytes.size();  // nothing after the last member
}

}  // namespace Vela3D::testing
