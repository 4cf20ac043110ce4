#include "install/game_archive_index.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "engine/exception.h"
#include "engine/file.h"
#include "engine/pack_file.h"
#include "install/install_path.h"
#include "platform/file_system.h"
#include "platform/wide_string.h"

using Vela3D::File;
using Vela3D::PackFile;

namespace {

// PackFile::WriteFile writes beside the archive as ".<name>.tmp.<pid>.<n>"
// and renames over it; a process killed meanwhile leaves that file, as
// large as the archive. Such a file of a process that is gone is removed.
void SweepStaleWrite(const std::string& folder, const std::string& name) {
  const std::size_t tmp = name.rfind(".tmp.");
  if (name.size() < 2 || name[0] != '.' || tmp == std::string::npos) return;
  std::string archive = name.substr(1, tmp - 1);
  for (char& c : archive) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (archive.size() <= 5 || archive.compare(archive.size() - 5, 5, ".pack") != 0) return;
  const std::size_t dot = name.find('.', tmp + 5);
  std::string pid_text = name.substr(tmp + 5, dot == std::string::npos ? dot : dot - tmp - 5);
  if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) return;
  if (pid_text.size() > 9) return;
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) return;
  (void)platform::DeleteFile(folder + "/" + name);
}

}  // namespace

GameArchiveIndex::GameArchiveIndex() = default;

GameArchiveIndex::~GameArchiveIndex() {
  for (auto& [key, record] : m_Folders) record->m_pArchive = nullptr;
  m_Folders.clear();
  (void)WriteBack();
  m_Archives.clear();
}

bool GameArchiveIndex::Build() { return AddFolder(u"./resource"); }

bool GameArchiveIndex::AddFolder(const std::u16string& path) {
  auto listing = platform::ListFolder(install::NativePath(path));
  if (!listing.ok()) return true;
  for (const platform::FolderEntry& entry : listing.value()) {
    std::u16string full = path + u"/" + platform::Utf8ToUtf16(entry.name);
    if (entry.kind == platform::EntryKind::kFolder) {
      if (entry.name.starts_with('.')) continue;
      if (!AddFolder(full)) return false;
      continue;
    }
    if (entry.kind != platform::EntryKind::kFile) continue;
    SweepStaleWrite(install::NativePath(path), entry.name);
    std::u16string lower = platform::AsciiLower(full);
    std::u16string extension;
    File::GetExtension(lower, extension);
    if (platform::AsciiLower(extension) != u"pack") continue;
    std::u16string base = lower.substr(0, lower.rfind(u'.'));
    if (m_bKeepUnreadable) {
      try {
        if (AddArchive(base, full) == nullptr) return false;
      } catch (const Vela3D::Exception& error) {
        m_Unreadable.push_back({base, full, error.GetDescription()});
      }
      continue;
    }
    if (AddArchive(base, full) == nullptr) return false;
  }
  return true;
}

PackFile* GameArchiveIndex::AddArchive(const std::u16string& tpBaseName,
                                       const std::u16string& tpFilePath) {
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
  return record.m_pArchive->IsLoaded() || record.m_pArchive->Load();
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
  m_Archives.clear();
}
