// Patches that carry deltas, laid out as mkpatch lays them out
// (doc/formats/content_manifest.md, "Deltas"), made in memory for the tests
// of what installs them: the marker "_delta", one "_delta/<name>" per delta
// (stored, in name order), the files that come whole, and "_manifest.dat"
// with every file of the product, "d" for each delta.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/patch_fixture.h"

namespace install_testing {

// One file of the product at the patch's version.
struct PatchFile {
  std::string name;                 // the logical name, "/" separators
  std::string bytes;                // its content at the new version
  std::optional<std::string> base;  // given: it comes as a delta from this
  bool in_patch = true;             // false: unchanged, only listed in the manifest
  bool user_file = false;           // "u" in the manifest (mkpatch never makes it a delta)
};

// A file the patch brings whole; one it brings as a delta from `base`; one
// it leaves as it is (listed in the manifest only).
PatchFile Whole(std::string name, std::string bytes);
PatchFile AsDelta(std::string name, std::string bytes, std::string base);
PatchFile Unchanged(std::string name, std::string bytes);

// The entries in mkpatch's order. Every file with a base goes as a delta,
// worth it or not. Tests that want a damaged patch change these and write
// them with WriteZip.
Entries DeltaPatchEntries(const std::string& product, std::uint32_t version,
                          const std::vector<PatchFile>& files);

// Writes them as mkpatch does: the marker and the deltas stored, the rest
// deflated. Unsigned, as the install sees a patch once its signature block
// is checked and cut off.
void WriteDeltaPatch(const std::filesystem::path& path, const std::string& product,
                     std::uint32_t version, const std::vector<PatchFile>& files);

}  // namespace install_testing
