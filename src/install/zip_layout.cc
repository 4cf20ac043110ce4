#include "install/zip_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/fd_io.h"
#include "platform/unique_fd.h"
#include "platform/wide_string.h"

namespace install {
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
// The record sizes cover the fixed part only. Name, extra field and comment follow it, with
// lengths held in the record itself.
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
// The comment length is a 16-bit field, so this bounds how far from the end of the file the end
// record can start.
constexpr std::size_t kMaxComment = 65535;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kDataDescriptorFlag = 0x0008;
constexpr std::uint32_t kMarker32 = 0xFFFFFFFF;

using platform::LoadLe16;
using platform::LoadLe32;
using platform::LoadLe64;

// A short read counts as failure, so after true the buffer holds exactly size bytes and callers
// may index up to that. The buffer is allocated before the read, so callers bound size first.
bool ReadAt(int fd, std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>* out) {
  out->resize(size);
  return platform::PreadAll(fd, out->data(), size, offset) == static_cast<ssize_t>(size);
}

struct Entry {
  std::string name;  // as the central directory holds it
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  // First byte after the compressed data. It stays 0 until the local header has been read, because
  // the lengths there decide where the data starts.
  std::uint64_t data_end = 0;
};

std::u16string Number(std::uint64_t value) { return platform::Utf8ToUtf16(std::to_string(value)); }

// libzip's words for a file without an end record, as before it is asked.
constexpr char16_t kNotAZip[] = u"Not a zip archive";
constexpr char16_t kUnreadable[] = u"The archive cannot be read";

// The end record nearest the end of the file whose comment fits, with its
// ZIP64 counterpart when a locator stands before it.
bool FindDirectory(int fd, std::uint64_t file_size, ZipDirectory* dir, std::u16string* reason) {
  if (file_size < kEndSize) {
    *reason = kNotAZip;
    return false;
  }
  const std::uint64_t tail = std::min<std::uint64_t>(file_size, kEndSize + kMaxComment);
  std::vector<std::uint8_t> buf;
  if (!ReadAt(fd, file_size - tail, static_cast<std::size_t>(tail), &buf)) {
    *reason = kUnreadable;
    return false;
  }
  for (std::size_t i = buf.size() - kEndSize + 1; i-- > 0;) {
    const std::uint8_t* p = buf.data() + i;
    if (LoadLe32(p) != kEndSignature || i + kEndSize + LoadLe16(p + 20) > buf.size()) continue;
    const std::uint64_t end_at = file_size - tail + i;
    std::uint64_t count = LoadLe16(p + 10);
    std::uint64_t size = LoadLe32(p + 12);
    std::uint64_t offset = LoadLe32(p + 16);
    // Where the directory must end: at the (ZIP64) end record.
    std::uint64_t directory_end = end_at;
    std::optional<std::uint64_t> stated64;  // the ZIP64 end record's offset in its locator
    std::vector<std::uint8_t> locator;
    if (end_at >= kZip64LocatorSize &&
        ReadAt(fd, end_at - kZip64LocatorSize, kZip64LocatorSize, &locator) &&
        LoadLe32(locator.data()) == kZip64LocatorSignature) {
      stated64 = LoadLe64(locator.data() + 8);
      const std::uint64_t locator_at = end_at - kZip64LocatorSize;
      // At the stated offset when the offsets count from the file's start;
      // else right before the locator, where every maker puts it.
      std::vector<std::uint8_t> end64;
      auto is_end64 = [&](std::uint64_t at) {
        return at <= locator_at && locator_at - at >= kZip64EndSize &&
               ReadAt(fd, at, kZip64EndSize, &end64) &&
               LoadLe32(end64.data()) == kZip64EndSignature;
      };
      if (is_end64(*stated64)) {
        directory_end = *stated64;
      } else if (locator_at >= kZip64EndSize && is_end64(locator_at - kZip64EndSize)) {
        directory_end = locator_at - kZip64EndSize;
      } else {
        *reason = u"The ZIP64 end record of the archive is not where its locator puts it (offset " +
                  Number(*stated64) + u")";
        return false;
      }
      count = LoadLe64(end64.data() + 32);
      size = LoadLe64(end64.data() + 40);
      offset = LoadLe64(end64.data() + 48);
    }
    if (offset > directory_end || size > directory_end - offset) {
      *reason = u"The end record puts the central directory of the archive past itself (" +
                Number(size) + u" bytes at offset " + Number(offset) +
                u"; the end record is at offset " + Number(directory_end) + u")";
      return false;
    }
    dir->start = directory_end - size - offset;
    // The locator's offset counts from the same start as the others.
    if (stated64 && *stated64 + dir->start != directory_end) {
      *reason = u"The ZIP64 end record of the archive is not where its locator puts it (offset " +
                Number(*stated64) + u")";
      return false;
    }
    dir->offset = dir->start + offset;
    dir->size = size;
    dir->count = count;
    return true;
  }
  *reason = kNotAZip;
  return false;
}

// The ZIP64 extra field holds, in this order, the values whose 32-bit
// fields are markers.
void ApplyZip64(const std::uint8_t* extra, std::size_t length, Entry* entry, bool size_marked,
                bool compressed_marked, bool offset_marked) {
  std::size_t at = 0;
  while (at + 4 <= length) {
    const std::uint16_t id = LoadLe16(extra + at);
    const std::uint16_t size = LoadLe16(extra + at + 2);
    if (at + 4 + size > length) return;
    if (id == kZip64Extra) {
      const std::uint8_t* field = extra + at + 4;
      std::size_t left = size;
      auto take = [&](bool marked, std::uint64_t* value) {
        if (!marked || left < 8) return;
        *value = LoadLe64(field);
        field += 8;
        left -= 8;
      };
      take(size_marked, &entry->size);
      take(compressed_marked, &entry->compressed);
      take(offset_marked, &entry->offset);
      return;
    }
    at += 4 + size;
  }
}

std::u16string Quoted(const std::string& name) {
  return u"\"" + platform::Utf8ToUtf16(name) + u"\"";
}

// The central directory's records (`cd`, `dir.count` of them) as entries,
// each the one libzip listed at its index; offsets made the file's.
bool ReadCentralDirectory(const std::vector<std::uint8_t>& cd, const ZipDirectory& dir,
                          zip_t* archive, std::vector<Entry>* out, std::u16string* reason) {
  std::vector<Entry>& entries = *out;
  entries.reserve(static_cast<std::size_t>(dir.count));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < dir.count; ++i) {
    const std::uint8_t* p = cd.data() + at;
    if (at + kCentralSize > cd.size() || LoadLe32(p) != kCentralSignature) {
      *reason = u"The central directory of the archive is cut short";
      return false;
    }
    const std::size_t name_length = LoadLe16(p + 28);
    const std::size_t extra_length = LoadLe16(p + 30);
    const std::size_t comment_length = LoadLe16(p + 32);
    if (at + kCentralSize + name_length + extra_length + comment_length > cd.size()) {
      *reason = u"The central directory of the archive is cut short";
      return false;
    }
    Entry entry;
    entry.name.assign(reinterpret_cast<const char*>(p + kCentralSize), name_length);
    entry.flags = LoadLe16(p + 8);
    entry.method = LoadLe16(p + 10);
    entry.crc = LoadLe32(p + 16);
    entry.compressed = LoadLe32(p + 20);
    entry.size = LoadLe32(p + 24);
    entry.offset = LoadLe32(p + 42);
    ApplyZip64(p + kCentralSize + name_length, extra_length, &entry, entry.size == kMarker32,
               entry.compressed == kMarker32, entry.offset == kMarker32);
    // In the file, from the archive's start; one past the directory's
    // start has no local header there.
    entry.offset =
        entry.offset > dir.offset - dir.start ? dir.offset + 1 : dir.start + entry.offset;
    const char* listed_name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (listed_name == nullptr || entry.name != listed_name) {
      *reason = u"The central directory of the archive cannot be read";
      return false;
    }
    entries.push_back(std::move(entry));
    at += kCentralSize + name_length + extra_length + comment_length;
  }
  return true;
}

// The local header of `entry` against its central record: there, with the
// same name and method, and (without a data descriptor) the same sizes and
// checksum; its data before the central directory. Sets data_end. `local`
// is a buffer kept from entry to entry.
bool CheckLocalHeader(int fd, const ZipDirectory& dir, Entry& entry,
                      std::vector<std::uint8_t>& local, std::u16string* reason) {
  // The header and, where it is as long as the central one, the name in
  // one read.
  const std::size_t header_and_name = std::min<std::uint64_t>(
      kLocalSize + entry.name.size(), entry.offset > dir.offset ? 0 : dir.offset - entry.offset);
  if (entry.offset > dir.offset || dir.offset - entry.offset < kLocalSize ||
      !ReadAt(fd, entry.offset, header_and_name, &local) ||
      LoadLe32(local.data()) != kLocalSignature) {
    const std::u16string name = Quoted(entry.name);
    *reason = u"Entry " + name + u" has no local header where the central directory puts it";
    return false;
  }
  const std::uint16_t flags = LoadLe16(local.data() + 6);
  const std::uint16_t method = LoadLe16(local.data() + 8);
  const std::uint32_t crc = LoadLe32(local.data() + 14);
  const std::uint32_t compressed = LoadLe32(local.data() + 18);
  const std::uint32_t size = LoadLe32(local.data() + 22);
  const std::size_t name_length = LoadLe16(local.data() + 26);
  const std::size_t extra_length = LoadLe16(local.data() + 28);
  const std::uint64_t data_start = entry.offset + kLocalSize + name_length + extra_length;
  const std::u16string name = Quoted(entry.name);
  std::vector<std::uint8_t> local_name;
  if (name_length == entry.name.size() && local.size() == kLocalSize + name_length) {
    local_name.assign(local.begin() + kLocalSize, local.end());
  }
  if (data_start > dir.offset ||
      (local_name.size() != name_length &&
       !ReadAt(fd, entry.offset + kLocalSize, name_length, &local_name))) {
    *reason = u"Entry " + name + u" has no local header where the central directory puts it";
    return false;
  }
  if (std::string(local_name.begin(), local_name.end()) != entry.name) {
    *reason = u"Entry " + name + u" is named " +
              Quoted(std::string(local_name.begin(), local_name.end())) + u" in its local header";
    return false;
  }
  if (method != entry.method) {
    *reason = u"Entry " + name + u" has another compression method in its local header";
    return false;
  }
  // With a data descriptor the local header may hold zeros (or, as
  // Info-ZIP writes, the real values); ZIP64 markers defer to the extra
  // field, whose values the central directory carries too.
  if ((flags & kDataDescriptorFlag) == 0) {
    const bool sizes_differ = (compressed != kMarker32 && compressed != entry.compressed) ||
                              (size != kMarker32 && size != entry.size);
    if (crc != entry.crc || sizes_differ) {
      *reason = u"Entry " + name + u" has other sizes or checksum in its local header";
      return false;
    }
  }
  if (entry.compressed > dir.offset - data_start) {
    *reason = u"Entry " + name + u" reaches past the data of the archive";
    return false;
  }
  entry.data_end = data_start + entry.compressed;
  return true;
}

// No two entries share bytes.
bool CheckNoOverlap(const std::vector<Entry>& entries, std::u16string* reason) {
  std::vector<const Entry*> by_offset;
  by_offset.reserve(entries.size());
  for (const Entry& entry : entries) by_offset.push_back(&entry);
  std::sort(by_offset.begin(), by_offset.end(),
            [](const Entry* a, const Entry* b) { return a->offset < b->offset; });
  for (std::size_t i = 1; i < by_offset.size(); ++i) {
    if (by_offset[i]->offset < by_offset[i - 1]->data_end) {
      *reason = u"Entries " + Quoted(by_offset[i - 1]->name) + u" and " +
                Quoted(by_offset[i]->name) + u" overlap";
      return false;
    }
  }
  return true;
}

}  // namespace

bool FindZipDirectory(const std::string& native_path, ZipDirectory* directory,
                      std::u16string* reason) {
  platform::UniqueFd fd(::open(native_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    *reason = kUnreadable;
    return false;
  }
  return FindDirectory(fd.get(), static_cast<std::uint64_t>(st.st_size), directory, reason);
}

ZipPtr OpenZipArchive(const std::string& native_path, std::uint64_t start, int flags,
                      std::u16string* reason) {
  zip_error_t error;
  if (start == 0) {
    int code = 0;
    ZipPtr archive(zip_open(native_path.c_str(), flags, &code));
    if (archive) return archive;
    zip_error_init_with_code(&error, code);
  } else {
    // libzip reads the bytes from the archive's start as if they were all
    // the file: its offsets then count from there, as the archive's do.
    zip_error_init(&error);
    zip_source_t* source = zip_source_file_create(native_path.c_str(), start, -1, &error);
    if (source != nullptr) {
      ZipPtr archive(zip_open_from_source(source, flags, &error));
      if (archive) {
        zip_error_fini(&error);
        return archive;
      }
      zip_source_free(source);
    }
  }
  *reason = platform::Utf8ToUtf16(zip_error_strerror(&error));
  zip_error_fini(&error);
  return nullptr;
}

ZipPtr OpenZipFile(const std::string& native_path, int flags, std::u16string* reason) {
  ZipDirectory directory;
  if (!FindZipDirectory(native_path, &directory, reason)) return nullptr;
  return OpenZipArchive(native_path, directory.start, flags, reason);
}

bool CheckZipLayout(const std::string& native_path, const ZipDirectory& directory, zip_t* archive,
                    std::u16string* reason, std::vector<ZipEntryLayout>* layout) {
  platform::UniqueFd fd(::open(native_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    *reason = kUnreadable;
    return false;
  }
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // Found again on this descriptor: the file may have changed since.
  ZipDirectory dir;
  std::vector<std::uint8_t> cd;
  const auto listed = static_cast<std::uint64_t>(zip_get_num_entries(archive, 0));
  if (!FindDirectory(fd.get(), file_size, &dir, reason)) return false;
  if (dir.start != directory.start || dir.count != listed ||
      !ReadAt(fd.get(), dir.offset, static_cast<std::size_t>(dir.size), &cd)) {
    *reason = u"The central directory of the archive cannot be read";
    return false;
  }

  std::vector<Entry> entries;
  if (!ReadCentralDirectory(cd, dir, archive, &entries, reason)) return false;
  std::vector<std::uint8_t> local;
  for (Entry& entry : entries) {
    if (!CheckLocalHeader(fd.get(), dir, entry, local, reason)) return false;
  }
  if (!CheckNoOverlap(entries, reason)) return false;
  if (layout != nullptr) {
    layout->clear();
    layout->reserve(entries.size());
    for (const Entry& entry : entries) {
      layout->push_back({entry.data_end - entry.compressed, entry.compressed, entry.size, entry.crc,
                         entry.method, entry.flags});
    }
  }
  return true;
}

}  // namespace install
