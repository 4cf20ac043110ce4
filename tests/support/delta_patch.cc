/*
 * Turns a list of files into the entries of a patch archive and writes them with libzip.
 * DeltaPatchEntries sorts the files, gives each a manifest line and makes deltas for those in the
 * patch that have a base; WriteDeltaPatch adds the result to a zip in that same order. A delta or
 * zip step that fails throws, so a test stops there.
 */
#include "support/delta_patch.h"

#include <zip.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "delta/delta.h"
#include "wire/content_hash.h"

namespace install_testing {

namespace {

// Written here from the format page, not with the manifest's own writer, so
// that a test built on it checks the reader against the page.
constexpr char kMarker[] = "_delta";
constexpr char kMarkerText[] = "tumbly-patch-deltas 1\n";
constexpr char kPrefix[] = "_delta/";

}  // namespace

PatchFile Whole(std::string name, std::string bytes) {
  PatchFile file;
  file.name = std::move(name);
  file.bytes = std::move(bytes);
  return file;
}

PatchFile AsDelta(std::string name, std::string bytes, std::string base) {
  PatchFile file = Whole(std::move(name), std::move(bytes));
  file.base = std::move(base);
  return file;
}

PatchFile Unchanged(std::string name, std::string bytes) {
  PatchFile file = Whole(std::move(name), std::move(bytes));
  file.in_patch = false;
  return file;
}

Entries DeltaPatchEntries(const std::string& product, std::uint32_t version,
                          const std::vector<PatchFile>& files) {
  std::vector<PatchFile> sorted = files;
  // Sorting by bytes fixes the order of both the manifest and the entries, whatever order the
  // caller used; Z.txt comes before a.txt.
  std::sort(sorted.begin(), sorted.end(),
            [](const PatchFile& a, const PatchFile& b) { return a.name < b.name; });
  Entries deltas;
  Entries whole;
  std::string manifest = "tumbly-content-manifest 1\nproduct " + product + "\nversion " +
                         std::to_string(version) + "\n";
  for (const PatchFile& file : sorted) {
    const bool as_delta = file.in_patch && file.base.has_value();
    // Size and hash are those of the new content, also for a delta; an unchanged 3-byte a.txt that
    // is no user file gives 3, its hash, f and its name.
    manifest += std::to_string(file.bytes.size()) + " " +
                wire::HashHex(wire::HashBytes(file.bytes.data(), file.bytes.size())) + " " +
                (file.user_file ? "u"
                 : as_delta     ? "d"
                                : "f") +
                " " + file.name + "\n";
    if (!file.in_patch) continue;
    if (!as_delta) {
      whole.emplace_back(file.name, file.bytes);
      continue;
    }
    delta::MakeOptions options;
    // The highest limit lets tiny test files go as deltas too; a result still marked as not worth
    // it throws below.
    options.worth_limit = std::numeric_limits<std::uint64_t>::max();
    auto made = delta::MakeDelta(*file.base, file.bytes, options);
    if (!made.ok() || !made->worth_it) throw std::runtime_error("delta of " + file.name);
    deltas.emplace_back(kPrefix + file.name, std::move(made->bytes));
  }
  Entries entries;
  // A patch without deltas carries no marker.
  if (!deltas.empty()) entries.emplace_back(kMarker, kMarkerText);
  entries.insert(entries.end(), deltas.begin(), deltas.end());
  entries.insert(entries.end(), whole.begin(), whole.end());
  entries.emplace_back("_manifest.dat", manifest);
  return entries;
}

void WriteDeltaPatch(const std::filesystem::path& path, const std::string& product,
                     std::uint32_t version, const std::vector<PatchFile>& files) {
  const Entries entries = DeltaPatchEntries(product, version, files);
  std::filesystem::create_directories(path.parent_path());
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) throw std::runtime_error("zip_open " + path.string());
  for (const auto& [name, bytes] : entries) {
    // The last argument 0 leaves the bytes owned by entries; libzip reads them in zip_close, so
    // entries must outlive that call.
    zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The archive takes over the source only when the add succeeds.
      zip_source_free(source);
      throw std::runtime_error("zip add " + name);
    }
    if (name == kMarker || name.starts_with(kPrefix)) {
      if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0)
        throw std::runtime_error("zip_set_file_compression " + name);
    }
  }
  // The archive is written out here, so a full disk shows up now and not in the loop.
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close " + path.string());
}

}  // namespace install_testing
