/*
 * Converts content manifests to text and back, keeps the latest one per product on disk beside a
 * list of names that later versions dropped, and reads a manifest out of a patch ZIP. Text from
 * the kept file and from a ZIP entry both goes through ParseManifest, so a loaded manifest has
 * sorted, unique names whatever its source. KeepManifest loads the earlier manifest and the
 * retired list, has RetiredNames merge them with the new manifest, and writes the names before the
 * manifest. The signature functions only translate between a raw block and its comment text; they
 * do not verify it.
 */
#include "install/content_manifest.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "filesys/case_resolver.h"
#include "install/install_path.h"
#include "install/zip_layout.h"
#include "platform/fd_io.h"
#include "platform/file_system.h"
#include "platform/unique_fd.h"
#include "platform/wide_string.h"
#include "wire/signature.h"

namespace install {
namespace {

using platform::Result;
using platform::Status;

// Accepts plain decimal digits only. Twenty is the digit count of the largest 64-bit value,
// 18446744073709551615; a larger number of that length is refused by from_chars as out of range.
// The end check refuses trailing text such as "12x".
bool ParseNumber(std::string_view text, std::uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseHex(std::string_view text, ContentHash& hash) {
  if (text.size() != 2 * kHashBytes) return false;
  for (std::size_t i = 0; i < kHashBytes; ++i) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, value, 16);
    // from_chars stops at the first character it cannot use, so "4g" would pass as 4 without the
    // end check. On failure the bytes before this pair are already written to hash.
    if (ec != std::errc() || end != text.data() + 2 * i + 2) return false;
    hash[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

// Takes the text up to the next ' ', or all of it.
std::string_view Field(std::string_view& line) {
  // Two spaces in a row yield an empty field, which the number, hash and mark checks in
  // ParseManifest all refuse.
  std::size_t space = line.find(' ');
  std::string_view field = line.substr(0, space);
  line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  return field;
}

bool GoodName(const std::string& name) {
  if (name.empty() || name.back() == '/' || name.find('\\') != std::string::npos) return false;
  return IsContainedRelativePath(platform::Utf8ToUtf16(name));
}

}  // namespace

// Writes the entries in the order given and checks nothing. A name must hold no line feed, since
// ParseManifest splits on it; if both marks were set, "u" would win over "d".
std::string FormatManifest(const ContentManifest& manifest) {
  std::string text(kManifestMagic);
  text += "\nproduct " + manifest.product + "\nversion " + std::to_string(manifest.version) + "\n";
  for (const ManifestEntry& entry : manifest.entries) {
    text += std::to_string(entry.size) + " " + HashHex(entry.hash) + " " +
            (entry.user_file ? "u"
             : entry.delta   ? "d"
                             : "f") +
            " " + entry.name + "\n";
  }
  return text;
}

Result<ContentManifest> ParseManifest(std::string_view text) {
  ContentManifest manifest;
  std::size_t line_number = 0;
  std::set<std::string> names;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // Each line, the last included, must end in a line feed, so text cut off in the middle of a
    // line is refused rather than read as a shorter name.
    if (end == std::string_view::npos) return Status::Error("content manifest: no final newline");
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++line_number;
    auto bad = [&] {
      return Status::Error("content manifest: line " + std::to_string(line_number) +
                           " is malformed");
    };
    if (line_number == 1) {
      if (line != kManifestMagic) return Status::Error("content manifest: not one (bad header)");
    } else if (line_number == 2) {
      // "product " is 8 characters, so a line of exactly that size has an empty product name.
      if (!line.starts_with("product ") || line.size() == 8) return bad();
      manifest.product = std::string(line.substr(8));
    } else if (line_number == 3) {
      std::uint64_t version = 0;
      if (!line.starts_with("version ") || !ParseNumber(line.substr(8), version) ||
          version > 0xFFFFFFFFu) {
        return bad();
      }
      manifest.version = static_cast<std::uint32_t>(version);
    } else {
      ManifestEntry entry;
      std::string_view size = Field(line);
      std::string_view hash = Field(line);
      std::string_view mark = Field(line);
      // What is left after three fields is the name, so a name may contain spaces.
      entry.name = std::string(line);
      if (!ParseNumber(size, entry.size) || !ParseHex(hash, entry.hash) ||
          (mark != "f" && mark != "u" && mark != "d") || !GoodName(entry.name)) {
        return bad();
      }
      entry.user_file = mark == "u";
      entry.delta = mark == "d";
      // Compares exact bytes: names that differ only in case count as two here, while RetiredNames
      // compares folded names.
      if (!names.insert(entry.name).second) {
        return Status::Error("content manifest: \"" + entry.name + "\" is listed twice");
      }
      manifest.entries.push_back(std::move(entry));
    }
  }
  // The three header lines are required, but a manifest with no entries is accepted.
  if (line_number < 3) return Status::Error("content manifest: cut short");
  std::sort(manifest.entries.begin(), manifest.entries.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.name < b.name; });
  return manifest;
}

std::string KeptManifestPath(const std::string& data_folder, const std::string& product) {
  return data_folder + "/manifests/" + product + ".manifest";
}

std::string RetiredNamesPath(const std::string& data_folder, const std::string& product) {
  return data_folder + "/manifests/" + product + ".retired";
}

Result<std::vector<std::string>> LoadRetiredNames(const std::string& data_folder,
                                                  const std::string& product) {
  const std::string path = RetiredNamesPath(data_folder, product);
  std::vector<std::string> names;
  // A missing file is the ordinary state when nothing is retired, because KeepManifest deletes the
  // list instead of writing an empty one. A file of zero bytes is an error, caught by the check on
  // first below.
  if (!platform::Exists(path)) return names;
  auto text = platform::ReadWholeFile(path);
  if (!text.ok()) return Status::Error(path + ": " + text.message());
  std::string_view rest = text.value();
  bool first = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return Status::Error(path + ": the last line is not ended");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (first) {
      if (line != kRetiredMagic) return Status::Error(path + ": not a list of retired names");
      first = false;
    } else if (!GoodName(std::string(line))) {
      return Status::Error(path + ": a name that cannot be one: \"" + std::string(line) + "\"");
    } else {
      names.emplace_back(line);
    }
  }
  if (first) return Status::Error(path + ": empty");
  return names;
}

std::vector<std::string> RetiredNames(const std::vector<std::string>& retired,
                                      const ContentManifest* earlier, const ContentManifest& now) {
  std::set<std::string> listed;
  // The player's files count as listed too, so a name that has become a user file in the new
  // manifest is not reported as retired.
  for (const ManifestEntry& entry : now.entries) {
    listed.insert(filesys::CaseResolver::FoldedName(entry.name));
  }
  std::map<std::string, std::string> out;  // folded -> as first met
  auto add = [&](const std::string& name) {
    const std::string folded = filesys::CaseResolver::FoldedName(name);
    // emplace leaves an existing key alone, and the retired list is added first. If two spellings
    // fold alike, the one from that list is kept and the one from the earlier manifest is dropped.
    if (listed.count(folded) == 0) out.emplace(folded, name);
  };
  for (const std::string& name : retired) add(name);
  if (earlier != nullptr) {
    for (const ManifestEntry& entry : earlier->entries) {
      if (!entry.user_file) add(entry.name);
    }
  }
  std::vector<std::string> names;
  names.reserve(out.size());
  for (auto& [folded, name] : out) names.push_back(std::move(name));
  // The map is ordered by folded name; the result is ordered by the spelling returned.
  std::sort(names.begin(), names.end());
  return names;
}

Status KeepManifest(const std::string& data_folder, const ContentManifest& manifest) {
  if (Status s = platform::CreateFolders(data_folder + "/manifests"); !s) return s;
  // What the manifest replaced listed stays known as the publisher's: the
  // names first, so that a crash between leaves no name unknown.
  auto earlier = LoadKeptManifest(data_folder, manifest.product);
  auto retired = LoadRetiredNames(data_folder, manifest.product);
  const std::vector<std::string> names =
      RetiredNames(retired.ok() ? retired.value() : std::vector<std::string>{},
                   earlier.ok() ? &earlier.value() : nullptr, manifest);
  const std::string retired_path = RetiredNamesPath(data_folder, manifest.product);
  if (names.empty()) {
    if (platform::Exists(retired_path)) {
      if (Status s = platform::DeleteFile(retired_path); !s) return s;
    }
  } else {
    std::string text = std::string(kRetiredMagic) + "\n";
    for (const std::string& name : names) text += name + "\n";
    // If the process stops after this write, the old manifest is still in place; a repeat with the
    // same manifest merges the same names again and ends with the same list.
    if (Status s = platform::ReplaceFileAtomically(retired_path, text); !s) return s;
  }
  ContentManifest kept = manifest;
  // Only the copy loses its delta marks, so the caller's manifest still tells which files came as
  // deltas.
  for (ManifestEntry& entry : kept.entries) entry.delta = false;
  return platform::ReplaceFileAtomically(KeptManifestPath(data_folder, manifest.product),
                                         FormatManifest(kept));
}

// Unlike LoadRetiredNames, this treats a missing file as an error; KeepManifest takes that to mean
// there is no earlier manifest.
Result<ContentManifest> LoadKeptManifest(const std::string& data_folder,
                                         const std::string& product) {
  const std::string path = KeptManifestPath(data_folder, product);
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Status::Error(path + ": " + std::strerror(errno));
  std::string text;
  if (!platform::ReadToEnd(fd.get(), text))
    return Status::Error(path + ": " + std::strerror(errno));
  auto manifest = ParseManifest(text);
  if (!manifest.ok()) return Status::Error(path + ": " + manifest.message());
  return manifest;
}

std::string FormatManifestSignature(std::string_view block) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(kManifestSignatureMagic);
  text += '\n';
  for (const char c : block) {
    // char may be signed, and a negative value would index before kDigits. As an unsigned byte,
    // 0xA7 gives digits 10 and 7, written "a7".
    const auto byte = static_cast<unsigned char>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  text += '\n';
  return text;
}

Result<std::string> ParseManifestSignature(std::string_view comment) {
  const std::size_t hex_size = 2 * wire::kSignatureBlockSize;
  // The exact size is tested first, which keeps the index and the substr below in range. The 2
  // stands for the two line feeds.
  if (comment.size() != kManifestSignatureMagic.size() + hex_size + 2 ||
      !comment.starts_with(kManifestSignatureMagic) ||
      comment[kManifestSignatureMagic.size()] != '\n' || comment.back() != '\n') {
    return Status::Error("the package carries no signature of its manifest");
  }
  // Takes lower-case digits only, the form FormatManifestSignature writes; ParseHex above also
  // takes upper case.
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string block;
  const std::string_view hex = comment.substr(kManifestSignatureMagic.size() + 1, hex_size);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return Status::Error("the manifest signature is not in hex");
    block += static_cast<char>(high * 16 + low);
  }
  return block;
}

Result<ContentManifest> ReadManifestFromZip(const std::string& zip_path) {
  std::u16string why;
  ZipPtr archive = OpenZipFile(zip_path, ZIP_RDONLY, &why);
  if (!archive) return Status::Error(zip_path + ": not a readable ZIP");
  zip_stat_t stat;
  zip_stat_init(&stat);
  // zip_stat flags which fields it filled in, so size may be used only when ZIP_STAT_SIZE is set.
  if (zip_stat(archive.get(), kManifestEntryName, 0, &stat) != 0 ||
      (stat.valid & ZIP_STAT_SIZE) == 0) {
    return Status::Error(zip_path + ": holds no " + kManifestEntryName);
  }
  constexpr std::uint64_t kMaxManifestBytes = 256u << 20;
  // The size is the one the archive states, so it is limited to 256 MiB before a buffer of that
  // size is allocated.
  if (stat.size > kMaxManifestBytes) return Status::Error(zip_path + ": manifest too large");
  std::string text(static_cast<std::size_t>(stat.size), '\0');
  // Declared after archive and therefore destroyed first, so the entry is closed before the ZIP it
  // belongs to. unique_ptr does not call zip_fclose on null.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
      zip_fopen(archive.get(), kManifestEntryName, 0), &zip_fclose);
  // A short read counts as a failure as well as an error, so ParseManifest does not see a buffer
  // padded with zero bytes.
  if (!file ||
      zip_fread(file.get(), text.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
    return Status::Error(zip_path + ": " + kManifestEntryName + " cannot be read");
  }
  auto manifest = ParseManifest(text);
  if (!manifest.ok()) return Status::Error(zip_path + ": " + manifest.message());
  return manifest;
}

}  // namespace install
