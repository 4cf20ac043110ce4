/*
 * Binds the install steps to the state that one writer keeps: its progress sink, its resolver
 * m_names and its file list. The work is done by free functions, which get these members passed
 * in. PackFolders and ScanFolder both fill m_FileList, so each call replaces what the one before
 * left there.
 */
#include "install/file_writer.h"

#include "engine/file.h"
#include "install/delete_list.h"
#include "install/folder_packing.h"

using filesys::FilePack;

namespace install {
namespace {

// Uses its sink unchecked, so it may be handed on only when the sink is not null; PackFolders
// passes a null progress otherwise.
class PackProgressToEvent : public PackProgress {
 public:
  explicit PackProgressToEvent(CFileProcEvent* pEvent) : m_pEvent(pEvent) {}
  void OnPackFile(const std::u16string& tpName, std::uint32_t dwNow, std::uint32_t dwMax) override {
    m_pEvent->NotifyPack(tpName.c_str(), dwNow, dwMax);
  }

 private:
  CFileProcEvent* m_pEvent;
};

}  // namespace

CFileWriter::CFileWriter(CFileProcEvent* pEvent) : m_pEvent(pEvent) {}

CFileWriter::~CFileWriter() = default;

void CFileWriter::ApplyDeleteList(const std::u16string& tpTargetPath, std::uint32_t dwVersion) {
  ApplyDeleteListIn(tpTargetPath, dwVersion, &m_names);
}

bool CFileWriter::PackFolders(const char16_t* tpPackFileName, const std::u16string* tpFolderList,
                              UninstallLog* pUninstallLog, int nFolderCount) {
  PackProgressToEvent progress(m_pEvent);
  bool ok = PackFolderList(*this, tpPackFileName, tpFolderList, pUninstallLog, nFolderCount,
                           m_pEvent != nullptr ? &progress : nullptr, &m_FileList);
  // Packing makes an archive and removes folders below the archive's
  // folder: what was known of them is stale.
  if (tpPackFileName != nullptr) {
    // Done whether or not packing succeeded, since a failed run may also have written the archive
    // and removed folders.
    std::string folder = Vela3D::File::ToNativePath(tpPackFileName);
    m_names.Forget(folder.substr(0, folder.find_last_of('/')));
  }
  return ok;
}

void CFileWriter::ScanFolder(const std::u16string& path) { ScanFolderInto(path, &m_FileList); }

bool CFileWriter::CopyToPack(FilePack& pack, const std::u16string& tpFilePath,
                             std::size_t nPrefixLen) {
  return CopyFileToPack(*this, pack, tpFilePath, nPrefixLen);
}

}  // namespace install
