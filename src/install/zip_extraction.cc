#include "install/zip_extraction.h"

#include <sys/stat.h>
#include <zip.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "delta/delta.h"
#include "diag/report_error.h"
#include "engine/exception.h"
#include "engine/file.h"
#include "engine/memory_data_stream.h"
#include "engine/pack_file.h"
#include "filesys/case_resolver.h"
#include "install/content_manifest.h"
#include "install/game_archive_index.h"
#include "install/install_path.h"
#include "install/routing.h"
#include "install/uninstall_log.h"
#include "install/zip_layout.h"
#include "install/zip_workers.h"
#include "platform/event_loop.h"
#include "platform/file_system.h"
#include "platform/settings.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"
#include "platform/wide_string.h"

namespace install {
namespace {

void (*g_extract_hook)(std::size_t) = nullptr;
void (*g_commit_hook)(std::size_t) = nullptr;

// Members put into game archives are held in memory up to this much before
// the archives are written beside themselves and read back from there.
constexpr std::uint64_t kMaxHeldBytes = 64u << 20;
// Decompressed bytes in flight at once.
constexpr std::uint64_t kMaxPendingBytes = 64u << 20;
// Entries in flight at once: enough that workers never wait for one slow
// entry at the front.
constexpr std::size_t kMaxPendingEntries = 4096;
// Staged files a commit thread renames, at least, before another starts.
constexpr std::size_t kRenamesPerThread = 512;
// Between two dispatches of pending messages while entries are collected.
constexpr auto kPumpPeriod = std::chrono::milliseconds(2);
// A delta's base file this large or more is hashed on a thread of its own
// from when its entry is queued, beside whatever else is being staged.
constexpr std::int64_t kHashAheadBytes = 4 << 20;
// Skipped entries shown one by one; the rest are counted in one line.
constexpr int kMaxShownSkips = 10;
// The longest member name a game archive record holds.
constexpr std::size_t kMaxMemberName = 63;

std::u16string Quoted(const std::u16string& name) { return u"\"" + name + u"\""; }

// A patch archive and the folder it goes into: as given, for messages, the
// progress and the uninstall log; native, for the file system, converted
// once when the extraction starts.
struct Patch {
  std::u16string zip;
  std::u16string target;
  std::string native_zip;
  std::string native_target;
};

// Opens read-only from the archive's start (bytes in front of it, as a
// self-extractor has, are no part of it) and checks the layout
// (zip_layout.h). libzip's own consistency check is not asked for: it
// refuses what common makers write (data descriptors, ZIP64 local headers
// with another "version needed") and gives one word for every kind of
// fault.
ZipPtr OpenZip(const std::string& native, std::u16string* reason, ZipDirectory* directory,
               std::vector<ZipEntryLayout>* layout) {
  if (!FindZipDirectory(native, directory, reason)) return nullptr;
  ZipPtr archive = OpenZipArchive(native, directory->start, ZIP_RDONLY, reason);
  if (!archive) return nullptr;
  if (!CheckZipLayout(native, *directory, archive.get(), reason, layout)) return nullptr;
  return archive;
}

// The entry's name as stored (libzip decodes CP437 names and takes the
// UTF-8 flag and the Unicode path field into account), or empty.
std::u16string StoredName(zip_t* archive, zip_uint64_t index) {
  const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  return raw == nullptr ? std::u16string() : platform::Utf8ToUtf16(raw);
}

// Outside input is bounded before a byte is written: two entries of one
// name (as the game sees names, case-blind, once normalised) and declared
// sizes beyond the free space of the target are refused like a damaged
// archive.
bool CheckArchive(zip_t* archive, const Patch& patch, std::u16string* reason) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  std::unordered_map<std::u16string, std::u16string> names;
  std::uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;
    std::u16string name = StoredName(archive, static_cast<zip_uint64_t>(i));
    std::u16string normalized;
    if (!name.empty() && NormalizeEntryName(name, &normalized) && !normalized.empty()) {
      auto [at, fresh] =
          names.emplace(Vela3D::File::GetStandardFileName(normalized), std::move(name));
      if (!fresh) {
        *reason = u"The entries " + Quoted(at->second) + u" and " +
                  Quoted(StoredName(archive, static_cast<zip_uint64_t>(i))) +
                  u" name the same file";
        return false;
      }
    }
    if ((stat.valid & ZIP_STAT_SIZE) != 0) declared += stat.size;
  }
  auto free_space = platform::FreeSpace(platform::NearestExistingFolder(patch.native_target));
  if (free_space.ok() && declared > free_space.value()) {
    *reason = u"Declared sizes exceed the free space of " + patch.target;
    return false;
  }
  return true;
}

std::uint64_t DeclaredSize(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) return 0;
  return stat.size;
}

// The deltas a patch carries, by the standard (case-blind) form of the
// logical name each gives: the manifest line that names its result.
using DeltaPlan = std::map<std::u16string, ManifestEntry>;

// A small entry's bytes through libzip (the marker, the manifest); false
// when it is larger than `limit` or cannot be read in full.
bool ReadSmallEntry(zip_t* archive, zip_uint64_t index, std::uint64_t limit, std::string* out) {
  const std::uint64_t declared = DeclaredSize(archive, index);
  if (declared > limit) return false;
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(archive, index, 0),
                                                         zip_fclose);
  if (!file) return false;
  out->assign(static_cast<std::size_t>(declared), '\0');
  std::size_t at = 0;
  while (at < out->size()) {
    const zip_int64_t got = zip_fread(file.get(), out->data() + at, out->size() - at);
    if (got <= 0) return false;
    at += static_cast<std::size_t>(got);
  }
  char extra = 0;
  return zip_fread(file.get(), &extra, 1) == 0;
}

std::u16string Standard(const std::u16string& name) {
  return Vela3D::File::GetStandardFileName(name);
}

// The logical name a delta entry gives ("_delta/<name>", the prefix in any
// case), or empty when the entry is none.
std::u16string DeltaTargetName(const std::u16string& normalized) {
  static const std::u16string prefix = platform::Utf8ToUtf16(kDeltaEntryPrefix);
  if (normalized.size() <= prefix.size() ||
      Standard(normalized.substr(0, prefix.size())) != prefix) {
    return {};
  }
  return normalized.substr(prefix.size());
}

bool IsDeltaMarker(const std::u16string& normalized) {
  return Standard(normalized) == platform::Utf8ToUtf16(kDeltaMarkerName);
}

// The deltas of a patch, checked against its marker and manifest before
// anything is staged: the marker is the one form known here, every delta
// entry has exactly one "d" line and every "d" line its entry, and no entry
// brings a delta's file whole too. Anything else is a damaged patch.
// Also gives the patch's manifest, when it carries one that parses, and
// whether it is a full package: every file the manifest lists comes whole.
bool PlanDeltas(zip_t* archive, DeltaPlan* plan, std::u16string* reason,
                std::optional<ContentManifest>* manifest_out, bool* full) {
  constexpr std::uint64_t kMaxManifestBytes = 256u << 20;
  std::optional<zip_uint64_t> marker;
  std::optional<zip_uint64_t> manifest_index;
  std::map<std::u16string, std::u16string> entries;  // standard name -> as given
  std::set<std::u16string> whole;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    std::u16string normalized;
    const std::u16string name = StoredName(archive, index);
    if (name.empty() || !NormalizeEntryName(name, &normalized) || normalized.empty()) continue;
    if (IsDeltaMarker(normalized)) {
      marker = index;
    } else if (std::u16string target = DeltaTargetName(normalized); !target.empty()) {
      if (target.back() == u'/') {
        *reason = u"The delta entry " + Quoted(name) + u" names a folder";
        return false;
      }
      entries.emplace(Standard(target), target);
    } else if (normalized == platform::Utf8ToUtf16(kManifestEntryName)) {
      manifest_index = index;
    } else {
      if (normalized.back() == u'/') normalized.pop_back();
      whole.insert(Standard(normalized));
    }
  }
  std::optional<ContentManifest> manifest;
  std::string text;
  if (manifest_index && ReadSmallEntry(archive, *manifest_index, kMaxManifestBytes, &text)) {
    auto parsed = ParseManifest(text);
    if (parsed.ok()) manifest = std::move(parsed.value());
  }
  *full =
      manifest && std::all_of(manifest->entries.begin(), manifest->entries.end(),
                              [&](const ManifestEntry& line) {
                                return whole.count(Standard(platform::Utf8ToUtf16(line.name))) != 0;
                              });
  *manifest_out = manifest;
  if (!marker) {
    const bool lines = manifest && std::any_of(manifest->entries.begin(), manifest->entries.end(),
                                               [](const ManifestEntry& e) { return e.delta; });
    if (entries.empty() && !lines) return true;
    *reason = u"The patch carries deltas without their marker";
    return false;
  }
  if (!ReadSmallEntry(archive, *marker, kDeltaMarkerText.size(), &text) ||
      text != kDeltaMarkerText) {
    *reason = u"The patch carries deltas of a form this updater does not know";
    return false;
  }
  if (!manifest) {
    *reason = u"The patch carries deltas but no content manifest that names them";
    return false;
  }
  for (const ManifestEntry& line : manifest->entries) {
    if (!line.delta) continue;
    const std::u16string name = platform::Utf8ToUtf16(line.name);
    if (entries.count(Standard(name)) == 0) {
      *reason = u"The manifest names the delta " + Quoted(name) + u", which the patch lacks";
      return false;
    }
    if (!plan->emplace(Standard(name), line).second) {
      *reason = u"The manifest names the delta " + Quoted(name) + u" twice";
      return false;
    }
  }
  for (const auto& [standard, name] : entries) {
    if (plan->count(standard) == 0) {
      *reason = u"The delta of " + Quoted(name) + u" has no line in the manifest";
      return false;
    }
    if (whole.count(standard) != 0) {
      *reason = u"The patch brings " + Quoted(name) + u" both whole and as a delta";
      return false;
    }
  }
  return true;
}

// Whether a file's bytes (size and hash) are those a delta takes as its
// base, or already its result, the file its manifest line names (a run
// killed during its commit left it).
enum class BaseState { kBase, kResult, kOther };
BaseState CompareBase(std::uint64_t size, const ContentHash& hash, const delta::DeltaInfo& info,
                      const ManifestEntry& line) {
  if (size == line.size && hash == line.hash) return BaseState::kResult;
  if (delta::IsBaseOf(info, size, hash)) return BaseState::kBase;
  return BaseState::kOther;
}

// A symbolic link entry is written as a plain file holding the link text:
// its bytes are extracted like any other entry's, so no link is created.
mode_t ModeOf(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  mode_t mode = 0644;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IXUSR) != 0) {
    mode |= 0111;
  }
  return mode;
}

// Where an entry goes on disk: its normalised name under its target folder.
std::u16string DiskTarget(const std::u16string& tpTargetPath, const std::u16string& tpName) {
  std::u16string path = tpTargetPath + u"/" + tpName;
  for (char16_t& c : path) {
    if (c == u'\\') c = u'/';
  }
  return path;
}

// From the folder's kept listing where there is one: a look at the disk
// waits on the folder's lock while the workers make files in it.
bool IsFolderOnDisk(filesys::CaseResolver& names, const std::string& native) {
  const std::size_t slash = native.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (const auto* entries = names.List(native.substr(0, slash))) {
      const auto found = entries->find(native.substr(slash + 1));
      return found != entries->end() && found->second.kind == platform::EntryKind::kFolder;
    }
  }
  struct stat st;
  return ::lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A patch goes in whole or not at all. Staging: every entry of every
// archive is decompressed and checked (checksum, declared size) on worker
// threads (ZipWorkers); a disk file is written beside its target, a member
// of a game archive is put into the archive in memory, and the archives
// are written beside themselves whenever memory asks and once at the end.
// Nothing of the installation changes meanwhile but new, empty folders
// (removed again when staging fails). Commit: the staged files and
// archives are renamed into place (in entry order within a folder), and only then are the
// archives deleted. A run killed during the commit leaves the version
// unrecorded, so the next run installs the same patches again over it.
class Extraction {
 public:
  // The first patch's target is the installation folder.
  Extraction(std::vector<Patch> patches, ExtractProgress* progress, filesys::CaseResolver& names,
             const std::vector<std::optional<ContentManifest>>* kept)
      : m_patches(std::move(patches)), m_progress(progress), m_names(names), m_kept(kept) {}
  ~Extraction() { Abandon(); }

  bool Count();
  bool BuildIndex();
  bool StageAll();
  bool Commit(UninstallLog* paUninstallLogs);
  // The patch whose delta found its base missing or changed, or -1.
  int StalePatch() const { return m_stale_patch; }

 private:
  // kDeltaFile: the delta into a temporary file beside its target, applied
  // from there; kDeltaMemory: into memory, applied to the member.
  enum class Kind { kFile, kMemory, kDeltaFile, kDeltaMemory, kNone };
  struct BaseHash {
    bool read = false;
    std::uint64_t size = 0;
    ContentHash hash{};
  };
  struct Pending {
    Kind kind = Kind::kNone;
    std::size_t ticket = 0;
    std::u16string name;              // as stored, for messages
    std::string temp;                 // kFile
    std::string native;               // kFile
    ArchiveRecord* record = nullptr;  // kMemory
    std::u16string standard;          // kMemory
    std::uint64_t bytes = 0;          // kMemory: declared size
    std::u16string disk_path;
    std::size_t processed = 0;
    int log = 0;
    const ManifestEntry* line = nullptr;  // the deltas': the result's line
    mode_t mode = 0644;                   // kDeltaFile: the result's
    // kDeltaFile: the player's file hashed while the entries before it are
    // staged (a large one on a thread of its own).
    std::future<BaseHash> base_hash;
  };
  struct Staged {
    std::string temp;    // empty: nothing to rename
    std::string native;  // kFile: the target; kMemory: the disk path
    std::u16string disk_path;
    int log = 0;
    bool routed = false;
    bool moved = false;  // renamed into place by the commit
  };

  // An archive as the counting pass opened and checked it, kept for
  // staging (opening one reads its whole directory).
  struct Opened {
    ZipPtr archive;
    ZipDirectory directory;
    std::vector<ZipEntryLayout> layout;
    DeltaPlan deltas;
    std::optional<ContentManifest> manifest;
    bool full = false;
  };

  bool StageArchive(Opened& opened, const Patch& patch, int log);
  // The kept manifest of the patch's product, when the patch's own
  // manifest is of the same product; else null.
  const ContentManifest* KeptFor(const Opened& opened, int log) const;
  // The player's files that no longer hold the kept manifest's bytes: the
  // patch leaves them as they are.
  void FindChangedUserFiles(const ContentManifest& kept);
  // What the kept manifest lists and a full package's does not: members
  // out of their archives now, files on disk at the commit.
  bool TakeOutStale(const ContentManifest& kept, const ContentManifest& now);

  // The staged files into place, on several threads for a large patch.
  bool RenameStaged();
  bool StageEntry(zip_t* archive, zip_uint64_t index, const Patch& patch, std::size_t entries);
  bool PrepareFolder(const Route& route);
  bool CreateFolders(const std::string& folder);
  bool BelowStagedFile(const std::string& base, const std::string& native_path) const;
  // Shown, for the first few of a run; the rest are counted. Only for the
  // names the install never writes (leading out of their folder).
  void Skip(const std::u16string& tpName, const std::u16string& why);
  bool Fail(const std::u16string& tpName, const std::u16string& why);
  // The folder of the route's disk path cannot be made, or leads out
  // through a link.
  bool FailOnFolder(const std::u16string& tpName, const Route& route);
  // Finishes the entries at the front that are done, and waits while too
  // many are in flight (all of them with `all`).
  bool Collect(bool all);
  bool Finish(Pending& pending);
  bool ApplyToFile(Pending& pending, Staged& staged);
  bool ApplyToMember(Pending& pending, Staged& staged);
  // Puts a member's new bytes into its loaded archive for the commit; `held`
  // counts toward what the loaded archives may hold before they are staged.
  bool PutIntoMember(Pending& pending, Staged& staged, Vela3D::ByteArray bytes, std::uint64_t held);
  // A delta whose base is missing or not the one it was made from: the
  // patch cannot go in, its full package can.
  bool StaleBase(const std::u16string& tpName, const std::u16string& why);
  // Nothing staged goes into place; what staging made is removed.
  void Abandon();

  const std::vector<Patch> m_patches;
  ExtractProgress* m_progress;
  filesys::CaseResolver& m_names;
  std::size_t m_total = 0;
  std::size_t m_processed = 0;
  std::unique_ptr<GameArchiveIndex> m_pArchiveIndex;
  std::unique_ptr<InstallRouting> m_routing;  // the archive being staged's, over the index
  std::vector<Opened> m_opened;               // by archive; null when it is missing
  std::set<std::string> m_checked_folders;
  std::vector<std::string> m_created_folders;  // in creation order
  std::unique_ptr<ZipWorkers> m_workers;
  std::u16string m_zip_path;  // the archive being staged
  int m_log = 0;
  std::deque<Pending> m_pending;
  std::vector<Staged> m_staged;
  std::unordered_set<std::string> m_staged_files;
  std::uint64_t m_pending_bytes = 0;
  std::uint64_t m_held_bytes = 0;
  std::chrono::steady_clock::time_point m_last_pump;
  std::uint64_t m_member_cap = 0;
  int m_skipped = 0;
  int m_stale_patch = -1;
  const DeltaPlan* m_deltas = nullptr;  // the archive being staged's
  const std::vector<std::optional<ContentManifest>>* m_kept;
  std::set<std::u16string> m_player_changed;  // the archive being staged's, standard names
  std::vector<std::string> m_stale_files;     // removed at the commit
  bool m_committed = false;
};

bool Extraction::Count() {
  m_opened.resize(m_patches.size());
  for (std::size_t i = 0; i < m_patches.size(); ++i) {
    const Patch& patch = m_patches[i];
    if (!platform::Exists(patch.native_zip)) continue;
    std::u16string error;
    Opened& opened = m_opened[i];
    ZipPtr& archive = opened.archive;
    archive = OpenZip(patch.native_zip, &error, &opened.directory, &opened.layout);
    if (archive && !CheckArchive(archive.get(), patch, &error)) archive.reset();
    if (archive &&
        !PlanDeltas(archive.get(), &opened.deltas, &error, &opened.manifest, &opened.full)) {
      archive.reset();
    }
    if (!archive) {
      ReportError(ekFunctionFailed, esShow, eqContinue, u"Zip Extract failed [%s-%d\r\n%s",
                  patch.zip, 0, error);
      (void)platform::ClearReadOnly(patch.native_zip);
      (void)platform::DeleteFile(patch.native_zip);
      return false;
    }
    m_total += static_cast<std::size_t>(zip_get_num_entries(archive.get(), 0));
  }
  return true;
}

bool Extraction::BuildIndex() {
  m_pArchiveIndex = std::make_unique<GameArchiveIndex>(&m_names);
  try {
    if (m_pArchiveIndex->Build()) return true;
    for (const GameArchiveIndex::Refused& refused : m_pArchiveIndex->GetRefused()) {
      std::u16string message = refused.message;
      if (!message.empty() && message[0] >= u'a' && message[0] <= u'z') message[0] -= u'a' - u'A';
      ReportError(ekFunctionFailed, esShow, eqContinue, u"%s", message);
    }
    return false;
  } catch (const Vela3D::Exception& error) {
    const std::u16string reason =
        error.GetCode() == 4 ? u"the file cannot be opened" : u"its tables are damaged";
    ReportError(ekFunctionFailed, esShow, eqContinue, u"The game archive %s cannot be read: %s",
                m_pArchiveIndex->FailedArchive(), reason);
    m_pArchiveIndex->DiscardChanges();
    return false;
  }
}

bool Extraction::StageAll() {
  m_member_cap = static_cast<std::uint64_t>(
      platform::CurrentSettings().GetInt(platform::setting::kMaxArchiveMember));
  for (std::size_t i = 0; i < m_patches.size(); ++i) {
    Opened& opened = m_opened[i];
    if (!opened.archive) continue;
    bool ok = false;
    try {
      ok = StageArchive(opened, m_patches[i], static_cast<int>(i));
    } catch (const Vela3D::Exception& error) {
      ReportError(ekFunctionFailed, esShow, eqContinue, u"GameArchive update failed [%s]",
                  error.GetDescription());
    }
    if (!ok) return false;
  }
  if (m_skipped > kMaxShownSkips) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"%d more entries were skipped",
                m_skipped - kMaxShownSkips);
  }
  std::u16string error;
  if (!m_pArchiveIndex->StageLoaded(&error, /*reopen=*/false)) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"%s", error);
    return false;
  }
  return true;
}

bool Extraction::Commit(UninstallLog* paUninstallLogs) {
  // No flush before the renames: until the flush below is done and the
  // archives are gone, the versions are not recorded, so a crash anywhere
  // in here (power loss included) makes the next run install it all again.
  m_committed = true;
  if (!RenameStaged()) return false;
  if (!m_pArchiveIndex->CommitStaged(g_commit_hook)) {
    ReportError(ekFunctionFailed, esShow, eqContinue,
                u"A game archive cannot be put into place; the update is installed again at the "
                u"next start");
    return false;
  }
  // A run killed before the versions are recorded removes them again: the
  // kept manifest is replaced only after the commit.
  for (const std::string& stale : m_stale_files) {
    if (platform::DeleteFile(stale).ok()) m_names.NoteRemoved(stale);
  }
  for (const Staged& staged : m_staged) {
    // The game's own copy of a file now in an archive stays writable, as
    // Windows' attributes would be cleared.
    if (staged.routed && platform::Exists(staged.native))
      (void)platform::ClearReadOnly(staged.native);
    paUninstallLogs[staged.log].AddFile(staged.disk_path.c_str());
  }
  std::vector<const std::string*> zips;
  for (const Patch& patch : m_patches) {
    if (platform::Exists(patch.native_zip)) zips.push_back(&patch.native_zip);
  }
  // Every extracted byte must be on disk before the archives it came from
  // are gone; one flush of the file system covers them all.
  if (!zips.empty()) (void)platform::FlushFileSystem(*zips.front());
  for (const std::string* zip : zips) {
    (void)platform::ClearReadOnly(*zip);
    (void)platform::DeleteFile(*zip);
  }
  return true;
}

bool Extraction::RenameStaged() {
  // By folder, in entry order within each: two threads never rename in
  // one folder (each rename holds the folder's lock).
  std::vector<std::vector<std::size_t>> groups;
  {
    std::unordered_map<std::string_view, std::size_t> group_of;
    for (std::size_t i = 0; i < m_staged.size(); ++i) {
      const std::string& native = m_staged[i].native;
      if (m_staged[i].temp.empty()) continue;
      const std::string_view folder =
          std::string_view(native).substr(0, native.find_last_of('/') + 1);
      auto [at, fresh] = group_of.emplace(folder, groups.size());
      if (fresh) groups.emplace_back();
      groups[at->second].push_back(i);
    }
  }
  std::atomic<std::size_t> next_group = 0;
  std::atomic<bool> failed = false;
  std::mutex hook_mutex;
  std::size_t renamed = 0;
  std::vector<std::pair<std::size_t, int>> errors;  // entry, errno
  auto run = [&] {
    for (std::size_t g = next_group++; g < groups.size() && !failed; g = next_group++) {
      for (std::size_t i : groups[g]) {
        Staged& staged = m_staged[i];
        // Made to last by the one flush after the archives.
        if (platform::Status renamed_one =
                platform::RenameReplacingUnflushed(staged.temp, staged.native);
            !renamed_one) {
          std::lock_guard lock(hook_mutex);
          errors.emplace_back(i, renamed_one.system_error());
          failed = true;
          break;
        }
        staged.temp.clear();
        staged.moved = true;
        if (g_commit_hook != nullptr) {
          std::lock_guard lock(hook_mutex);
          g_commit_hook(++renamed);
        }
        if (failed) break;
      }
    }
  };
  // A thread costs more than a few hundred renames save.
  const std::size_t threads = std::min(
      ZipWorkers::DefaultThreads(), (m_staged.size() + kRenamesPerThread - 1) / kRenamesPerThread);
  if (threads <= 1) {
    run();
  } else {
    std::vector<std::jthread> pool;
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(run);
  }
  for (const Staged& staged : m_staged) {
    if (staged.moved) m_names.NoteCreated(staged.native, false);
  }
  if (errors.empty()) return true;
  const auto& [entry, error] = *std::min_element(errors.begin(), errors.end());
  ReportError(ekFunctionFailed, esShow, eqContinue, u"%s cannot be put into place: %s",
              platform::Utf8ToUtf16(m_staged[entry].native),
              platform::Utf8ToUtf16(std::strerror(error)));
  return false;
}

bool Extraction::StageArchive(Opened& opened, const Patch& patch, int log) {
  ZipPtr archive = std::move(opened.archive);
  m_zip_path = patch.zip;
  m_log = log;
  m_deltas = &opened.deltas;
  m_routing = std::make_unique<InstallRouting>(
      *m_pArchiveIndex, m_names, m_patches.front().native_target, patch.native_target);
  // A sub-product's folder lies in the installation folder, and entries
  // are checked against it: it may be a link, but not one that leads out.
  if (const auto& link = m_routing->ProductFolderLink()) {
    return Fail(u"", u"The folder " + patch.target + u" cannot be written: the " +
                         platform::Utf8ToUtf16(DescribeLink(*link, "the installation folder")));
  }
  // It may not exist yet.
  if (!CreateFolders(patch.native_target)) {
    return Fail(u"", u"The folder " + patch.target + u" cannot be made");
  }
  m_player_changed.clear();
  const ContentManifest* kept = KeptFor(opened, log);
  if (kept != nullptr) FindChangedUserFiles(*kept);
  m_workers = std::make_unique<ZipWorkers>(patch.native_zip, opened.directory.start,
                                           std::move(opened.layout), ZipWorkers::DefaultThreads());
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t j = 0; j < count; ++j) {
    ++m_processed;
    if (!StageEntry(archive.get(), static_cast<zip_uint64_t>(j), patch,
                    static_cast<std::size_t>(count)) ||
        !Collect(false)) {
      return false;
    }
  }
  if (!Collect(true)) return false;
  m_workers.reset();
  if (kept != nullptr && opened.full && !TakeOutStale(*kept, *opened.manifest)) return false;
  m_routing.reset();
  return true;
}

const ContentManifest* Extraction::KeptFor(const Opened& opened, int log) const {
  if (m_kept == nullptr || static_cast<std::size_t>(log) >= m_kept->size()) return nullptr;
  const std::optional<ContentManifest>& kept = (*m_kept)[static_cast<std::size_t>(log)];
  if (!kept || !opened.manifest || opened.manifest->product != kept->product) return nullptr;
  return &*kept;
}

void Extraction::FindChangedUserFiles(const ContentManifest& kept) {
  for (const ManifestEntry& entry : kept.entries) {
    if (!entry.user_file) continue;
    const std::u16string name = platform::Utf8ToUtf16(entry.name);
    const Route route = m_routing->Find(name);
    if (route.place != Route::Place::kDisk || m_routing->LinkOnTheWay(route)) continue;
    std::uint64_t size = 0;
    auto hash = HashFile(route.disk_path, &size);
    // A file that is gone is the publisher's to bring back.
    if (!hash.ok()) continue;
    if (size != entry.size || hash.value() != entry.hash) m_player_changed.insert(Standard(name));
  }
}

bool Extraction::TakeOutStale(const ContentManifest& kept, const ContentManifest& now) {
  std::set<std::u16string> listed;
  for (const ManifestEntry& entry : now.entries) {
    listed.insert(Standard(platform::Utf8ToUtf16(entry.name)));
  }
  for (const ManifestEntry& entry : kept.entries) {
    const std::u16string name = platform::Utf8ToUtf16(entry.name);
    if (entry.user_file || listed.count(Standard(name)) != 0) continue;
    const Route route = m_routing->Find(name);
    if (route.place == Route::Place::kMember) {
      Vela3D::PackFile* pack = route.record->m_archive;
      if (pack == nullptr || pack->IsExistFile(route.key) == nullptr) continue;
      if (!m_pArchiveIndex->EnsureLoaded(*route.record)) {
        return Fail(name, u"cannot be taken out of " + m_pArchiveIndex->FilePath(*route.record));
      }
      if (pack->RemoveFile(route.key)) m_pArchiveIndex->NoteChanged(*route.record);
    } else if (route.place == Route::Place::kDisk && m_staged_files.count(route.disk_path) == 0 &&
               m_routing->StaysInside(route) && !m_routing->LinkOnTheWay(route)) {
      auto info = platform::GetFileInfo(route.disk_path);
      if (info.ok() && !info->is_folder) {
        m_stale_files.push_back(route.disk_path);
      }
    }
  }
  return true;
}

bool Extraction::StageEntry(zip_t* archive, zip_uint64_t index, const Patch& patch,
                            std::size_t entries) {
  const std::u16string name = StoredName(archive, index);
  if (name.empty()) {
    ReportError(ekFunctionFailed, esSilent, eqContinue, u"ZIPArchive.GetFileInfo() failed [%s-%d]",
                patch.zip, static_cast<int>(index));
    return true;
  }
  std::u16string normalized;
  const bool normal = NormalizeEntryName(name, &normalized);
  // A delta shows as the file it makes; the marker as nothing.
  const std::u16string delta_target = normal ? DeltaTargetName(normalized) : std::u16string();
  if (normal && IsDeltaMarker(normalized)) return true;
  if (m_progress != nullptr) {
    int file_percent = static_cast<int>(static_cast<double>(index) / entries * 100);
    int total_percent = static_cast<int>(static_cast<double>(m_processed) / m_total * 100);
    m_progress->OnExtractEntry(patch.zip, delta_target.empty() ? name : delta_target, file_percent,
                               total_percent);
  }
  if (!normal) {
    Skip(name, u"it leads outside its folder");
    return true;
  }
  if (normalized.empty()) return true;  // the target folder itself
  // The content manifest is the updater's, not the game's.
  if (normalized == platform::Utf8ToUtf16(kManifestEntryName)) return true;
  const ManifestEntry* delta_line = nullptr;
  if (!delta_target.empty()) {
    // PlanDeltas matched every delta entry with its line.
    delta_line = &m_deltas->at(Standard(delta_target));
    normalized = delta_target;
  }
  std::u16string disk_path = DiskTarget(patch.target, normalized);
  if (platform::AsciiLower(disk_path).find(u"thumbs.db") != std::u16string::npos) return true;
  const bool is_folder = normalized.back() == u'/';
  if (is_folder) normalized.pop_back();
  // The file or folder already there in another case is the one written.
  // An install run's index has neither unreadable archives nor refused
  // links (BuildIndex fails at them): a route is a member or on disk.
  const Route route = m_routing->Find(normalized, is_folder ? NameKind::kFolder : NameKind::kFile);
  const std::string& base = m_routing->ProductFolder();
  const std::string& native = route.disk_path;
  const std::u16string& standard = route.key;
  ArchiveRecord* record = route.record;
  // The player's own copy stays; the kept manifest then names the
  // publisher's new one, which verify tells apart from it.
  if (!is_folder && m_player_changed.count(Standard(normalized)) != 0) return true;

  Pending pending;
  pending.name = name;
  pending.disk_path = std::move(disk_path);
  pending.processed = m_processed;
  pending.log = m_log;
  pending.line = delta_line;
  // From here on an entry that cannot take its place fails the whole
  // patch: a version is recorded only for a patch that went in whole.
  if (BelowStagedFile(base, native)) {
    return Fail(name, u"cannot be written: a file of the same patch stands in its way");
  }
  if (record != nullptr) {
    // The game's own copy on disk is made writable at the commit.
    if (!m_routing->StaysInside(route)) return FailOnFolder(name, route);
    if (is_folder) {
      // A folder the archive holds: nothing of it goes to disk.
      m_pending.push_back(std::move(pending));
      return true;
    }
    // A damaged member is found when the archive is staged.
    if (!m_pArchiveIndex->EnsureLoaded(*record)) {
      return Fail(name, u"cannot be put into " + m_pArchiveIndex->FilePath(*record));
    }
    const std::uint64_t declared = DeclaredSize(archive, index);
    const std::uint64_t member_size = delta_line != nullptr ? delta_line->size : declared;
    if (member_size > m_member_cap || declared > m_member_cap) {
      return Fail(name,
                  u"declares " + platform::Utf8ToUtf16(std::to_string(member_size)) +
                      u" bytes, above the " + platform::Utf8ToUtf16(std::to_string(m_member_cap)) +
                      u" bytes a game archive member may have (" +
                      platform::Utf8ToUtf16(std::string(platform::setting::kMaxArchiveMember)) +
                      u")");
    }
    if (record->m_archive->IsExistFile(standard) == nullptr &&
        FileNameOf(standard).size() > kMaxMemberName) {
      return Fail(name, u"cannot be put into " + m_pArchiveIndex->FilePath(*record) +
                            u": its name is longer than the 63 characters a game archive holds");
    }
    pending.kind = delta_line != nullptr ? Kind::kDeltaMemory : Kind::kMemory;
    pending.record = record;
    pending.standard = standard;
    pending.native = native;
    pending.bytes = declared;
    pending.ticket = m_workers->SubmitToMemory(index, declared);
    m_pending_bytes += declared;
    m_pending.push_back(std::move(pending));
    return true;
  }
  // Folders are made only for what goes to disk, and never through a link
  // that leads out.
  if (!PrepareFolder(route)) return FailOnFolder(name, route);
  if (is_folder) {
    if (!CreateFolders(native)) return FailOnFolder(name, route);
    m_names.NoteCreated(native, true);
    m_pending.push_back(std::move(pending));
    return true;
  }
  const std::size_t slash = native.find_last_of('/');
  const std::string file = native.substr(slash + 1);
  if (IsFolderOnDisk(m_names, native)) {
    return Fail(name, u"cannot be written: a folder of that name is in its place");
  }
  if (platform::IsTempFileName(file)) {
    return Fail(name, u"cannot be written: the name is one the install uses for its own files");
  }
  // A temporary name beside the target: what a run killed while staging
  // leaves, the next run's sweep removes. The worker makes it; a failure to
  // is reported in entry order.
  pending.kind = delta_line != nullptr ? Kind::kDeltaFile : Kind::kFile;
  pending.temp = platform::TempPathBeside(native);
  pending.native = native;
  pending.mode = ModeOf(archive, index);
  if (delta_line != nullptr) {
    struct stat st {};
    const bool large = ::stat(native.c_str(), &st) == 0 && st.st_size >= kHashAheadBytes;
    pending.base_hash = std::async(large ? std::launch::async : std::launch::deferred, [native] {
      BaseHash hashed;
      auto hash = wire::HashFile(native, &hashed.size);
      hashed.read = hash.ok();
      if (hashed.read) hashed.hash = hash.value();
      return hashed;
    });
  }
  // A delta's bytes are the install's own until applied.
  pending.ticket =
      m_workers->SubmitToFile(index, pending.temp, delta_line != nullptr ? 0600 : pending.mode,
                              DeclaredSize(archive, index));
  m_staged_files.insert(native);
  m_pending.push_back(std::move(pending));
  return true;
}

// The folder of the entry is created as needed, but never through a
// symbolic link that leads out of the target folder.
bool Extraction::PrepareFolder(const Route& route) {
  std::string folder = route.disk_path.substr(0, route.disk_path.find_last_of('/'));
  if (m_checked_folders.count(folder) != 0) return true;
  if (!m_routing->StaysInside(route)) return false;
  if (!CreateFolders(folder)) return false;
  m_names.NoteCreated(folder, true);
  if (!m_routing->StaysInside(route)) return false;
  m_checked_folders.insert(folder);
  return true;
}

// Like platform::CreateFolders, noting each folder made so that a failed
// staging can take them away again.
bool Extraction::CreateFolders(const std::string& folder) {
  std::vector<std::string> missing;
  std::string probe = folder;
  while (!probe.empty() && probe != "/" && !platform::Exists(probe)) {
    missing.push_back(probe);
    const std::size_t slash = probe.find_last_of('/');
    if (slash == std::string::npos) break;
    probe.resize(slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (platform::Status made = platform::CreateFolder(*it);
        !made && made.system_error() != EEXIST) {
      return false;
    }
    m_created_folders.push_back(*it);
  }
  return platform::IsFolder(folder);
}

bool Extraction::BelowStagedFile(const std::string& base, const std::string& native_path) const {
  if (m_staged_files.empty()) return false;
  std::string path = native_path;
  while (path.size() > base.size()) {
    if (m_staged_files.count(path) != 0) return true;
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) break;
    path.resize(slash);
  }
  return false;
}

bool Extraction::FailOnFolder(const std::u16string& tpName, const Route& route) {
  // Looked for only now: the first link on the way is the one that made
  // the folder lead out (StaysInside), if any.
  std::optional<LinkOnWay> way = m_routing->LinkOnTheWay(route);
  if (!way) return Fail(tpName, u"cannot be written: its folder cannot be made");
  return Fail(tpName, u"cannot be written: " + platform::Utf8ToUtf16(way->Describe()));
}

void Extraction::Skip(const std::u16string& tpName, const std::u16string& why) {
  if (++m_skipped > kMaxShownSkips) return;
  ReportError(ekInvalidValue, esShow, eqContinue, u"Entry %s of %s is skipped: %s", Quoted(tpName),
              m_zip_path, why);
}

bool Extraction::Fail(const std::u16string& tpName, const std::u16string& why) {
  ReportError(ekFunctionFailed, esShow, eqContinue, u"Zip Extract failed [%s-%d\r\n%s", m_zip_path,
              0, tpName.empty() ? why : u"Entry " + Quoted(tpName) + u" " + why);
  return false;
}

bool Extraction::Collect(bool all) {
  while (!m_pending.empty()) {
    Pending& front = m_pending.front();
    bool must_wait =
        all || m_pending.size() > kMaxPendingEntries || m_pending_bytes > kMaxPendingBytes;
    if (!must_wait && front.kind != Kind::kNone && !m_workers->IsDone(front.ticket)) break;
    if (!Finish(front)) return false;
    m_pending.pop_front();
  }
  return true;
}

bool Extraction::Finish(Pending& pending) {
  auto pump = [] { platform::EventLoop::Get().PumpPending(); };
  Staged staged;
  staged.disk_path = pending.disk_path;
  staged.log = pending.log;
  if (pending.kind != Kind::kNone) {
    if (!m_workers->Wait(pending.ticket, pump)) {
      return Fail(pending.name, platform::Utf8ToUtf16(m_workers->Error(pending.ticket)));
    }
  }
  if (pending.kind == Kind::kFile) {
    staged.temp = std::move(pending.temp);
    staged.native = std::move(pending.native);
  } else if (pending.kind == Kind::kDeltaFile) {
    if (!ApplyToFile(pending, staged)) return false;
  } else if (pending.kind == Kind::kDeltaMemory) {
    m_pending_bytes -= pending.bytes;
    if (!ApplyToMember(pending, staged)) return false;
  } else if (pending.kind == Kind::kMemory) {
    m_pending_bytes -= pending.bytes;
    if (!PutIntoMember(pending, staged, m_workers->TakeBytes(pending.ticket), pending.bytes)) {
      return false;
    }
  }
  m_staged.push_back(std::move(staged));
  // Pending messages are dispatched every kPumpPeriod, not once an entry:
  // each dispatch polls the loop's descriptors.
  if (const auto now = std::chrono::steady_clock::now(); now - m_last_pump >= kPumpPeriod) {
    m_last_pump = now;
    pump();
  }
  if (g_extract_hook != nullptr) g_extract_hook(pending.processed);
  return true;
}

bool Extraction::StaleBase(const std::u16string& tpName, const std::u16string& why) {
  m_stale_patch = m_log;
  ReportError(ekFunctionFailed, esSilent, eqContinue,
              u"The delta of %s in %s cannot be applied: %s; the full package is needed", tpName,
              m_zip_path, why);
  return false;
}

bool Extraction::ApplyToFile(Pending& pending, Staged& staged) {
  // The delta's bytes lie in pending.temp, which goes whatever happens.
  struct Remover {
    std::string path;
    ~Remover() { (void)platform::DeleteFile(path); }
  } delta_file{std::move(pending.temp)};
  const ManifestEntry& line = *pending.line;
  const std::u16string target = platform::Utf8ToUtf16(line.name);
  platform::UniqueFd delta_fd(::open(delta_file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!delta_fd.valid()) return Fail(pending.name, u"cannot be read back from beside its file");
  auto info = delta::ReadDeltaInfoFile(delta_fd.get());
  if (!info.ok())
    return Fail(pending.name, u"is damaged: " + platform::Utf8ToUtf16(info.message()));
  if (!delta::GivesResult(info.value(), line.size, line.hash)) {
    return Fail(pending.name, u"is damaged: it does not give the file its manifest line names");
  }
  platform::UniqueFd base_fd(::open(pending.native.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!base_fd.valid() || ::fstat(base_fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return StaleBase(target, u"the file is missing");
  }
  const BaseHash base = pending.base_hash.get();
  if (!base.read) return StaleBase(target, u"the file cannot be read");
  switch (CompareBase(base.size, base.hash, info.value(), line)) {
    case BaseState::kResult:
      return true;  // nothing to stage: the file is already what the patch makes
    case BaseState::kOther:
      return StaleBase(target, u"the file is not the one the delta was made from");
    case BaseState::kBase:
      break;
  }
  auto out = platform::CreateTempFileBeside(pending.native, pending.mode);
  if (!out.ok()) return Fail(pending.name, platform::Utf8ToUtf16(out.message()));
  // Staged from here on: Abandon removes it whatever follows.
  staged.temp = out->path;
  staged.native = std::move(pending.native);
  // The base was hashed above; the result is checked against its line.
  const delta::ApplyLimits limits{
      .max_result = line.size, .result_hash = line.hash, .base_checked = true};
  if (platform::Status applied =
          delta::ApplyDeltaFile(base_fd.get(), delta_fd.get(), out->fd.get(), limits);
      !applied) {
    (void)platform::DeleteFile(staged.temp);
    return Fail(pending.name, u"is damaged: " + platform::Utf8ToUtf16(applied.message()));
  }
  return true;
}

bool Extraction::ApplyToMember(Pending& pending, Staged& staged) {
  const ManifestEntry& line = *pending.line;
  const std::u16string target = platform::Utf8ToUtf16(line.name);
  const std::vector<std::uint8_t> bytes = m_workers->TakeBytes(pending.ticket);
  const std::string_view delta_bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto info = delta::ReadDeltaInfo(delta_bytes);
  if (!info.ok())
    return Fail(pending.name, u"is damaged: " + platform::Utf8ToUtf16(info.message()));
  if (!delta::GivesResult(info.value(), line.size, line.hash)) {
    return Fail(pending.name, u"is damaged: it does not give the file its manifest line names");
  }
  Vela3D::PackFile& pack = *pending.record->m_archive;
  Vela3D::_ArchiveFileInfo* member = pack.IsExistFile(pending.standard);
  if (member == nullptr) return StaleBase(target, u"the game archive holds no such member");
  Vela3D::DataStream* data = pack.GetFileData(member);
  if (data == nullptr) {
    return Fail(pending.name, u"cannot be applied: its member of " +
                                  m_pArchiveIndex->FilePath(*pending.record) + u" cannot be read");
  }
  auto* memory = static_cast<Vela3D::MemoryDataStream*>(data);
  const std::string_view base(reinterpret_cast<const char*>(memory->GetDataBuffer()),
                              static_cast<std::size_t>(memory->GetSize()));
  switch (CompareBase(base.size(), wire::HashBytes(base.data(), base.size()), info.value(), line)) {
    case BaseState::kResult:
      return true;  // an earlier run put it in already
    case BaseState::kOther:
      return StaleBase(target, u"the member is not the one the delta was made from");
    case BaseState::kBase:
      break;
  }
  auto result = delta::ApplyDelta(
      base, delta_bytes, {.max_result = line.size, .result_hash = line.hash, .base_checked = true});
  if (!result.ok()) {
    return Fail(pending.name, u"is damaged: " + platform::Utf8ToUtf16(result.message()));
  }
  return PutIntoMember(pending, staged, Vela3D::ByteArray(result->begin(), result->end()),
                       line.size);
}

bool Extraction::PutIntoMember(Pending& pending, Staged& staged, Vela3D::ByteArray bytes,
                               std::uint64_t held) {
  if (!pending.record->m_archive->UpdateFile(pending.standard, std::move(bytes))) {
    return Fail(pending.name, u"cannot be put into " + m_pArchiveIndex->FilePath(*pending.record));
  }
  m_pArchiveIndex->NoteChanged(*pending.record);
  staged.native = std::move(pending.native);
  staged.routed = true;
  m_held_bytes += held;
  if (m_held_bytes > kMaxHeldBytes) {
    std::u16string error;
    if (!m_pArchiveIndex->StageLoaded(&error)) {
      ReportError(ekFunctionFailed, esShow, eqContinue, u"%s", error);
      return false;
    }
    m_held_bytes = 0;
  }
  return true;
}

void Extraction::Abandon() {
  if (m_workers) m_workers->Cancel();
  m_workers.reset();
  m_routing.reset();
  for (const Pending& pending : m_pending) {
    if (pending.kind == Kind::kFile || pending.kind == Kind::kDeltaFile) {
      (void)platform::DeleteFile(pending.temp);
    }
  }
  m_pending.clear();
  for (const Staged& staged : m_staged) {
    if (!staged.temp.empty()) (void)platform::DeleteFile(staged.temp);
  }
  m_staged.clear();
  m_staged_files.clear();
  m_pending_bytes = 0;
  if (m_pArchiveIndex) {
    // After a commit every archive is in place; after a failed one the
    // next run installs again, so nothing is written back from here.
    m_pArchiveIndex->DiscardChanges();
    m_pArchiveIndex.reset();
  }
  if (!m_committed) {
    // Only folders that are still empty go; the others are refused.
    for (auto it = m_created_folders.rbegin(); it != m_created_folders.rend(); ++it) {
      if (platform::RemoveEmptyFolder(*it).ok()) m_names.NoteRemoved(*it);
    }
  }
  m_created_folders.clear();
}

}  // namespace

bool ExtractArchives(const std::u16string* tpZipPath, const std::u16string* tpTargetPath,
                     UninstallLog* paUninstallLogs, int nCnt, ExtractProgress* progress,
                     filesys::CaseResolver& names, int* stale_patch,
                     const std::vector<std::optional<ContentManifest>>* kept) {
  if (stale_patch != nullptr) *stale_patch = -1;
  if (tpZipPath == nullptr || tpTargetPath == nullptr || paUninstallLogs == nullptr || nCnt < 1) {
    ReportError(ekInvalidArguments, esShow, eqContinue,
                u"tpZipPath[0x%X] tpTargetPath[0x%X] paUninstallLogs[0x%X] nCnt[%d]",
                static_cast<const void*>(tpZipPath), static_cast<const void*>(tpTargetPath),
                static_cast<const void*>(paUninstallLogs), nCnt);
    return false;
  }
  std::vector<Patch> patches;
  patches.reserve(static_cast<std::size_t>(nCnt));
  for (int i = 0; i < nCnt; ++i) {
    patches.push_back({tpZipPath[i], tpTargetPath[i], Vela3D::File::ToNativePath(tpZipPath[i]),
                       Vela3D::File::ToNativePath(tpTargetPath[i])});
  }
  Extraction extraction(std::move(patches), progress, names, kept);
  if (!extraction.Count()) return false;
  if (!extraction.BuildIndex()) return false;
  if (!extraction.StageAll()) {
    if (stale_patch != nullptr) *stale_patch = extraction.StalePatch();
    return false;
  }
  return extraction.Commit(paUninstallLogs);
}

void SetExtractHookForTesting(void (*hook)(std::size_t)) { g_extract_hook = hook; }

void SetCommitHookForTesting(void (*hook)(std::size_t)) { g_commit_hook = hook; }

}  // namespace install
