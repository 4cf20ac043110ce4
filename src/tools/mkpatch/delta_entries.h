// The deltas of a patch: a changed file that the old tree has under the same
// name goes as a delta against the old file when the delta is smaller than
// the file would be in the ZIP whole. Deltas are made file to file, one
// segment in memory at a time, into a scratch folder beside the patch that
// is gone again with the DeltaScratch. Entry format:
// doc/formats/content_manifest.md ("Deltas").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/status.h"
#include "wire/content_hash.h"

namespace mkpatch {

// Deflate's level for whole files: the smallest download by default, since
// a patch is made once and fetched by every player.
inline constexpr int kDefaultDeflateLevel = 9;

// The bytes the file's entry data take in the patch: deflated at level 6,
// or stored for a small file (one whose deflated form fits libzip's 8 KiB
// buffer) that deflating does not shrink.
platform::Result<std::uint64_t> WholeEntryBytes(const std::string& path, int level);

// A file deflated for the patch, written out so that the patch takes the
// deflated bytes as they are (see RawDeflatedSource): files are deflated
// side by side, where libzip would deflate one after the other. Its
// content hash is taken on the same read, for the manifest.
struct DeflatedFile {
  std::string path;              // the raw deflate stream
  std::uint64_t size = 0;        // of the file
  std::uint64_t compressed = 0;  // WholeEntryBytes
  std::uint32_t crc = 0;         // CRC-32 of the file
  wire::ContentHash hash{};
  std::int64_t mtime = 0;
  std::uint32_t mode = 0;
  bool store = false;  // libzip would store it: `path` is of no use
  int level = kDefaultDeflateLevel;
};

// Deflates `path` into `out` (created, or emptied) at `level` (1-9).
platform::Result<DeflatedFile> DeflateFile(const std::string& path, const std::string& out,
                                           int level);

struct DeltaFile {
  std::string path;         // in the scratch folder
  std::uint64_t size = 0;   // of the delta
  std::uint64_t whole = 0;  // WholeEntryBytes of the new file
  std::uint32_t mode = 0;   // the new file's st_mode, for the entry's attributes
};

class DeltaScratch {
 public:
  // Makes `folder` afresh (what a killed run left there goes).
  static platform::Result<DeltaScratch> Create(std::string folder);
  DeltaScratch(DeltaScratch&& other) noexcept;
  DeltaScratch& operator=(DeltaScratch&&) = delete;
  DeltaScratch(const DeltaScratch&) = delete;
  DeltaScratch& operator=(const DeltaScratch&) = delete;
  // Removes the folder with every delta in it.
  ~DeltaScratch();

  // The delta from `base` to `result`, or nullopt when it would not be
  // smaller than `whole`, the result's WholeEntryBytes (a user's file never
  // comes here). The file stays until the scratch goes. `slot` names it:
  // deltas made at once each have a slot of their own.
  platform::Result<std::optional<DeltaFile>> Make(const std::string& base,
                                                  const std::string& result, std::uint64_t whole,
                                                  std::size_t slot) const;
  // Where the deflated form of the file in `slot` goes.
  std::string DeflatedPath(std::size_t slot) const;

 private:
  explicit DeltaScratch(std::string folder) : m_folder(std::move(folder)) {}

  std::string m_folder;
};

}  // namespace mkpatch
