/*
 * Builds small two-entry ZIPs as strings, patches single header fields, and checks which layouts
 * CheckZipLayout accepts and which message it gives for the rest. The archives are made first and
 * kept in memory, because a single path on disk is rewritten again and again. A table then drives
 * one loop: write the bytes to open, find the directory, open with libzip, write the bytes to
 * check, run the check. Accepted cases go on to have the reported layout compared with the known
 * data. A last step deletes the file between opening and checking.
 */
#include "install/zip_layout.h"

#include <gtest/gtest.h>

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/wide_string.h"
#include "support/patch_fixture.h"
#include "support/temp_folder.h"

namespace install {
namespace {

using install_testing::RawEntry;
using install_testing::RawZipEntry;

// Little-endian fields of a ZIP built in the test, changed in place.
std::string With32(std::string zip, std::size_t at, std::uint32_t value) {
  // The cast keeps the low eight bits of each shift, so 0x12345678 is stored as 78 56 34 12. The
  // four bytes from `at` must already exist, as the string is not grown.
  for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>(value >> (8 * i));
  return zip;
}
std::string With16(std::string zip, std::size_t at, std::uint16_t value) {
  zip[at] = static_cast<char>(value);
  zip[at + 1] = static_cast<char>(value >> 8);
  return zip;
}
std::string With8(std::string zip, std::size_t at, char value) {
  zip[at] = value;
  return zip;
}
// Where the n-th record with this signature starts (0: the first).
std::size_t Nth(const std::string& zip, const char* signature, int n) {
  // None of the signatures used holds a zero byte, so the search as a C string sees all four
  // bytes. Each further search starts one byte past the last hit, and the archive must hold more
  // than n such records.
  std::size_t at = zip.find(signature);
  for (int i = 0; i < n; ++i) at = zip.find(signature, at + 1);
  return at;
}
constexpr char kLocal[] = "PK\x03\x04";
constexpr char kCentral[] = "PK\x01\x02";

// The layout check is made on the file after libzip opened it: each case
// gives the bytes libzip opens and, where they differ, the bytes the check
// then finds (the file may change in between). Accepted layouts give every
// entry's place and values as they are.
TEST(ZipLayoutTest, LayoutsCommonMakersWriteAreAcceptedAndOthersRefusedNamingTheFault) {
  support::TempFolder dir("zip_layout");
  const std::string path = dir.File("patch.zip");
  auto raw = [&](std::vector<RawZipEntry> entries, bool zip64_end = false) {
    // Stored data keeps its known length, nine bytes for "data of a", and can be found unchanged
    // in the file later on.
    for (RawZipEntry& entry : entries) entry.deflate = false;  // the data as it is
    install_testing::WriteRawZip(path, entries, zip64_end);
    return install_testing::ReadFile(path);
  };
  // The change is applied after the name and data are set, so a case can alter just one property
  // of an ordinary entry.
  auto described = [](const char* name, auto change) {
    RawZipEntry entry = RawEntry(name, std::string("data of ") + name);
    change(entry);
    return entry;
  };
  auto descriptor = [](RawZipEntry& entry) { entry.descriptor = true; };
  const std::string plain = raw({RawEntry("a", "data of a"), RawEntry("b", "data of b")});
  const std::string both_described = raw({described("a", descriptor), described("b", descriptor)});
  const std::string a_described = raw({described("a", descriptor), RawEntry("b", "data of b")});
  const std::string b_described = raw({RawEntry("a", "data of a"), described("b", descriptor)});
  const std::string stub = "#!/bin/sh\nexec unzip \"$0\"\n";
  // Record 1 is the second, entry "b". Fields are reached from its start: in a local header the
  // method is at 8, the checksum at 14, the compressed size at 18 and the size at 22.
  const std::size_t local_b = Nth(plain, kLocal, 1);
  const std::size_t central_b = Nth(plain, kCentral, 1);

  struct Case {
    const char* what;
    std::string opened;
    std::string checked;  // empty: as opened
    std::string error;    // empty: accepted
  };
  // The cases that enlarge a central compressed size (offset 20) start from an entry with a data
  // descriptor. Its local header may differ from the directory, so the change gets past that
  // comparison and reaches the check of where the data ends. For "b", 60 instead of 9 runs into
  // the central directory; for "a", 30 runs past its data and descriptor into "b".
  const Case cases[] = {
      {"as written", plain, "", ""},
      {"data descriptors, zeros in the local headers", both_described, "", ""},
      {"a data descriptor, other values in the local header",
       With32(both_described, Nth(both_described, kLocal, 0) + 14, 0x12345678), "", ""},
      {"ZIP64 markers for the local header's sizes",
       With32(With32(plain, local_b + 18, 0xFFFFFFFF), local_b + 22, 0xFFFFFFFF), "", ""},
      {"a ZIP64 end record", raw({RawEntry("a", "data of a"), RawEntry("b", "data of b")}, true),
       "", ""},
      {"a stub, offsets from the archive's start", install_testing::WithStub(stub, plain), "", ""},
      {"a stub, offsets from the file's start",
       install_testing::MoveOffsets(install_testing::WithStub(stub, plain), stub.size(),
                                    stub.size()),
       "", ""},
      {"no local header signature", With32(plain, local_b, 0), "",
       "Entry \"b\" has no local header where the central directory puts it"},
      {"a local name in another case",
       raw({RawEntry("a", "data of a"),
            described("b", [](auto& e) { e.local_name.assign(1, 'B'); })}),
       "", "Entry \"b\" is named \"B\" in its local header"},
      {"another method in the local header", With16(plain, local_b + 8, 8), "",
       "Entry \"b\" has another compression method in its local header"},
      {"another checksum in the local header", With32(plain, local_b + 14, 0x12345678), "",
       "Entry \"b\" has other sizes or checksum in its local header"},
      {"another compressed size in the local header", With32(plain, local_b + 18, 3), "",
       "Entry \"b\" has other sizes or checksum in its local header"},
      {"another size in the local header", With32(plain, local_b + 22, 3), "",
       "Entry \"b\" has other sizes or checksum in its local header"},
      {"data reaching into the central directory", b_described,
       With32(b_described, Nth(b_described, kCentral, 1) + 20, 60),
       "Entry \"b\" reaches past the data of the archive"},
      {"data running into the next entry", a_described,
       With32(a_described, Nth(a_described, kCentral, 0) + 20, 30),
       "Entries \"a\" and \"b\" overlap"},
      {"a central record cut short", plain, With32(plain, central_b, 0),
       "The central directory of the archive is cut short"},
      {"a central name other than the one opened", plain, With8(plain, central_b + 46, 'c'),
       "The central directory of the archive cannot be read"},
      {"more entries than were opened", plain,
       raw({RawEntry("a", "data of a"), RawEntry("b", "data of b"), RawEntry("c", "data of c")}),
       "The central directory of the archive cannot be read"},
      {"the end record gone", plain, std::string(plain.size(), 'x'), "Not a zip archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install_testing::WriteFile(path, c.opened);
    ZipDirectory directory;
    std::u16string error;
    // Opening has to succeed even for layouts that are refused later, so that the refusal is known
    // to come from CheckZipLayout. A failed ASSERT ends the whole test, not just this case.
    ASSERT_TRUE(FindZipDirectory(path, &directory, &error)) << platform::Utf16ToUtf8(error);
    ZipPtr archive = OpenZipArchive(path, directory.start, ZIP_RDONLY, &error);
    ASSERT_TRUE(archive) << platform::Utf16ToUtf8(error);
    const std::string& checked = c.checked.empty() ? c.opened : c.checked;
    // The archive is still open here, with the directory libzip read from the earlier bytes; the
    // check gets the path and meets the new ones.
    install_testing::WriteFile(path, checked);
    std::vector<ZipEntryLayout> layout;
    const bool accepted = CheckZipLayout(path, directory, archive.get(), &error, &layout);
    // One comparison covers verdict and message: a layout accepted by mistake shows up as an empty
    // string against the expected text.
    EXPECT_EQ(accepted ? "" : platform::Utf16ToUtf8(error), c.error);
    if (!accepted) continue;
    ASSERT_EQ(layout.size(), 2u);
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const std::string data = std::string("data of ") + static_cast<char>('a' + i);
      // The offset counts from the start of the file, stub included, whichever way the archive's
      // own offsets count.
      EXPECT_EQ(checked.substr(static_cast<std::size_t>(layout[i].data_offset), data.size()), data);
      // The expected values come from the data itself, so zeros, ZIP64 markers or other values
      // left in a local header must not show up in the layout.
      EXPECT_EQ(layout[i].compressed, data.size());
      EXPECT_EQ(layout[i].size, data.size());
      EXPECT_EQ(layout[i].crc, ::crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                       static_cast<uInt>(data.size())));
      EXPECT_EQ(layout[i].method, 0);
    }
  }
  // Gone once opened.
  install_testing::WriteFile(path, plain);
  ZipDirectory directory;
  std::u16string error;
  ASSERT_TRUE(FindZipDirectory(path, &directory, &error));
  ZipPtr archive = OpenZipArchive(path, directory.start, ZIP_RDONLY, &error);
  std::filesystem::remove(path);
  // The open archive does not help here: the check needs the file at the path. The layout argument
  // may be left out.
  EXPECT_FALSE(CheckZipLayout(path, directory, archive.get(), &error));
  EXPECT_EQ(platform::Utf16ToUtf8(error), "The archive cannot be read");
}

}  // namespace
}  // namespace install
