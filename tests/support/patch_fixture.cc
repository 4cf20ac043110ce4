/*
 * Builds ZIP files and game archives for tests, reads game archives back, and switches the working
 * folder for a scope. Ordinary ZIPs go through libzip. Raw ones are put together in strings: each
 * entry passes through Compress, its local record goes to one string and its directory record to
 * another, and the two are joined before the end record. MoveOffsets later edits such bytes in
 * place with Get and Set. Game archives pass through a RawArchive, where folders are known by
 * their position in a list, so parents must come before their children. Errors that the writers
 * detect are thrown as exceptions.
 */
#include "support/patch_fixture.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/wide_string.h"
#include "support/raw_archive.h"

namespace install_testing {

namespace fs = std::filesystem;
using Vela3D::testing::RawArchive;

void WriteZip(const fs::path& path, const Entries& entries, bool stored) {
  WriteZipWithMethod(path, entries, stored ? ZIP_CM_STORE : ZIP_CM_DEFAULT);
}

void WriteZipWithMethod(const fs::path& path, const Entries& entries, std::int32_t method) {
  fs::create_directories(path.parent_path());
  int error = 0;
  // ZIP_TRUNCATE drops what an older file at this path held, so the result has just these entries.
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) throw std::runtime_error("zip_open " + path.string());
  for (const auto& [name, bytes] : entries) {
    zip_int64_t index = -1;
    if (!name.empty() && name.back() == '/') {
      index = zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument 0 leaves the bytes with the caller: libzip only borrows them and reads
      // them in zip_close, so `entries` must stay unchanged until then.
      zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
      index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // A source belongs to the archive once zip_file_add succeeds; only after a failure is it
      // still ours to free.
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) throw std::runtime_error("zip add " + name);
    // ZIP_CM_DEFAULT leaves the choice to libzip, and folder entries have no data to compress. The
    // final 0 asks for the method's default level.
    if (method != ZIP_CM_DEFAULT && name.back() != '/' &&
        zip_set_file_compression(zip, index, method, 0) != 0) {
      throw std::runtime_error("zip_set_file_compression " + name);
    }
  }
  // The compressing and writing happen here, so a bad source or a full disk shows up only now.
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close " + path.string());
}

void SetEntryMode(const fs::path& path, const std::string& name,
                  std::optional<std::uint32_t> unix_mode) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), 0, &error);
  if (zip == nullptr) throw std::runtime_error("zip_open " + path.string());
  const zip_int64_t index = zip_name_locate(zip, name.c_str(), 0);
  // The mode sits in the upper 16 bits of the external attributes: 0100755 is 0x81ED and is stored
  // as 0x81ED0000. Without a mode the attributes are 0.
  const bool set =
      index >= 0 && zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0,
                                                     unix_mode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS,
                                                     unix_mode.value_or(0) << 16) == 0;
  // zip_close runs only when the change was accepted. If it fails the handle stays open, so
  // zip_discard is right for both failures; it drops the handle and leaves the file on disk as it
  // was.
  if (!set || zip_close(zip) != 0) {
    zip_discard(zip);
    throw std::runtime_error("cannot set the mode of " + name + " in " + path.string());
  }
}

namespace {

// Low byte first, as ZIP wants it; bits above the lowest 16 are dropped.
void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first: 0x04034b50 comes out as the bytes 50 4B 03 04, which begin with "PK".
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void Put64(std::string& out, std::uint64_t v) {
  Put32(out, static_cast<std::uint32_t>(v));
  Put32(out, static_cast<std::uint32_t>(v >> 32));
}

// Reads `width` bytes as a little-endian number, from the last byte down, so that the first one
// ends up lowest: 2E 01 gives 0x012E. Throws when the field would run past the end.
std::uint64_t Get(const std::string& bytes, std::size_t at, int width) {
  if (at + static_cast<std::size_t>(width) > bytes.size())
    throw std::runtime_error("ZIP cut short");
  std::uint64_t value = 0;
  for (int i = width; i-- > 0;) {
    value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}
// The reverse of Get: overwrites `width` bytes in place, low byte first, and drops higher bits of
// `value`. The string keeps its length; at() throws when a position is past its end.
void Set(std::string& bytes, std::size_t at, int width, std::uint64_t value) {
  for (int i = 0; i < width; ++i, value >>= 8) {
    bytes.at(at + static_cast<std::size_t>(i)) = static_cast<char>(value & 0xFF);
  }
}

// Raw deflate (or stored) of data followed by `zeros` zero bytes, with the
// CRC of the whole.
std::string Compress(const RawZipEntry& entry, std::uint32_t* crc) {
  // One shared block of 1 MiB is fed again and again, so a deflated entry with a huge `zeros`
  // never has them all in memory.
  const std::string zero_block(1 << 20, '\0');
  // ZIP's CRC covers the uncompressed bytes, so it is summed here before any compression, first
  // over the data and then over the zeros.
  uLong sum = crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                    static_cast<uInt>(entry.data.size()));
  for (std::uint64_t left = entry.zeros; left > 0;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, zero_block.size());
    sum = crc32(sum, reinterpret_cast<const Bytef*>(zero_block.data()), static_cast<uInt>(n));
    left -= n;
  }
  *crc = static_cast<std::uint32_t>(sum);
  if (!entry.deflate) return entry.data + std::string(entry.zeros, '\0');
  z_stream z{};
  // Negative window bits make zlib write raw deflate with no zlib header or checksum, which is the
  // form a ZIP entry holds.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out;
  std::string buffer(1 << 16, '\0');
  // Feeds one piece to the stream and collects what comes out. A completely filled output buffer
  // means that more may be waiting, so deflate is called again until it leaves room.
  auto pump = [&](const std::string& in, std::size_t size, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(size);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
  };
  pump(entry.data, entry.data.size(), Z_NO_FLUSH);
  for (std::uint64_t left = entry.zeros; left > 0;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, zero_block.size());
    pump(zero_block, static_cast<std::size_t>(n), Z_NO_FLUSH);
    left -= n;
  }
  std::string none;
  // Z_FINISH writes what deflate still holds back and the final block; without it the stream would
  // have no end.
  pump(none, 0, Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace

RawZipEntry RawEntry(std::string name, std::string data) {
  RawZipEntry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  return entry;
}

void WriteRawZip(const fs::path& path, const std::vector<RawZipEntry>& entries, bool zip64_end) {
  std::string out;
  std::string central;
  for (const RawZipEntry& entry : entries) {
    std::uint32_t crc = 0;
    const std::string data = Compress(entry, &crc);
    // A `declared` of 0 or more replaces the true size in the headers only; the data and the
    // compressed size stay true. With 3 data bytes, 5 zeros and `declared` -1 this is 8.
    const auto size =
        static_cast<std::uint32_t>(entry.declared >= 0 ? static_cast<std::uint64_t>(entry.declared)
                                                       : entry.data.size() + entry.zeros);
    // 0x0800 marks the name as UTF-8 and 0x0008 announces a data descriptor. The name's bytes are
    // not converted to fit the flag.
    const std::uint32_t flags = (entry.utf8_flag ? 0x0800 : 0) | (entry.descriptor ? 0x0008 : 0);
    const std::uint32_t method = entry.deflate ? 8 : 0;
    const std::string& local_name = entry.local_name.empty() ? entry.name : entry.local_name;
    // Taken before the header is appended, so it is where this entry's local header begins; the
    // directory record refers to it.
    const auto offset = static_cast<std::uint32_t>(out.size());
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, flags);
    Put16(out, method);
    Put32(out, 0);  // time and date
    Put32(out, entry.descriptor ? 0 : crc);
    Put32(out, entry.descriptor ? 0 : static_cast<std::uint32_t>(data.size()));
    Put32(out, entry.descriptor ? 0 : size);
    Put16(out, static_cast<std::uint32_t>(local_name.size()));
    Put16(out, 0);
    out += local_name;
    out += data;
    if (entry.descriptor) {
      Put32(out, 0x08074b50);
      Put32(out, crc);
      Put32(out, static_cast<std::uint32_t>(data.size()));
      Put32(out, size);
    }
    Put32(central, 0x02014b50);
    Put16(central, 20);
    Put16(central, 20);
    Put16(central, flags);
    Put16(central, method);
    Put32(central, 0);
    // The directory has the CRC and sizes even when the local header leaves them 0 for a
    // descriptor.
    Put32(central, crc);
    Put32(central, static_cast<std::uint32_t>(data.size()));
    Put32(central, size);
    Put16(central, static_cast<std::uint32_t>(entry.name.size()));
    Put32(central, 0);  // extra and comment lengths
    Put32(central, 0);  // disk, internal attributes
    Put32(central, 0);  // external attributes
    Put32(central, offset);
    central += entry.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  if (zip64_end) {
    const std::uint64_t end64_offset = out.size();
    Put32(out, 0x06064b50);
    // 2 + 2 + 4 + 4 and four 8-byte fields make 44. With the signature and this field itself the
    // record is 56 bytes long, the distance MoveOffsets steps back from the locator.
    Put64(out, 44);  // the bytes of the record after this field
    Put16(out, 45);  // made by, needed
    Put16(out, 45);
    Put32(out, 0);  // this disk, the directory's disk
    Put32(out, 0);
    Put64(out, entries.size());
    Put64(out, entries.size());
    Put64(out, central.size());
    Put64(out, central_offset);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, end64_offset);
    Put32(out, 1);  // disks
  }
  Put32(out, 0x06054b50);
  Put32(out, 0);
  // All bits set in a classic field sends the reader to the ZIP64 record for the real value.
  Put16(out, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  Put16(out, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  Put32(out, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
  Put32(out, zip64_end ? 0xFFFFFFFF : central_offset);
  Put16(out, 0);
  WriteFile(path, out);
}

std::string WithStub(const std::string& stub, const std::string& zip) { return stub + zip; }

// Example: a ZIP with one stored entry "a" holding "hi" has its directory at 33, 47 bytes long,
// and its end record at 80. Behind a stub of 100 bytes the end record is at 180, so the directory
// is found at 180 - 47 = 133. Moving both by 100 turns the entry's offset 0 into 100 and the
// directory's 33 into 133.
std::string MoveOffsets(std::string zip, std::uint64_t entries, std::uint64_t directory) {
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) throw std::runtime_error("no end record");
  std::size_t central_end = end;
  std::size_t size_at = end + 12;
  std::size_t offset_at = end + 16;
  int width = 4;
  // A ZIP64 locator is 20 bytes long and stands directly before the classic end record.
  if (end >= 20 && Get(zip, end - 20, 4) == 0x07064b50) {
    // The ZIP64 end record stands right before its locator.
    const std::size_t end64 = end - 20 - 56;
    if (Get(zip, end64, 4) != 0x06064b50) throw std::runtime_error("no ZIP64 end record");
    // 8 bytes into the locator is the offset of the ZIP64 end record, which moves along with the
    // directory.
    Set(zip, end - 12, 8, Get(zip, end - 12, 8) + directory);
    central_end = end64;
    size_at = end64 + 40;
    offset_at = end64 + 48;
    width = 8;
  }
  // Where the directory really is, whatever its offset says.
  std::size_t at = central_end - static_cast<std::size_t>(Get(zip, size_at, width));
  Set(zip, offset_at, width, Get(zip, offset_at, width) + directory);
  while (at < central_end) {
    if (Get(zip, at, 4) != 0x02014b50) throw std::runtime_error("bad central record");
    const std::uint64_t offset = Get(zip, at + 42, 4);
    if (offset == 0xFFFFFFFF) throw std::runtime_error("ZIP64 entry offsets are not moved");
    Set(zip, at + 42, 4, offset + entries);
    // A directory record is 46 fixed bytes followed by its name, extra field and comment, whose
    // lengths are at 28, 30 and 32.
    at += 46 + Get(zip, at + 28, 2) + Get(zip, at + 30, 2) + Get(zip, at + 32, 2);
  }
  return zip;
}

namespace {

// "sub/deep" gives "deep" with the parent "sub"; a path without a slash gives itself with an empty
// parent, which the callers take as the top.
std::u16string LastPart(const std::string& path, std::string* parent) {
  std::size_t slash = path.rfind('/');
  *parent = slash == std::string::npos ? "" : path.substr(0, slash);
  return platform::Utf8ToUtf16(slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Each folder's position in raw.dirs is its number, and `index` finds it by full path. A parent
// that was not listed earlier makes index.at throw std::out_of_range. Members are written in the
// map's order, sorted by path.
void WriteGameArchive(const fs::path& path, const std::vector<std::string>& dirs,
                      const std::map<std::string, std::string>& members) {
  RawArchive raw;
  std::map<std::string, std::uint32_t> index;
  for (const std::string& dir : dirs) {
    std::string parent;
    std::u16string name = LastPart(dir, &parent);
    raw.dirs.push_back({name, parent.empty() ? Vela3D::testing::kTop : index.at(parent)});
    index[dir] = static_cast<std::uint32_t>(raw.dirs.size() - 1);
  }
  for (const auto& [member, bytes] : members) {
    std::string parent;
    std::u16string name = LastPart(member, &parent);
    Vela3D::testing::RawMember raw_member;
    raw_member.name = name;
    raw_member.dir = parent.empty() ? Vela3D::testing::kTop : index.at(parent);
    raw_member.data = bytes;
    raw.members.push_back(raw_member);
  }
  WriteFile(path, Vela3D::testing::BuildArchive(raw));
}

// Full paths are built in one pass, each from its parent's finished path, so a folder that comes
// before its parent makes full.at throw.
std::map<std::string, std::string> ReadGameArchive(const fs::path& path) {
  RawArchive raw;
  std::map<std::string, std::string> members;
  if (!Vela3D::testing::ParseArchive(ReadFile(path), raw)) return members;
  std::vector<std::string> full;
  for (const auto& dir : raw.dirs) {
    std::string name = platform::Utf16ToUtf8(dir.name);
    full.push_back(dir.parent == Vela3D::testing::kTop ? name : full.at(dir.parent) + "/" + name);
  }
  for (const auto& member : raw.members) {
    std::string name = platform::Utf16ToUtf8(member.name);
    members[member.dir == Vela3D::testing::kTop ? name : full.at(member.dir) + "/" + name] =
        member.data;
  }
  return members;
}

// The old folder is saved before the change. If the change throws, no object exists and the folder
// is as it was. The working folder belongs to the whole process, so other threads see the change
// too.
WorkingFolder::WorkingFolder(const fs::path& path) : m_previous(fs::current_path()) {
  fs::current_path(path);
}

// The error_code overload is used because an exception leaving a destructor would end the program,
// for instance when the old folder has been deleted.
WorkingFolder::~WorkingFolder() {
  std::error_code ignored;
  fs::current_path(m_previous, ignored);
}

}  // namespace install_testing
