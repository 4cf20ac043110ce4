// Folder packing: copies every file of some folders into one archive of the
// system's own format (FilePack), under its path relative to the archive's
// folder, then removes the folders as far as no file is left in them (the
// files stay on disk). CFileWriter::PackFolders, ScanFolder and CopyToPack
// run on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace filesys {
class CFileMgr;
class FilePack;
}  // namespace filesys

namespace install {

class UninstallLog;

inline constexpr std::size_t kPackCopyBufferBytes = 8192;

class PackProgress {
 public:
  virtual ~PackProgress() = default;
  virtual void OnPackFile(const std::u16string& tpName, std::uint32_t dwNow,
                          std::uint32_t dwMax) = 0;
};

// Every file in the tree under `path`, depth first, each folder's entries
// in name order with a sub-folder's files where the sub-folder stands.
// Folders "." and ".." aside, dot-named folders are walked; symbolic links
// are not followed or listed. *pList is emptied first.
void ScanFolderInto(const std::u16string& path, std::vector<std::u16string>* pList);

// Copies one disk file (opened through `files`) into the entry named
// tpFilePath from character nPrefixLen on. False when the entry cannot be
// opened (nothing copied), the file cannot be read (reported; the entry
// stays empty), or the archive could not store it (reported with the
// reason; *write_failed, when given, is then set: the archive's disk is
// full or failing, so the next file would fail too).
bool CopyFileToPack(filesys::CFileMgr& files, filesys::FilePack& pack,
                    const std::u16string& tpFilePath, std::size_t nPrefixLen,
                    bool* write_failed = nullptr);

// The whole step; see CFileWriter::PackFolders.
bool PackFolderList(filesys::CFileMgr& files, const char16_t* tpPackFileName,
                    const std::u16string* tpFolderList, UninstallLog* pUninstallLog,
                    int nFolderCount, PackProgress* progress,
                    std::vector<std::u16string>* file_list);

}  // namespace install
