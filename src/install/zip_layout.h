// The layout checks of a patch archive, made on the file itself before any
// of it is used. FindZipDirectory finds where the archive starts in its
// file; libzip reads the central directory from there; what it does not
// compare is compared here against the local headers and the other
// entries:
//   - each entry's local header is there, with the central name and
//     compression method;
//   - sizes and checksum agree between the two headers, unless the entry
//     carries them in a data descriptor after its data;
//   - each entry's data lies before the central directory, and no two
//     entries share bytes.
// Whatever the common makers write passes: data descriptors, ZIP64 records
// (also in archives under 4 GiB), "version needed" differing between the
// headers. That the bytes decompress to the declared size with the right
// checksum is checked when each entry is read.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace install {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Where the central directory lies, as the end record says, in offsets
// from the start of the file.
struct ZipDirectory {
  // The archive's first byte. Bytes may stand in front of an archive (a
  // self-extractor's stub): when its offsets count from the file's start
  // (as `zip -A` leaves them) this is 0; when they count from its own
  // start, it is the length of those bytes, and is added to each of them.
  std::uint64_t start = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
};

// Finds the end record (the ZIP64 one too, through its locator) and from
// it the archive's start, as unzip does: the central directory ends where
// the end record begins, so that place less the directory's stated offset
// and size is the length of the bytes the offsets do not count. False
// when there is no end record or it cannot hold (*reason says what).
bool FindZipDirectory(const std::string& native_path, ZipDirectory* directory,
                      std::u16string* reason);

// Opens the archive through libzip (zip_open's `flags`) from its start: the
// file as it is, or its bytes from `start` on, so that libzip sees no stub.
// Null with libzip's reason in *reason.
ZipPtr OpenZipArchive(const std::string& native_path, std::uint64_t start, int flags,
                      std::u16string* reason);
// FindZipDirectory, then OpenZipArchive.
ZipPtr OpenZipFile(const std::string& native_path, int flags, std::u16string* reason);

// Where an entry's bytes lie (in the file) and what they must give, as the
// central directory says (ZIP64 values applied).
struct ZipEntryLayout {
  std::uint64_t data_offset = 0;  // the first byte after the local header
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;  // the general purpose flags
};

// `archive` opened through OpenZipArchive from directory.start. True when
// the layout holds; otherwise *reason says, in a line naming the entry,
// what does not. `layout`, when given, receives every entry's layout in
// index order.
bool CheckZipLayout(const std::string& native_path, const ZipDirectory& directory, zip_t* archive,
                    std::u16string* reason, std::vector<ZipEntryLayout>* layout = nullptr);

}  // namespace install
