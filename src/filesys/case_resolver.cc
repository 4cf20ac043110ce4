/*
 * Turns a path spelled in any case into the spelling on disk, one component at a time, from cached
 * folder listings. Resolve gets a folder's listing from Find, the stored spelling of the next
 * component from Match, and then descends into it. Listings are keyed by the folder's path string,
 * in the spelling Resolve builds. Once cached, a listing is not read from disk again, so
 * NoteCreated and NoteRemoved have to follow each change on disk, or later lookups answer from the
 * old state.
 */
#include "filesys/case_resolver.h"

#include <algorithm>

#include "diag/report_error.h"
#include "engine/file.h"
#include "platform/wide_string.h"

namespace filesys {
namespace {

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Splits at the last "/": the folder (never empty for a path holding one)
// and the name after it.
bool SplitLast(std::string path, std::string* folder, std::string* name) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::size_t slash = path.find_last_of('/');
  // After the stripping above, only "/" still ends in a slash, so the root and a bare name both
  // fail here. "/g/data/" gives "/g" and "data".
  if (slash == std::string::npos || slash + 1 >= path.size()) return false;
  *folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  *name = path.substr(slash + 1);
  return true;
}

}  // namespace

CaseResolver::CaseResolver() = default;
CaseResolver::~CaseResolver() = default;

// A folder that cannot be listed is cached too, with listed false, so repeated lookups below a
// missing folder cost one attempt. NoteCreated drops such an entry once the folder exists.
CaseResolver::Listing& CaseResolver::Find(const std::string& folder) {
  std::unique_ptr<Listing>& slot = m_listings[folder];
  if (slot) return *slot;
  slot = std::make_unique<Listing>();
  ++m_listing_count;
  auto listing = platform::ListFolderKinds(folder);
  if (listing.ok()) {
    slot->listed = true;
    for (const platform::FolderEntry& entry : listing.value()) {
      Insert(*slot, entry.name, entry.kind);
    }
  }
  return *slot;
}

void CaseResolver::Insert(Listing& listing, const std::string& name, platform::EntryKind kind) {
  auto [it, added] = listing.entries.emplace(name, Entry{kind});
  // A known name only gets its new kind. Adding it to folds again would make Match see two names
  // and warn of a clash of a name with itself.
  if (!added) {
    it->second.kind = kind;
    return;
  }
  std::vector<std::string>& names = listing.folds[FoldedName(name)];
  names.insert(std::upper_bound(names.begin(), names.end(), name), name);
}

// The returned pointer refers to a string inside the listing, so it must be used before the
// listing is changed or dropped; Resolve copies it into the path at once.
const std::string* CaseResolver::Match(const std::string& folder, Listing& listing,
                                       const std::string& name, bool warn) {
  auto found = listing.folds.find(FoldedName(name));
  if (found == listing.folds.end() || found->second.empty()) return nullptr;
  const std::vector<std::string>& names = found->second;
  auto exact = std::find(names.begin(), names.end(), name);
  const std::string& chosen = exact != names.end() ? *exact : names.front();
  // The order of the tests matters: m_warned is touched only when warn is set, so a silent lookup
  // does not use up the one warning for this name.
  if (names.size() > 1 && warn && m_warned.insert(Join(folder, found->first)).second) {
    std::u16string all;
    for (const std::string& each : names) {
      if (!all.empty()) all += u", ";
      all += platform::Utf8ToUtf16(Join(folder, each));
    }
    ReportError(ekInvalidValue, esShow, eqContinue,
                u"Names that differ only in case: %s; only %s is used", all,
                platform::Utf8ToUtf16(Join(folder, chosen)));
  }
  return &chosen;
}

std::string CaseResolver::Resolve(const std::string& base, std::u16string_view name, bool warn) {
  std::vector<std::string> parts;
  std::string native = Vela3D::File::ToNativePath(name);
  const bool trailing = !native.empty() && native.back() == '/';
  std::size_t start = 0;
  // The bound includes size() so that an empty remainder, as after a trailing slash, is still a
  // valid substr; it yields an empty part, which is dropped.
  while (start <= native.size()) {
    std::size_t end = native.find('/', start);
    if (end == std::string::npos) end = native.size();
    std::string part = native.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::string path = base.empty() ? std::string(".") : base;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  bool exists = true;
  for (const std::string& part : parts) {
    if (exists && part != "..") {
      Listing& listing = Find(path);
      const std::string* on_disk = listing.listed ? Match(path, listing, part, warn) : nullptr;
      if (on_disk != nullptr) {
        path = Join(path, *on_disk);
        continue;
      }
      // Nothing below a missing component can be on disk, so the remaining parts are joined as
      // given and no more folders are listed. With "data" in "/g", "Data\New\A.txt" becomes
      // "/g/data/New/A.txt" if "New" is missing.
      exists = false;
    }
    path = Join(path, part);
  }
  if (trailing && !parts.empty()) path += '/';
  return path;
}

std::u16string CaseResolver::Resolve(std::u16string_view base, std::u16string_view name,
                                     bool warn) {
  return platform::Utf8ToUtf16(Resolve(Vela3D::File::ToNativePath(base), name, warn));
}

// The map stays owned by the cache: it changes with later notes, and forgetting the folder
// destroys it.
const std::map<std::string, CaseResolver::Entry>* CaseResolver::List(const std::string& folder) {
  Listing& listing = Find(folder);
  return listing.listed ? &listing.entries : nullptr;
}

void CaseResolver::NoteCreated(const std::string& path, bool is_folder) {
  std::string folder;
  std::string name;
  if (!SplitLast(path, &folder, &name)) return;
  platform::EntryKind kind = is_folder ? platform::EntryKind::kFolder : platform::EntryKind::kFile;
  auto own = m_listings.find(path);
  if (own != m_listings.end() && !own->second->listed) m_listings.erase(own);
  auto it = m_listings.find(folder);
  if (it != m_listings.end() && it->second->listed) {
    const bool known = it->second->entries.count(name) != 0;
    Insert(*it->second, name, kind);
    if (known) return;  // the folders above are known to hold it
  } else if (it != m_listings.end()) {
    m_listings.erase(it);  // it exists now: list it when asked
  }
  // Climbs until a listed parent already knows the name or SplitLast finds no parent. For
  // "/g/a/b.txt" with only "/g" listed, this second round adds "a" to it.
  NoteCreated(folder, true);
}

void CaseResolver::NoteRemoved(const std::string& path) {
  std::string folder;
  std::string name;
  if (!SplitLast(path, &folder, &name)) return;
  auto it = m_listings.find(folder);
  if (it == m_listings.end() || !it->second->listed) {
    // Without a listing of the parent, the kind of the entry is unknown, so it is treated as a
    // folder that may have listings below it.
    Forget(path);
    return;
  }
  Listing& listing = *it->second;
  auto entry = listing.entries.find(name);
  if (entry == listing.entries.end()) return;
  // A file has no listing below it; a folder may.
  if (entry->second.kind != platform::EntryKind::kFile) Forget(path);
  listing.entries.erase(entry);
  auto fold = listing.folds.find(FoldedName(name));
  if (fold == listing.folds.end()) return;
  std::erase(fold->second, name);
  if (fold->second.empty()) listing.folds.erase(fold);
}

void CaseResolver::Forget(const std::string& folder) {
  std::string prefix = folder;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  std::erase_if(m_listings, [&](const auto& item) {
    const std::string& key = item.first;
    if (key == prefix) return true;
    // The character after the prefix must be a slash, so forgetting "/g/data" keeps "/g/database".
    // The root already ends in its slash and needs its own case.
    return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
           (key[prefix.size()] == '/' || prefix == "/");
  });
}

void CaseResolver::Clear() {
  m_listings.clear();
  m_warned.clear();
}

}  // namespace filesys
