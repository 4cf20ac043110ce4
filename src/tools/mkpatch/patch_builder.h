// Builds a product patch: a ZIP of the files of the new tree that are new or
// changed against the old one (stored names with "/"), a "_dellist.dat" for
// what went away, an optional "ProductConfig.dat", and the content manifest
// of the whole new tree ("_manifest.dat"); then signs it. A changed file
// goes as a delta against its old self ("_delta/<name>", after the marker
// "_delta") when that is smaller than the file whole: see delta_entries.h.
// A patch with no delta worth making is the --no-delta patch, byte for
// byte.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "delta_entries.h"
#include "platform/status.h"

namespace mkpatch {

struct PatchRequest {
  std::string old_dir;  // may be empty: every file of the new tree is new
  std::string new_dir;
  std::uint32_t version = 0;
  std::string out;
  std::string config_file;  // optional ProductConfig.dat
  std::string key_file;     // the publisher's secret key
  std::string name = "main";
  // Files the game writes after install (fnmatch patterns with "/" matched
  // literally, on the names relative to the tree): marked in the content
  // manifest so that repair leaves them alone.
  std::vector<std::string> user_files;
  // False: every file whole, as before deltas (--no-delta).
  bool deltas = true;
  int deflate_level = kDefaultDeflateLevel;  // of whole files, 1-9 (--level)
};

struct PatchSummary {
  std::vector<std::string> added;    // stored names, new or changed
  std::vector<std::string> removed;  // delete-list paths ("\" separators)
  std::size_t deltas = 0;            // of `added`, how many went as deltas
  std::uint64_t bytes = 0;           // the signed patch file
  // The same patch with every file whole: the bytes minus what the deltas
  // took, plus what their files take deflated.
  std::uint64_t whole_bytes = 0;
};

// Progress for a terminal bar: the stage ("comparing", "compressing" (the
// files deflated and made deltas of), "hashing", "writing"), the fraction
// of it done, 0 to 1, and the file last done (empty when the stage names
// none).
using ProgressFn = std::function<void(const char* stage, double fraction, const std::string& file)>;

// Writes `out` through a temporary file beside it (platform/temp_file.h),
// gone again whatever happens short of a kill; what a killed run left
// there, the next run removes first.
platform::Result<PatchSummary> BuildPatch(const PatchRequest& request, const ProgressFn& progress);

// What the publisher reads about a patch written: what it holds, then how
// many files went as deltas and what that saved. Two lines, each ended.
std::string DescribePatch(const PatchRequest& request, const PatchSummary& summary);

// The delete list text for the removed paths: UTF-16 LE with FF FE, CR LF.
std::string DeleteListText(const std::vector<std::string>& removed, std::uint32_t version);

}  // namespace mkpatch
