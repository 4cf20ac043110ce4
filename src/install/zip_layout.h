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

#include <string>

namespace install {

// True when the layout holds; otherwise *pError says, in a line naming the
// entry, what does not.
bool CheckZipLayout(const std::string& native_path, zip_t* archive, std::u16string* pError);

}  // namespace install
