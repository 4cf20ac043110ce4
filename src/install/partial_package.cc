/*
 * Opens a signed ZIP package without having all of it: a local file of the package's length is
 * filled only with the byte ranges that are asked for, and the rest reads as zeros. Open fetches
 * the tail, then the central directory, then the manifest, and checks the manifest against its
 * signature; Fetch adds chosen entries and compares each with its size and hash in that manifest.
 * ReadDirectory supplies the map from entry name to byte range that both use. A range must be
 * filled before libzip reads from it, and Fetch needs a package that Open has returned.
 */
#include "install/partial_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "install/zip_layout.h"
#include "platform/byte_order.h"
#include "platform/fd_io.h"
#include "platform/wide_string.h"
#include "wire/content_hash.h"

namespace install {
namespace {

using platform::Result;
using platform::Status;

// The end record with the longest comment, the ZIP64 end record and its
// locator all lie in this many bytes before the signature block; those of
// our packages (a comment of some 400 bytes) in the first ones fetched.
constexpr std::uint64_t kTailBytes = 65535 + 22 + 56 + 20 + wire::kSignatureBlockSize;
constexpr std::uint64_t kFirstTailBytes = 4096;
// The sizes come from the package before its manifest is verified, so these caps bound what is
// fetched and allocated for them.
constexpr std::uint64_t kMaxDirectoryBytes = 256 << 20;
constexpr std::uint64_t kMaxManifestBytes = 64 << 20;

// An entry's bytes in the ZIP hold its local header (names and extra
// fields under 128 KiB) and its data, which deflate makes at most a little
// larger than the file.
std::uint64_t MostStored(std::uint64_t size) { return size + size / 64 + (256 << 10); }
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::size_t kCentralFixed = 46;
constexpr std::uint32_t kNoValue32 = 0xffffffff;

// An entry's bytes read through libzip, hashed as they come.
Status CheckEntry(zip_t* archive, const ManifestEntry& entry) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen(archive, entry.name.c_str(), 0),
                                                          &zip_fclose);
  const Status wrong = Status::Error(entry.name + ": the full package does not match its manifest");
  if (!file) return wrong;
  wire::ContentHasher hasher;
  std::string block(1 << 20, '\0');
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), block.data(), block.size());
    if (got < 0) return wrong;
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // Stops at the first block that goes over, so an entry that unpacks to far more than its
    // listed size is not read to its end.
    if (total > entry.size) return wrong;
    hasher.Update(block.data(), static_cast<std::size_t>(got));
  }
  if (total != entry.size || hasher.Final() != entry.hash) return wrong;
  return Status::Ok();
}

}  // namespace

PartialPackage::~PartialPackage() = default;

// Ranges are half open, begin to end. {0,10}, {10,20} and {30,40} become {0,20} and {30,40}, two
// requests; empty ones are dropped. The first failure ends the call, with the later ranges not
// requested.
Status PartialPackage::Fill(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  // Ranges that touch or overlap go in one request.
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& range : ranges) {
    if (range.second <= range.first) continue;
    if (!merged.empty() && range.first <= merged.back().second) {
      // A range may lie within the one before: after {0,100}, {10,20} must not pull the end back
      // to 20.
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  for (const auto& [begin, end] : merged) {
    if (Status s = m_source(begin, end - begin, m_fd.get()); !s) return s;
  }
  return Status::Ok();
}

Status PartialPackage::ReadDirectory(std::uint64_t file_size) {
  ZipDirectory directory;
  std::u16string why;
  if (!FindZipDirectory(m_path, &directory, &why) && file_size > kFirstTailBytes) {
    // A longer comment than ours: the rest of what can hold the end records.
    const std::uint64_t begin = file_size - std::min(kTailBytes, file_size);
    if (Status s = Fill({{begin, file_size - kFirstTailBytes}}); !s) return s;
  }
  if (!FindZipDirectory(m_path, &directory, &why)) {
    return Status::Error("the full package has no readable end record: " +
                         platform::Utf16ToUtf8(why));
  }
  m_start = directory.start;
  // Nothing here is trusted yet: what it makes us fetch is bounded.
  if (directory.size > kMaxDirectoryBytes)
    return Status::Error("the full package's central directory is too large");
  // Offsets in the ZIP count from its own first byte, which lies directory.start bytes into the
  // file: start 100 and offset 900 put the directory at 1000.
  const std::uint64_t cd_begin = directory.start + directory.offset;
  if (Status s = Fill({{cd_begin, cd_begin + directory.size}}); !s) return s;
  std::string cd(static_cast<std::size_t>(directory.size), '\0');
  if (platform::PreadAll(m_fd.get(), cd.data(), cd.size(), cd_begin) !=
      static_cast<ssize_t>(cd.size())) {
    return Status::Error("the full package's central directory cannot be read back");
  }
  const Status bad = Status::Error("the full package's central directory does not parse");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(cd.data());
  std::vector<std::pair<std::uint64_t, std::string>> starts;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < directory.count; ++i) {
    // The position moves only by records found to fit, so the subtraction cannot wrap. A count
    // larger than the records present ends here.
    if (cd.size() - at < kCentralFixed || platform::LoadLe32(bytes + at) != kCentralSignature) {
      return bad;
    }
    const std::size_t name_length = platform::LoadLe16(bytes + at + 28);
    const std::size_t extra_length = platform::LoadLe16(bytes + at + 30);
    const std::size_t comment_length = platform::LoadLe16(bytes + at + 32);
    const std::size_t record = kCentralFixed + name_length + extra_length + comment_length;
    if (cd.size() - at < record) return bad;
    std::uint64_t offset = platform::LoadLe32(bytes + at + 42);
    if (offset == kNoValue32) {
      // The ZIP64 field holds, in this order, whichever of the sizes and
      // the offset do not fit.
      std::size_t skip = 0;
      // When both sizes are marked as well, they take the first 16 bytes, so the offset is read
      // from byte 16 and the field must hold at least 24.
      if (platform::LoadLe32(bytes + at + 24) == kNoValue32) skip += 8;
      if (platform::LoadLe32(bytes + at + 20) == kNoValue32) skip += 8;
      bool found = false;
      for (std::size_t e = at + kCentralFixed + name_length;
           e + 4 <= at + kCentralFixed + name_length + extra_length;) {
        const std::uint16_t id = platform::LoadLe16(bytes + e);
        const std::size_t size = platform::LoadLe16(bytes + e + 2);
        if (id == 1 && size >= skip + 8 &&
            e + 4 + size <= at + kCentralFixed + name_length + extra_length) {
          offset = platform::LoadLe64(bytes + e + 4 + skip);
          found = true;
          break;
        }
        e += 4 + size;
      }
      if (!found) return bad;
    }
    starts.emplace_back(directory.start + offset, cd.substr(at + kCentralFixed, name_length));
    at += record;
  }
  std::sort(starts.begin(), starts.end());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // An entry is taken to reach up to the next one's start, which needs no look at its local
    // header. Starts 0, 500 and 900 with the directory at 1200 give [0,500), [500,900) and
    // [900,1200).
    const std::uint64_t end = i + 1 < starts.size() ? starts[i + 1].first : cd_begin;
    // Refuses two entries at one offset and, since the starts are sorted, one that begins at or
    // after the directory.
    if (starts[i].first >= end) return bad;
    m_entries[starts[i].second] = {starts[i].first, end};
  }
  return Status::Ok();
}

PartialPackage::Opened PartialPackage::Open(const std::string& path, std::uint64_t file_size,
                                            const RangeSource& source, const wire::PublicKey& key,
                                            const PackageExpectation& expect) {
  Opened opened;
  // Moves the result out, so a call must be followed by return at once.
  auto refused = [&](const std::string& why) {
    opened.outcome = Outcome::kRefused;
    opened.message = why;
    opened.package.reset();
    return std::move(opened);
  };
  if (file_size <= wire::kSignatureBlockSize) return refused("the full package is too short");
  // The old file is unlinked and O_EXCL demands a new one, so the descriptor does not refer to a
  // leftover file or to what a link at this path leads to.
  std::unique_ptr<PartialPackage> package(new PartialPackage());
  package->m_path = path;
  package->m_source = source;
  (void)::unlink(path.c_str());
  package->m_fd =
      platform::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!package->m_fd.valid()) return refused("cannot create " + path + ": " + std::strerror(errno));
  // Full length from the start, so that a fetched range can lie at its own offset and the
  // signature block at the end of the file.
  if (::ftruncate(package->m_fd.get(), static_cast<off_t>(file_size)) != 0) {
    return refused("cannot size " + path + ": " + std::strerror(errno));
  }
  const std::uint64_t tail = std::min(kFirstTailBytes, file_size);
  if (Status s = package->Fill({{file_size - tail, file_size}}); !s) return refused(s.message());
  // The block's shape and what it names; its signature covers the whole
  // file, so the manifest's own signature is what is trusted below.
  auto block = wire::ReadSignatureBlock(path);
  if (!block.ok()) return refused(block.message());
  if (block->name != expect.product || block->version != expect.version) {
    return refused(path + ": signed for \"" + block->name + "\" version " +
                   std::to_string(block->version) + ", expected \"" + expect.product +
                   "\" version " + std::to_string(expect.version));
  }
  // With the signature block gone the file ends where the ZIP does, which is where its end record
  // belongs. The block has to be read before this.
  if (::ftruncate(package->m_fd.get(), static_cast<off_t>(block->payload_length)) != 0) {
    return refused("cannot cut " + path + ": " + std::strerror(errno));
  }
  if (Status s = package->ReadDirectory(file_size); !s) return refused(s.message());

  std::u16string why;
  ZipPtr archive = OpenZipArchive(path, package->m_start, ZIP_RDONLY, &why);
  if (!archive)
    return refused("the full package is not a readable ZIP: " + platform::Utf16ToUtf8(why));
  int comment_length = 0;
  const char* comment = zip_get_archive_comment(archive.get(), &comment_length, ZIP_FL_ENC_RAW);
  auto signature = ParseManifestSignature(
      comment == nullptr ? std::string_view()
                         : std::string_view(comment, static_cast<std::size_t>(comment_length)));
  // A package without a usable signature in its ZIP comment gets its own outcome, apart from a
  // refusal, and no package is returned.
  if (!signature.ok()) {
    opened.outcome = Outcome::kUnsigned;
    opened.message = signature.message();
    return opened;
  }
  auto entry = package->m_entries.find(kManifestEntryName);
  if (entry == package->m_entries.end()) return refused("the full package carries no manifest");
  // Bounded before the fetch: MostStored of 64 MiB is 64 + 1 + 0.25, so 65.25 MiB.
  if (entry->second.end - entry->second.begin > MostStored(kMaxManifestBytes)) {
    return refused("the full package's manifest is too large");
  }
  // The archive is already open, but the manifest's bytes may still be zeros until this fetch, so
  // zip_fopen must come after it.
  if (Status s = package->Fill({{entry->second.begin, entry->second.end}}); !s) {
    return refused(s.message());
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  std::string text;
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
      zip_fopen(archive.get(), kManifestEntryName, 0), &zip_fclose);
  if (!file || zip_stat(archive.get(), kManifestEntryName, 0, &stat) != 0 ||
      (stat.valid & ZIP_STAT_SIZE) == 0 || stat.size > kMaxManifestBytes) {
    return refused("the full package's manifest cannot be read");
  }
  text.resize(static_cast<std::size_t>(stat.size));
  if (zip_fread(file.get(), text.data(), text.size()) != static_cast<zip_int64_t>(text.size())) {
    return refused("the full package's manifest cannot be read");
  }
  // The signature is checked over the exact bytes before they are parsed, so ParseManifest sees
  // only text that passed.
  auto info = wire::CheckBytes(text, signature.value(), key, "the full package's manifest");
  if (!info.ok()) return refused(info.message());
  // A valid signature alone would also let through the manifest of another product or version.
  if (info->name != expect.product || info->version != expect.version) {
    return refused("the full package's manifest is signed for \"" + info->name + "\" version " +
                   std::to_string(info->version) + ", expected \"" + expect.product +
                   "\" version " + std::to_string(expect.version));
  }
  auto manifest = ParseManifest(text);
  if (!manifest.ok()) return refused(manifest.message());
  if (manifest->product != expect.product || manifest->version != expect.version) {
    return refused("the full package carries no content manifest of " + expect.product +
                   " version " + std::to_string(expect.version));
  }
  package->m_manifest = std::move(manifest.value());
  opened.outcome = Outcome::kTrusted;
  opened.package = std::move(package);
  return opened;
}

// Names are checked against both the directory and the manifest before the first byte is
// requested, so one unknown name fails the call with nothing fetched. The manifest's entries must
// not move meanwhile, as the lookup map points into them.
Status PartialPackage::Fetch(const std::vector<std::string>& names) {
  std::map<std::string, const ManifestEntry*> listed;
  for (const ManifestEntry& entry : m_manifest.entries) listed[entry.name] = &entry;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const std::string& name : names) {
    auto found = m_entries.find(name);
    if (found == m_entries.end() || listed.count(name) == 0) {
      return Status::Error(name + ": the full package lacks it");
    }
    // The fetch is bounded by the size the verified manifest lists, not by what the directory
    // claims: 6,400,000 bytes allow 6,400,000 + 100,000 + 262,144.
    if (found->second.end - found->second.begin > MostStored(listed.at(name)->size)) {
      return Status::Error(name + ": the full package does not match its manifest");
    }
    ranges.emplace_back(found->second.begin, found->second.end);
  }
  if (Status s = Fill(std::move(ranges)); !s) return s;
  std::u16string why;
  ZipPtr archive = OpenZipArchive(m_path, m_start, ZIP_RDONLY, &why);
  if (!archive) return Status::Error("the full package is not a readable ZIP");
  for (const std::string& name : names) {
    if (Status s = CheckEntry(archive.get(), *listed.at(name)); !s) return s;
  }
  return Status::Ok();
}

}  // namespace install
