// The product update module's download writer. It stores downloads like
// every download writer and also carries the install steps, which report
// their progress through the module's CFileProcEvent. Every step reports its
// own failures through ReportError and never stops the pipeline.
#pragma once

#include <string>
#include <vector>

#include "filesys/case_resolver.h"
#include "filesys/download_writer.h"
#include "install/file_proc_event.h"

namespace filesys {
class FilePack;
}

namespace install {

class UninstallLog;

class CFileWriter : public filesys::CDownloadWriter {
 public:
  // pEvent: the progress sink (not owned; may be null: no progress).
  explicit CFileWriter(CFileProcEvent* pEvent);
  ~CFileWriter() override;

  CFileProcEvent* progress_sink() const { return m_pEvent; }

  // The case-blind view of the folders that every step finds names through;
  // one install run starts it afresh (Clear), so each folder is listed once
  // a run.
  filesys::CaseResolver& Names() { return m_names; }

  // Extracts nCnt downloaded archives, entry i of tpZipPath into folder i
  // of tpTargetPath, logging into paUninstallLogs[i]. An entry whose folder
  // a game archive under ./resource holds goes into that archive; others
  // go to disk at their stored path (absolute names, drives, ".." leading
  // out and "thumbs.db" are skipped). Progress per entry through
  // NotifyExtract; pending messages are dispatched between reads. Archives
  // are opened with layout checks (install/zip_layout.h); a damaged one,
  // two entries of one name, or declared sizes beyond the free space is
  // shown ("Zip Extract failed [...") and deleted, and nothing is
  // extracted. Entry names are normalised ("./", doubled and "\"
  // separators); a name leading out is shown and skipped. An entry that
  // cannot take its place (a folder that cannot be made, a symbolic link on
  // its way that leads out of its target folder or to nothing, a new game
  // archive member whose name is too long) fails the extraction, and so
  // does a symbolic link under ./resource that the game archive index
  // refuses (game_archive_index.h), each shown naming the entry or the
  // link. Everything goes in or nothing: every entry is checked and staged
  // before the first file changes (zip_extraction.h). True when every
  // existing archive went in and was deleted; on a failure false, shown,
  // the installation untouched and the archives kept. A patch whose delta
  // finds its base missing or changed fails so too, and *stale_patch
  // (when given) is its index, else -1 (ExtractArchives).
  bool ExtractZips(const std::u16string* tpZipPath, const std::u16string* tpTargetPath,
                   UninstallLog* paUninstallLogs, int nCnt, int* stale_patch = nullptr);

  // Applies tpTargetPath/_dellist.dat for the installed dwVersion and
  // deletes it (install/delete_list.h). Reports nothing.
  void ApplyDeleteList(const std::u16string& tpTargetPath, std::uint32_t dwVersion);

  // Copies every file of the folders into the FilePack tpPackFileName under
  // its path relative to the archive's folder (older entries replaced),
  // logs them packed and the archive written, then removes the folders as
  // far as no file is left (the files stay). NotifyPack after each file;
  // messages dispatched after every write. The archive's own folder may be
  // listed (the archive itself is not packed); folders outside it are left
  // alone with a shown message. False (shown) on a null argument, a count
  // below 1, or an archive that cannot be opened.
  bool PackFolders(const char16_t* tpPackFileName, const std::u16string* tpFolderList,
                   UninstallLog* pUninstallLog, int nFolderCount);
  // Lists every file under `path` into m_FileList (emptied first).
  void ScanFolder(const std::u16string& path);
  // Copies one disk file into an entry named tpFilePath from nPrefixLen on.
  bool CopyToPack(filesys::FilePack& pack, const std::u16string& tpFilePath,
                  std::size_t nPrefixLen);

  const std::vector<std::u16string>& FileList() const { return m_FileList; }

 private:
  CFileProcEvent* m_pEvent;
  filesys::CaseResolver m_names;
  std::vector<std::u16string> m_FileList;
};

}  // namespace install
