#include "install/game_archive_index.h"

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

GameArchiveIndex::GameArchiveIndex(filesys::CaseResolver* pNames) : m_pNames(pNames) {
  if (m_pNames == nullptr) {
    m_pOwnNames = std::make_unique<filesys::CaseResolver>();
    m_pNames = m_pOwnNames.get();
  }
}

GameArchiveIndex::~GameArchiveIndex() {
  for (auto& [key, record] : m_Folders) record->m_pArchive = nullptr;
  m_Folders.clear();
  (void)WriteBack();
  m_Archives.clear();
}

bool GameArchiveIndex::Build() { return AddFolder(m_pNames->Resolve(u".", u"resource")); }

bool GameArchiveIndex::AddFolder(const std::u16string& path) {
  Candidates found;
  Scan(path, found);
  for (const auto& [base, paths] : found) {
    const std::u16string& chosen = Choose(base, paths);
    if (m_bKeepUnreadable) {
      try {
        if (AddArchive(base, chosen) == nullptr) return false;
      } catch (const Vela3D::Exception& error) {
        m_Unreadable.push_back({base, chosen, error.GetDescription()});
      }
      continue;
    }
    m_szFailedArchive = chosen;
    if (AddArchive(base, chosen) == nullptr) return false;
    m_szFailedArchive.clear();
  }
  return true;
}

void GameArchiveIndex::Scan(const std::u16string& path, Candidates& found) {
  const std::string native = NativePath(path);
  const auto* listing = m_pNames->List(native);
  if (listing == nullptr) return;
  for (const auto& [name, entry] : *listing) {
    std::u16string full = path + u"/" + platform::Utf8ToUtf16(name);
    if (entry.kind == platform::EntryKind::kFolder) {
      if (!name.starts_with('.')) Scan(full, found);
      continue;
    }
    if (entry.kind != platform::EntryKind::kFile) continue;
    std::u16string lower = platform::AsciiLower(full);
    std::u16string extension;
    File::GetExtension(lower, extension);
    if (platform::AsciiLower(extension) != u"pack") continue;
    found[lower.substr(0, lower.rfind(u'.'))].push_back(std::move(full));
  }
}

const std::u16string& GameArchiveIndex::Choose(const std::u16string& base,
                                               const std::vector<std::u16string>& paths) {
  if (paths.size() == 1) return paths.front();
  // The lower-case name is the one the game's file manager asks for.
  const std::u16string wanted = m_pNames->Resolve(u".", base + u".pack", false);
  auto chosen = std::find(paths.begin(), paths.end(), wanted);
  if (chosen == paths.end()) chosen = paths.begin();
  for (const std::u16string& other : paths) {
    if (other == *chosen) continue;
    ReportError(ekInvalidValue, esShow, eqContinue,
                u"Game archive %s is left alone: its name differs only in case from %s, which is "
                u"used",
                other, *chosen);
  }
  return *chosen;
}

PackFile* GameArchiveIndex::AddArchive(const std::u16string& tpBaseName,
                                       const std::u16string& tpFilePath) {
  // Replacing an entered archive would free it under its folder records.
  auto entered = m_Archives.find(tpBaseName);
  if (entered != m_Archives.end()) return entered->second.pack.get();
  auto pack = std::make_unique<PackFile>(tpFilePath, tpBaseName);
  PackFile* archive = pack.get();
  Archive& slot = m_Archives[tpBaseName];
  slot.pack = std::move(pack);
  slot.file_path = tpFilePath;
  slot.written = false;
  auto enter = [&](const std::u16string& key) {
    m_Folders[key] = std::make_unique<ArchiveRecord>(ArchiveRecord{tpBaseName, archive});
  };
  enter(tpBaseName);
  for (const Vela3D::_ArchiveDir& dir : archive->GetHeader().dirs) {
    enter(tpBaseName + u"/" + dir.name);
  }
  return archive;
}

ArchiveRecord* GameArchiveIndex::FindArchive(const std::u16string& tpFileName) {
  std::u16string folder;
  File::GetPathFromFileName(File::GetStandardFileName(tpFileName), folder);
  auto found = m_Folders.find(folder);
  return found == m_Folders.end() ? nullptr : found->second.get();
}

const GameArchiveIndex::Unreadable* GameArchiveIndex::FindUnreadable(
    const std::u16string& tpFileName) const {
  std::u16string folder;
  File::GetPathFromFileName(File::GetStandardFileName(tpFileName), folder);
  for (const Unreadable& archive : m_Unreadable) {
    if (folder == archive.base_name || folder.starts_with(archive.base_name + u"/")) {
      return &archive;
    }
  }
  return nullptr;
}

bool GameArchiveIndex::EnsureLoaded(ArchiveRecord& record) {
  if (record.m_pArchive == nullptr) return false;
  // The check that every member decodes runs when the archive is written
  // back, beside the copy, and a damaged member stops that write.
  if (!record.m_pArchive->IsLoaded()) {
    record.m_pArchive->LoadForRewrite(PackFile::RewriteCheck::kEveryMember);
  }
  return true;
}

bool GameArchiveIndex::WriteBack() {
  bool all = true;
  for (auto& [base, archive] : m_Archives) {
    if (!archive.pack || !archive.pack->IsLoaded() || archive.written) continue;
    archive.written = archive.pack->WriteFile(archive.file_path);
    all = all && archive.written;
  }
  return all;
}

void GameArchiveIndex::DiscardChanges() {
  for (auto& [key, record] : m_Folders) record->m_pArchive = nullptr;
  m_Folders.clear();
  for (auto& [base, archive] : m_Archives) {
    archive.pack.reset();
    if (!archive.staged.empty()) (void)platform::DeleteFile(archive.staged);
  }
  m_Archives.clear();
}

bool GameArchiveIndex::StageLoaded(std::u16string* pError, bool reopen) {
  for (auto& [base, archive] : m_Archives) {
    if (!archive.pack || !archive.pack->IsLoaded() || archive.unchanged_since_staged) continue;
    std::string native = NativePath(archive.file_path);
    if (archive.staged.empty()) archive.staged = platform::TempPathBeside(native);
    const std::u16string staged = platform::Utf8ToUtf16(archive.staged);
    PackFile* old = archive.pack.get();
    if (!old->WriteFile(staged)) {
      const Vela3D::_ArchiveFileInfo* damaged = old->GetFirstFailedMember();
      *pError =
          damaged != nullptr
              ? u"The game archive " + archive.file_path + u" cannot be read: member " +
                    damaged->name + u" is damaged"
              : u"The game archive " + archive.file_path + u" cannot be written beside itself";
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
      *pError = u"The game archive written beside " + archive.file_path + u" cannot be read back";
      return false;
    }
    reopened->LoadForRewrite(PackFile::RewriteCheck::kEveryMember);
    for (auto& [key, record] : m_Folders) {
      if (record->m_pArchive == old) record->m_pArchive = reopened.get();
    }
    archive.pack = std::move(reopened);
    archive.unchanged_since_staged = true;
  }
  return true;
}

void GameArchiveIndex::NoteChanged(const ArchiveRecord& record) {
  auto found = m_Archives.find(record.m_szBaseName);
  if (found != m_Archives.end()) found->second.unchanged_since_staged = false;
}

bool GameArchiveIndex::CommitStaged(void (*hook)(std::size_t)) {
  bool all = true;
  std::size_t renamed = 0;
  for (auto& [base, archive] : m_Archives) {
    if (archive.staged.empty()) continue;
    const std::string target = NativePath(archive.file_path);
    if (!platform::RenameReplacing(archive.staged, target).ok()) {
      all = false;
      continue;
    }
    archive.staged.clear();
    archive.written = true;
    if (hook != nullptr) hook(++renamed);
  }
  return all;
}

std::u16string GameArchiveIndex::FilePath(const ArchiveRecord& record) const {
  auto found = m_Archives.find(record.m_szBaseName);
  return found == m_Archives.end() ? record.m_szBaseName : found->second.file_path;
}

}  // namespace install
