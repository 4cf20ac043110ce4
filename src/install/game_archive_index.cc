/*
 * Maps folders of the game's data to the ".pack" archives that hold them, and rewrites changed
 * archives. Build scans the resource folder, settles which file stands for each base name, and
 * enters every archive under its own key and those of its inner folders. A caller looks up a
 * record with FindArchive, loads it with EnsureLoaded and calls NoteChanged after a change. The
 * result reaches the disk either directly through WriteBack or in two steps, StageLoaded and then
 * CommitStaged. Records point at archives they do not own, so both must be replaced or dropped
 * together.
 */
#include "install/game_archive_index.h"

#include <sys/stat.h>

#include <algorithm>

#include "diag/report_error.h"
#include "engine/exception.h"
#include "engine/file.h"
#include "engine/pack_file.h"
#include "filesys/case_resolver.h"
#include "install/install_path.h"
#include "platform/file_system.h"
#include "platform/temp_file.h"
#include "platform/wide_string.h"

namespace install {

using Vela3D::File;
using Vela3D::PackFile;

namespace {

bool IsArchiveName(const std::u16string& lower) {
  std::u16string extension;
  File::GetExtension(lower, extension);
  return platform::AsciiLower(extension) == u"pack";
}

// The folder key a path of the scan stands for: an archive's base name, or
// the folder itself.
std::u16string FolderKey(const std::u16string& path) {
  std::u16string lower = platform::AsciiLower(path);
  return IsArchiveName(lower) ? lower.substr(0, lower.rfind(u'.')) : lower;
}

// Whether scanning `real` would scan a folder being scanned again.
bool HoldsAny(const std::string& real, const std::vector<std::string>& scanning) {
  // Also true when a scanned folder lies below `real`: while "/g/resource" is scanned, a link to
  // "/g" would lead back into it, but one to "/g/res" would not. The root needs its own test
  // because real + "/" would be "//".
  return std::any_of(scanning.begin(), scanning.end(), [&](const std::string& folder) {
    return folder == real || folder.starts_with(real + "/") || real == "/";
  });
}

constexpr char kInstallFolderName[] = "the installation folder";

}  // namespace

GameArchiveIndex::GameArchiveIndex(filesys::CaseResolver* resolver, std::string install_folder)
    : m_names(resolver), m_install(std::move(install_folder)) {
  if (m_names == nullptr) {
    m_own_names = std::make_unique<filesys::CaseResolver>();
    m_names = m_own_names.get();
  }
}

// Destruction writes back every loaded archive not yet written and drops the result. A caller that
// gives up its changes must call DiscardChanges first, which leaves nothing to write.
GameArchiveIndex::~GameArchiveIndex() {
  for (auto& [key, record] : m_Folders) record->m_archive = nullptr;
  m_Folders.clear();
  (void)WriteBack();
  m_Archives.clear();
}

bool GameArchiveIndex::Build() { return AddFolder(m_names->Resolve(u".", u"resource")); }

// Collects and checks all candidates before the first archive is opened. Unless m_keep_unreadable
// is set, a single refusal fails the call with no archive entered; with it set, refused links and
// unreadable archives are recorded and the remaining ones are still entered.
bool GameArchiveIndex::AddFolder(const std::u16string& path) {
  const std::string native = File::ToNativePath(path);
  struct stat st {};
  // lstat looks at the name itself, so a dangling link is not mistaken for a missing folder and
  // reaches the link check below.
  if (::lstat(native.c_str(), &st) != 0) return true;  // nothing there adds nothing
  FollowedLink top = FollowInside(m_install, native);
  if (top.out) {
    Refuse(path, platform::AsciiLower(path), "the " + DescribeLink(*top.out, kInstallFolderName));
    return m_keep_unreadable;
  }
  Candidates found;
  std::vector<std::string> scanning;
  Scan(path, top.real, S_ISLNK(st.st_mode), scanning, found);
  // One file under two base names would be rewritten twice, the second
  // write dropping what the first put in. The name without a link keeps
  // it.
  std::vector<std::pair<std::u16string, const Found*>> ordered;
  // Holds pointers into `found`, which must not change from here on.
  for (const auto& [base, paths] : found) ordered.emplace_back(base, &Choose(base, paths));
  // Puts names reached without a link first, so that they claim their file in by_file. If b.pack
  // is a link to a.pack, a.pack is entered and b.pack refused, whatever order the scan met them
  // in.
  std::stable_partition(ordered.begin(), ordered.end(),
                        [](const auto& one) { return !one.second->linked; });
  std::map<std::string, std::u16string> by_file;
  std::vector<std::pair<std::u16string, std::u16string>> chosen;  // base, file to open
  for (const auto& [base, found_one] : ordered) {
    const Found& one = *found_one;
    auto [first, fresh] = by_file.emplace(one.real, one.path);
    if (!fresh) {
      Refuse(one.path, base,
             "the game archives " + platform::Utf16ToUtf8(first->second) + " and " +
                 platform::Utf16ToUtf8(one.path) + " are one file, " + one.real);
      continue;
    }
    // Written back where the links lead, so that they stay links.
    chosen.emplace_back(base, one.linked ? platform::Utf8ToUtf16(one.real) : one.path);
  }
  if (!m_refused.empty() && !m_keep_unreadable) return false;
  for (const auto& [base, file] : chosen) {
    if (m_keep_unreadable) {
      try {
        if (AddArchive(base, file) == nullptr) return false;
      } catch (const Vela3D::Exception& error) {
        m_unreadable.push_back({base, file, error.GetDescription()});
      }
      continue;
    }
    // Stays set when AddArchive throws, so that the file at fault is still known after the
    // exception; success clears it.
    m_failed_archive = file;
    if (AddArchive(base, file) == nullptr) return false;
    m_failed_archive.clear();
  }
  return true;
}

// `path` is the name as the game sees it, `real` the place it leads to, and `linked` says whether
// a link was passed on the way. `scanning` holds the real folders from the top down to this one
// and is popped on return.
void GameArchiveIndex::Scan(const std::u16string& path, const std::string& real, bool linked,
                            std::vector<std::string>& scanning, Candidates& found) {
  const std::string native = File::ToNativePath(path);
  // The listing is walked while nested calls ask m_names for others, so it has to stay valid
  // across them.
  const auto* listing = m_names->List(native);
  if (listing == nullptr) return;
  scanning.push_back(real);
  for (const auto& [name, entry] : *listing) {
    std::u16string full = path + u"/" + platform::Utf8ToUtf16(name);
    std::string real_entry = real + "/" + name;
    bool through_link = linked;
    platform::EntryKind kind = entry.kind;
    if (kind == platform::EntryKind::kSymlink) {
      FollowedLink followed = FollowInside(m_install, native + "/" + name);
      if (followed.out) {
        // Only what the game reads through the index matters: archives and
        // folders; a link to a folder outside is known by what it leads to.
        struct stat st {};
        const bool folder = !followed.out->dangling &&
                            ::stat(followed.out->leads_to.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (folder || IsArchiveName(platform::AsciiLower(full))) {
          Refuse(full, FolderKey(full), "the " + DescribeLink(*followed.out, kInstallFolderName));
        }
        continue;
      }
      struct stat st {};
      if (::stat(followed.real.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // Checked for links alone, since a plain sub-folder cannot lead back to a folder above it.
        if (HoldsAny(followed.real, scanning)) continue;  // a loop
        kind = platform::EntryKind::kFolder;
      } else if (S_ISREG(st.st_mode)) {
        kind = platform::EntryKind::kFile;
      } else {
        continue;
      }
      real_entry = std::move(followed.real);
      through_link = true;
    }
    if (kind == platform::EntryKind::kFolder) {
      if (!name.starts_with('.')) Scan(full, real_entry, through_link, scanning, found);
      continue;
    }
    if (kind != platform::EntryKind::kFile) continue;
    std::u16string lower = platform::AsciiLower(full);
    if (!IsArchiveName(lower)) continue;
    // The key is lower case without extension, so "UI.pack" and "ui.PACK" in one folder become two
    // candidates for one base name, between which Choose decides.
    found[lower.substr(0, lower.rfind(u'.'))].push_back(
        {std::move(full), std::move(real_entry), through_link});
  }
  scanning.pop_back();
}

// Returns a reference into `paths`. If none of the candidates is the file the resolver finds, the
// first one is used.
const GameArchiveIndex::Found& GameArchiveIndex::Choose(const std::u16string& base,
                                                        const std::vector<Found>& paths) {
  if (paths.size() == 1) return paths.front();
  // The lower-case name is the one the game's file manager asks for.
  const std::u16string wanted = m_names->Resolve(u".", base + u".pack", false);
  auto chosen = std::find_if(paths.begin(), paths.end(),
                             [&](const Found& found) { return found.path == wanted; });
  if (chosen == paths.end()) chosen = paths.begin();
  for (const Found& other : paths) {
    if (other.path == chosen->path) continue;
    ReportError(ekInvalidValue, esShow, eqContinue,
                u"Game archive %s is left alone: its name differs only in case from %s, which is "
                u"used",
                other.path, chosen->path);
  }
  return *chosen;
}

// Only records the link; whether the refusal is fatal is decided in AddFolder.
void GameArchiveIndex::Refuse(const std::u16string& link, const std::u16string& folder,
                              const std::string& message) {
  m_refused.push_back({link, folder, platform::Utf8ToUtf16(message)});
}

PackFile* GameArchiveIndex::AddArchive(const std::u16string& tpBaseName,
                                       const std::u16string& tpFilePath) {
  // Replacing an entered archive would free it under its folder records.
  auto entered = m_Archives.find(tpBaseName);
  if (entered != m_Archives.end()) return entered->second.pack.get();
  // The constructor may throw, as AddFolder expects. The slot in m_Archives is made only
  // afterwards, so a failed archive leaves no half-filled entry.
  auto pack = std::make_unique<PackFile>(tpFilePath, tpBaseName);
  PackFile* archive = pack.get();
  Archive& slot = m_Archives[tpBaseName];
  slot.pack = std::move(pack);
  slot.file_path = tpFilePath;
  slot.written = false;
  auto enter = [&](const std::u16string& key) {
    // A key that exists already is taken over by the archive entered later.
    m_Folders[key] = std::make_unique<ArchiveRecord>(ArchiveRecord{tpBaseName, archive});
  };
  enter(tpBaseName);
  for (const Vela3D::_ArchiveDir& dir : archive->GetHeader().dirs) {
    enter(tpBaseName + u"/" + dir.name);
  }
  return archive;
}

// Matches the exact folder only: an inner folder is found because AddArchive entered it under its
// own key.
ArchiveRecord* GameArchiveIndex::FindArchive(const std::u16string& tpFileName) {
  std::u16string folder;
  File::GetPathFromFileName(File::GetStandardFileName(tpFileName), folder);
  auto found = m_Folders.find(folder);
  return found == m_Folders.end() ? nullptr : found->second.get();
}

const GameArchiveIndex::Unreadable* GameArchiveIndex::FindUnreadable(
    const std::u16string& tpFileName) const {
  // An install run keeps none: every name it routes asks.
  if (m_unreadable.empty()) return nullptr;
  std::u16string folder;
  File::GetPathFromFileName(File::GetStandardFileName(tpFileName), folder);
  for (const Unreadable& archive : m_unreadable) {
    // The inner folders of an unreadable archive are unknown, so everything below its base name
    // counts as its own. The added "/" keeps "resource/ui2" from matching "resource/ui".
    if (folder == archive.base_name || folder.starts_with(archive.base_name + u"/")) {
      return &archive;
    }
  }
  return nullptr;
}

const GameArchiveIndex::Refused* GameArchiveIndex::FindRefused(
    const std::u16string& tpFileName) const {
  if (m_refused.empty()) return nullptr;
  std::u16string folder;
  File::GetPathFromFileName(File::GetStandardFileName(tpFileName), folder);
  for (const Refused& link : m_refused) {
    if (folder == link.folder || folder.starts_with(link.folder + u"/")) return &link;
  }
  return nullptr;
}

bool GameArchiveIndex::EnsureLoaded(ArchiveRecord& record) {
  if (record.m_archive == nullptr) return false;
  // The check that every member decodes runs when the archive is written
  // back, beside the copy, and a damaged member stops that write.
  if (!record.m_archive->IsLoaded()) {
    record.m_archive->LoadForRewrite(PackFile::RewriteCheck::kEveryMember);
  }
  return true;
}

// Skips archives that were never loaded, which cannot have changed, and those already written. One
// failure does not stop the others.
bool GameArchiveIndex::WriteBack() {
  bool all = true;
  for (auto& [base, archive] : m_Archives) {
    if (!archive.pack || !archive.pack->IsLoaded() || archive.written) continue;
    archive.written = archive.pack->WriteFile(archive.file_path);
    all = all && archive.written;
  }
  return all;
}

// Drops the archives in memory and deletes their staged files; the archives on disk are not
// touched. With m_Archives empty, the destructor has nothing left to write.
void GameArchiveIndex::DiscardChanges() {
  for (auto& [key, record] : m_Folders) record->m_archive = nullptr;
  m_Folders.clear();
  for (auto& [base, archive] : m_Archives) {
    archive.pack.reset();
    if (!archive.staged.empty()) (void)platform::DeleteFile(archive.staged);
  }
  m_Archives.clear();
}

// Writes each loaded archive that changed since its last staging to a temporary file beside it.
// With `reopen`, that file is read back and replaces the archive in memory. On failure *reason is
// filled, so it must not be null, and files staged so far remain until DiscardChanges.
bool GameArchiveIndex::StageLoaded(std::u16string* reason, bool reopen) {
  for (auto& [base, archive] : m_Archives) {
    if (!archive.pack || !archive.pack->IsLoaded() || archive.unchanged_since_staged) continue;
    std::string native = File::ToNativePath(archive.file_path);
    // The name is kept before writing, so DiscardChanges also finds a file left incomplete, and a
    // second staging reuses it. Lying beside the target lets CommitStaged put it in place by a
    // rename.
    if (archive.staged.empty()) archive.staged = platform::TempPathBeside(native);
    const std::u16string staged = platform::Utf8ToUtf16(archive.staged);
    PackFile* old = archive.pack.get();
    if (!old->WriteFile(staged)) {
      const Vela3D::_ArchiveFileInfo* damaged = old->GetFirstFailedMember();
      *reason = damaged != nullptr
                    ? u"The game archive " + archive.file_path + u" cannot be read: member " +
                          damaged->name + u" is damaged"
                    : u"The game archive " + archive.file_path +
                          u" cannot be written beside itself: " +
                          platform::Utf8ToUtf16(old->GetWriteError());
      return false;
    }
    if (!reopen) {
      archive.unchanged_since_staged = true;
      continue;
    }
    std::unique_ptr<PackFile> reopened;
    try {
      reopened = std::make_unique<PackFile>(staged, base);
    } catch (const Vela3D::Exception&) {
    }
    if (!reopened) {
      *reason = u"The game archive written beside " + archive.file_path + u" cannot be read back";
      return false;
    }
    reopened->LoadForRewrite(PackFile::RewriteCheck::kEveryMember);
    // The records must be moved to the new archive before the assignment below frees the old one.
    for (auto& [key, record] : m_Folders) {
      if (record->m_archive == old) record->m_archive = reopened.get();
    }
    archive.pack = std::move(reopened);
    archive.unchanged_since_staged = true;
  }
  return true;
}

// Without this call after a change, the next StageLoaded would skip the archive and CommitStaged
// would install the older staged file.
void GameArchiveIndex::NoteChanged(const ArchiveRecord& record) {
  auto found = m_Archives.find(record.m_base_name);
  if (found != m_Archives.end()) found->second.unchanged_since_staged = false;
}

// Renames the staged files over their archives and calls `hook`, if given, with 1, 2 and so on
// after each success. Renames already done stand when a later one fails; the failed archive keeps
// its staged name, so another call tries it again.
bool GameArchiveIndex::CommitStaged(void (*hook)(std::size_t)) {
  bool all = true;
  std::size_t renamed = 0;
  for (auto& [base, archive] : m_Archives) {
    if (archive.staged.empty()) continue;
    const std::string target = File::ToNativePath(archive.file_path);
    if (!platform::RenameReplacing(archive.staged, target).ok()) {
      all = false;
      continue;
    }
    // Clearing the name keeps DiscardChanges from deleting by it, and the written mark keeps the
    // destructor from writing the archive once more.
    archive.staged.clear();
    archive.written = true;
    if (hook != nullptr) hook(++renamed);
  }
  return all;
}

std::u16string GameArchiveIndex::FilePath(const ArchiveRecord& record) const {
  auto found = m_Archives.find(record.m_base_name);
  return found == m_Archives.end() ? record.m_base_name : found->second.file_path;
}

}  // namespace install
