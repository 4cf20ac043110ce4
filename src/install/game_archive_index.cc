#include "install/game_archive_index.h"

#include "engine/file.h"
#include "engine/pack_file.h"
#include "install/install_path.h"
#include "platform/file_system.h"
#include "platform/wide_string.h"

using Vela3D::File;
using Vela3D::PackFile;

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
    std::u16string lower = platform::AsciiLower(full);
    std::u16string extension;
    File::GetExtension(lower, extension);
    if (platform::AsciiLower(extension) != u"pack") continue;
    if (AddArchive(lower.substr(0, lower.rfind(u'.')), full) == nullptr) return false;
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
