// The layout checks of a patch archive, made on the file itself before any
// of it is used. libzip reads the central directory; what it does not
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
#include <string>
#include <vector>

namespace install {

// Where an entry's bytes lie and what they must give, as the central
// directory says (ZIP64 values applied).
struct ZipEntryLayout {
  std::uint64_t data_offset = 0;  // the first byte after the local header
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;  // the general purpose flags
};

// True when the layout holds; otherwise *pError says, in a line naming the
// entry, what does not. `pLayout`, when given, receives every entry's
// layout in index order.
bool CheckZipLayout(const std::string& native_path, zip_t* archive, std::u16string* pError,
                    std::vector<ZipEntryLayout>* pLayout = nullptr);

}  // namespace install
