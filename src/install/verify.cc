/*
 * Checks a manifest in three passes. The first, on the calling thread, routes each name and drops
 * those behind an unreadable archive or a refused link; the second hashes the remaining items on
 * the pool; the third turns their outcomes into counts and faults. Workers share no report: each
 * writes only into its own Item, which the last pass reads in manifest order.
 */
#include "install/verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "engine/memory_data_stream.h"
#include "engine/pack_file.h"
#include "engine/worker_pool.h"
#include "platform/wide_string.h"

namespace install {
namespace {

// What a worker found, before the rule for the player's files decides whether it is a fault.
enum class Outcome { kGood, kMissing, kWrongSize, kWrongContent, kUnreadable };

// Points into the manifest and, through the route, into the index, so both must stay unchanged
// until the report is built. `hashed` stays 0 when the size alone settles the outcome.
struct Item {
  const ManifestEntry* entry = nullptr;
  Route route;
  Outcome outcome = Outcome::kGood;
  std::uint64_t hashed = 0;
};

// Compares the size from stat first, so a file of the wrong length is never read. The size is
// compared again after hashing, since the file can change between the two looks.
Outcome CheckDiskFile(const ManifestEntry& entry, const std::string& path, std::uint64_t& hashed) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Outcome::kMissing;
  if (static_cast<std::uint64_t>(st.st_size) != entry.size) return Outcome::kWrongSize;
  std::uint64_t size = 0;
  auto hash = HashFile(path, &size);
  if (!hash.ok()) return Outcome::kMissing;
  hashed = size;
  if (size != entry.size) return Outcome::kWrongSize;
  return hash.value() == entry.hash ? Outcome::kGood : Outcome::kWrongContent;
}

// The size the archive records is compared before anything is decoded; the decoded size is
// compared again at the end, as the two can differ.
Outcome CheckMember(const ManifestEntry& entry, ArchiveRecord& record, const std::u16string& key,
                    std::uint64_t& hashed) {
  Vela3D::PackFile& pack = *record.m_archive;
  Vela3D::_ArchiveFileInfo* info = pack.IsExistFile(key);
  if (info == nullptr) return Outcome::kMissing;
  if (info->decoded_size != entry.size) return Outcome::kWrongSize;
  // Noted before GetFileData: data that was already in memory before this check belongs to someone
  // else and must not be released below.
  const bool held = info->data != nullptr;
  Vela3D::DataStream* data = pack.GetFileData(info);
  if (data == nullptr) return Outcome::kUnreadable;
  auto* memory = static_cast<Vela3D::MemoryDataStream*>(data);
  const std::uint64_t size = memory->GetSize();
  hashed = size;
  const ContentHash hash = HashBytes(memory->GetDataBuffer(), static_cast<std::size_t>(size));
  // Decoded data is not kept: a large archive is checked in little memory.
  if (!held) info->data.reset();
  if (size != entry.size) return Outcome::kWrongSize;
  return hash == entry.hash ? Outcome::kGood : Outcome::kWrongContent;
}

std::string Narrow(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

}  // namespace

VerifyReport VerifyInstallation(const ContentManifest& manifest, InstallRouting& routing,
                                Vela3D::WorkerPool& pool) {
  VerifyReport report;
  // These are reported from the index itself, so they appear even if the manifest lists no name
  // behind them.
  for (const auto& refused : routing.Index().GetRefused()) {
    report.faults.push_back(
        {FaultKind::kRefusedLink, Narrow(refused.link), "", Narrow(refused.message)});
  }
  for (const auto& archive : routing.Index().GetUnreadable()) {
    report.faults.push_back(
        {FaultKind::kArchiveUnreadable, Narrow(archive.file_path), "", Narrow(archive.reason)});
  }
  std::vector<Item> items;
  items.reserve(manifest.entries.size());
  // Routing stays on this thread because InstallRouting is not thread-safe: LinkOnTheWay fills its
  // folder map as it goes.
  for (const ManifestEntry& entry : manifest.entries) {
    Item item;
    item.entry = &entry;
    item.route = routing.Find(platform::Utf8ToUtf16(entry.name));
    // Its archive or link is reported whole.
    if (item.route.place == Route::Place::kUnreadable ||
        item.route.place == Route::Place::kRefused) {
      continue;
    }
    if (item.route.place == Route::Place::kDisk) {
      if (std::optional<LinkOnWay> way = routing.LinkOnTheWay(item.route)) {
        const std::string& link = way->link.link;
        // Many files can lie behind one link; the link is reported once, and those files count as
        // neither checked nor missing.
        if (std::none_of(report.faults.begin(), report.faults.end(),
                         [&](const VerifyFault& fault) { return fault.name == link; })) {
          report.faults.push_back({FaultKind::kRefusedLink, link, "", way->Describe()});
        }
        continue;
      }
    }
    items.push_back(std::move(item));
  }
  // Largest first, so that one big file does not finish the run alone.
  std::vector<std::size_t> order(items.size());
  // Sorts indices, not the items, so the report keeps the manifest's order. Sizes 5, 90, 20 give
  // the order 1, 2, 0.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return items[a].entry->size > items[b].entry->size;
  });
  // Each n reaches a different item, so no lock is needed. The loop after it relies on all calls
  // having ended.
  pool.ParallelFor(order.size(), [&](std::size_t n) {
    Item& item = items[order[n]];
    if (item.route.record != nullptr) {
      item.outcome = CheckMember(*item.entry, *item.route.record, item.route.key, item.hashed);
    } else {
      item.outcome = CheckDiskFile(*item.entry, item.route.disk_path, item.hashed);
    }
  });
  for (const Item& item : items) {
    (item.route.record != nullptr ? report.members : report.files)++;
    report.bytes += item.hashed;
    if (item.outcome == Outcome::kGood) continue;
    // Only a changed file of the player is excused; a missing one is still a fault, which lets
    // repair bring it back.
    const bool changed =
        item.outcome == Outcome::kWrongSize || item.outcome == Outcome::kWrongContent;
    if (item.entry->user_file && changed) {
      report.player_changed.push_back(item.entry->name);
      continue;
    }
    VerifyFault fault;
    fault.name = item.entry->name;
    if (item.route.record != nullptr)
      fault.archive = Narrow(item.route.record->m_archive->GetName());
    switch (item.outcome) {
      case Outcome::kMissing:
        fault.kind = FaultKind::kMissing;
        break;
      case Outcome::kWrongSize:
        fault.kind = FaultKind::kWrongSize;
        break;
      case Outcome::kWrongContent:
        fault.kind = FaultKind::kWrongContent;
        break;
      // Only kUnreadable arrives here, as kGood has left the loop above.
      default:
        fault.kind = FaultKind::kMemberUnreadable;
        break;
    }
    report.faults.push_back(std::move(fault));
  }
  return report;
}

// The archive is added only for members, such as "missing: a.x (in ARCHIVE)".
std::string DescribeFault(const VerifyFault& fault) {
  std::string where = fault.archive.empty() ? "" : " (in " + fault.archive + ")";
  switch (fault.kind) {
    case FaultKind::kMissing:
      return "missing: " + fault.name + where;
    case FaultKind::kWrongSize:
      return "wrong size: " + fault.name + where;
    case FaultKind::kWrongContent:
      return "wrong content: " + fault.name + where;
    case FaultKind::kArchiveUnreadable:
      return "archive unreadable: " + fault.name +
             (fault.reason.empty() ? "" : " (" + fault.reason + ")");
    case FaultKind::kMemberUnreadable:
      return "member unreadable: " + fault.name + where;
    case FaultKind::kRefusedLink:
      // The reason already names the link, so the name is not repeated.
      return "refused: " + fault.reason;
  }
  return fault.name;
}

}  // namespace install
