// The content manifest: every logical file of a product at one version, by
// the name it has in a full patch ZIP, with its size, its BLAKE2b-256 hash
// and whether the file belongs to the player once installed. mkpatch puts
// it into every patch as the entry "_manifest.dat" (so the patch signature
// covers it); the install keeps the last one per product in the updater's
// data folder. Format: doc/formats/content_manifest.md.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"
#include "wire/content_hash.h"

namespace install {

inline constexpr char kManifestEntryName[] = "_manifest.dat";
inline constexpr std::string_view kManifestMagic = "tumbly-content-manifest 1";
// A patch that carries deltas holds the entry "_delta" (this one line)
// before the deltas "_delta/<name>": an updater that knows nothing of
// deltas stages "_delta" as a file and then cannot write below it, so it
// refuses the whole patch instead of installing the delta bytes.
inline constexpr char kDeltaMarkerName[] = "_delta";
inline constexpr char kDeltaEntryPrefix[] = "_delta/";
inline constexpr std::string_view kDeltaMarkerText = "tumbly-patch-deltas 1\n";
// The hash lives in wire/, where deltas name their files by it too.
inline constexpr std::size_t kHashBytes = wire::kContentHashBytes;
using wire::ContentHash;
using wire::HashBytes;
using wire::HashFile;
using wire::HashHex;

struct ManifestEntry {
  std::string name;  // as stored in the ZIP, "/" separators
  std::uint64_t size = 0;
  ContentHash hash{};
  bool user_file = false;  // written by the game after install; never repaired
  // Comes in this patch as the delta "_delta/<name>" (the mark "d"); size
  // and hash are the result's. Never with user_file. A kept manifest has
  // none: the installed file is the publisher's like any other.
  bool delta = false;
};

struct ContentManifest {
  std::string product;
  std::uint32_t version = 0;
  std::vector<ManifestEntry> entries;  // sorted by name, names unique
};

// The text form; Parse(Format(m)) gives m back.
std::string FormatManifest(const ContentManifest& manifest);
// Refuses anything not exactly in the written form: bad header, a bad
// line, a name that is empty, absolute, climbs with "..", or repeats.
platform::Result<ContentManifest> ParseManifest(std::string_view text);

// Where the install keeps the manifest of a product: below `data_folder`
// as "manifests/<product>.manifest".
std::string KeptManifestPath(const std::string& data_folder, const std::string& product);
// Writes it there crash-safely (beside, then renamed over); a delta mark
// is kept as the plain publisher's mark.
platform::Status KeepManifest(const std::string& data_folder, const ContentManifest& manifest);
platform::Result<ContentManifest> LoadKeptManifest(const std::string& data_folder,
                                                   const std::string& product);

// The publisher's names that an earlier kept manifest of a product listed
// and the kept one does not: "manifests/<product>.retired" beside the
// manifest, kept up by KeepManifest. Verify reports those still in the
// installation as not in this version; a name no manifest ever listed is
// the player's, and left alone.
inline constexpr std::string_view kRetiredMagic = "tumbly-retired-names 1";
std::string RetiredNamesPath(const std::string& data_folder, const std::string& product);
// Empty when none are kept; an error when the file is there but not in the
// written form.
platform::Result<std::vector<std::string>> LoadRetiredNames(const std::string& data_folder,
                                                            const std::string& product);
// `retired` and the publisher's names of `earlier` (may be null), less what
// `now` lists, names compared as the game folder compares them; sorted,
// each once.
std::vector<std::string> RetiredNames(const std::vector<std::string>& retired,
                                      const ContentManifest* earlier, const ContentManifest& now);

// The manifest signed on its own: the patch ZIP's archive comment is
// kManifestSignatureMagic, LF, the 360 hex digits of a signature block
// over the bytes of "_manifest.dat" (wire::SignBytes, the product's name
// and version), LF. Nothing else is in the comment.
inline constexpr std::string_view kManifestSignatureMagic = "tumbly-manifest-signature 1";
std::string FormatManifestSignature(std::string_view block);
// The block of such a comment; an error for any other comment.
platform::Result<std::string> ParseManifestSignature(std::string_view comment);

// The "_manifest.dat" entry of a patch ZIP whose signature block has been
// stripped. An error when the ZIP has none or it does not parse.
platform::Result<ContentManifest> ReadManifestFromZip(const std::string& zip_path);

}  // namespace install
