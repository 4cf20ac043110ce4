// A full package held only in part: a sparse file of the package's size in
// which only the bytes a repair needs are filled in - the ZIP's end records
// and central directory, the manifest, the entries of the broken files.
// The manifest is trusted through its own signature (the archive comment,
// see content_manifest.h) before anything else of the package is used,
// and every entry fetched is checked against the manifest's hash before a
// byte of the installation changes. Bytes never fetched read as zeros and
// can match no hash.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "install/content_manifest.h"
#include "platform/status.h"
#include "platform/unique_fd.h"
#include "wire/signature.h"

namespace install {

// Writes `length` bytes of the package from `offset` into `fd` at that
// same offset.
using RangeSource =
    std::function<platform::Status(std::uint64_t offset, std::uint64_t length, int fd)>;

struct PackageExpectation {
  std::string product;
  std::uint32_t version = 0;  // the version the server announced
};

class PartialPackage {
 public:
  enum class Outcome { kTrusted, kUnsigned, kRefused };
  struct Opened {
    Outcome outcome = Outcome::kRefused;
    std::string message;  // kUnsigned, kRefused: why
    std::unique_ptr<PartialPackage> package;
  };

  // Creates `path` (replacing what is there) with `file_size` bytes, the
  // signed file as served, and fills in the end records, the central
  // directory and the manifest. kUnsigned: the package has no separately
  // signed manifest (an older package): only the whole package can be
  // trusted. kRefused: the manifest's signature or what it names does not
  // hold, or the bytes could not be had.
  static Opened Open(const std::string& path, std::uint64_t file_size, const RangeSource& source,
                     const wire::PublicKey& key, const PackageExpectation& expect);
  ~PartialPackage();
  PartialPackage(const PartialPackage&) = delete;
  PartialPackage& operator=(const PartialPackage&) = delete;

  const ContentManifest& manifest() const { return m_manifest; }
  // The ZIP (signature block cut off) that RepairInstallation reads.
  const std::string& path() const { return m_path; }

  // Fetches the entries of `names` (manifest names) and checks each
  // against the manifest: an error, naming the entry, when one is not in
  // the package or its bytes do not give the manifest's size and hash.
  platform::Status Fetch(const std::vector<std::string>& names);

 private:
  struct Entry {
    std::uint64_t begin = 0;  // the local header, in the file
    std::uint64_t end = 0;    // where the next entry or the central directory begins
  };
  PartialPackage() = default;
  platform::Status Fill(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges);
  platform::Status ReadDirectory(std::uint64_t file_size);

  std::string m_path;
  platform::UniqueFd m_fd;
  RangeSource m_source;
  ContentManifest m_manifest;
  std::uint64_t m_start = 0;  // the archive's first byte in the file
  std::map<std::string, Entry> m_entries;
};

}  // namespace install
