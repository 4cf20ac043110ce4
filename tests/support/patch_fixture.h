// Small real patches and game archives for the install tests: ZIP files
// written with libzip, game archives built byte by byte, and a scope that
// runs the code under test inside a folder (the game archive index looks
// for "./resource" relative to the working folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"

namespace install_testing {

using Entries = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// Writes a ZIP holding `entries` in order (a name ending in "/" is a
// folder entry); deflated unless `stored`.
void WriteZip(const std::filesystem::path& path, const Entries& entries, bool stored = false);
// The same with every file compressed by libzip's method `method`
// (ZIP_CM_DEFLATE, ZIP_CM_STORE, ZIP_CM_BZIP2, ...).
void WriteZipWithMethod(const std::filesystem::path& path, const Entries& entries,
                        std::int32_t method);

// Gives the entry `name` of the ZIP at `path` the external attributes of a
// maker on Unix with `unix_mode` (type and permission bits), or without it
// those of an MS-DOS maker, which say nothing of a mode.
void SetEntryMode(const std::filesystem::path& path, const std::string& name,
                  std::optional<std::uint32_t> unix_mode);

// One entry of a ZIP built byte by byte, for what no ZIP library writes:
// names in any encoding and separator, headers that disagree, sizes that
// lie, data descriptors.
struct RawZipEntry {
  std::string name;  // the central directory's name, bytes as they are
  std::string data;
  std::uint64_t zeros = 0;  // that many zero bytes follow `data` (deflated)
  bool deflate = true;
  bool utf8_flag = false;
  bool descriptor = false;     // CRC and sizes 0 locally, in a descriptor after the data
  std::string local_name;      // the local header's name when it differs
  std::int64_t declared = -1;  // the declared uncompressed size when it lies
};
// With `zip64_end`, the directory's place and size are in a ZIP64 end
// record (and its locator), the classic end record holding only markers.
void WriteRawZip(const std::filesystem::path& path, const std::vector<RawZipEntry>& entries,
                 bool zip64_end = false);
// An entry with the name and data; the other fields as they are by default.
RawZipEntry RawEntry(std::string name, std::string data = "");

// The bytes of a ZIP with `stub` in front, as a self-extractor is made by
// concatenation: its offsets still count from the archive's own start.
std::string WithStub(const std::string& stub, const std::string& zip);
// `zip` (any ZIP, bytes in front of it or not, with a classic or a ZIP64
// end record) with `entries` added to every local header offset of its
// central directory and `directory` to the directory's offset (and to the
// ZIP64 end record's, in its locator). WithStub and then both moved by the
// stub's length is what `zip -A` makes: offsets from the file's start.
std::string MoveOffsets(std::string zip, std::uint64_t entries, std::uint64_t directory);

// A game archive with one filter: `dirs` are full paths inside the archive
// ("sub", "sub/deep"; parents first), members are full paths too.
void WriteGameArchive(const std::filesystem::path& path, const std::vector<std::string>& dirs,
                      const std::map<std::string, std::string>& members);
// The members of a game archive by full path inside it; empty when it does
// not parse.
std::map<std::string, std::string> ReadGameArchive(const std::filesystem::path& path);

using support::ReadFile;
using support::WriteFile;

// Changes the working folder for its lifetime.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& path);
  ~WorkingFolder();
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  std::filesystem::path m_previous;
};

}  // namespace install_testing
