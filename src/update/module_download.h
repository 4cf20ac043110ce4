// What both update modules do alike with the pieces of a download: hand
// them to their writer with the same reports, and describe progress in the
// same record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/module_events.h"

namespace filesys {
class CDownloadWriter;
}

namespace update::module_download {

// The file of one announcement. A file that could not be created, or one
// piece that could not be written, is told once; the rest of that file's
// pieces are then dropped without further messages (a file of thousands
// of pieces would otherwise open thousands of boxes), and what was written
// of it is deleted at its end.
struct FileState {
  std::string path;  // native; empty when the file could not be created
  bool bFailed = false;
};

// Writes one piece unless the file has failed; reports "m_pFileMgr is
// NULL", or "FileWrite Failed" for the first piece that fails.
void WritePiece(filesys::CDownloadWriter* pWriter, const std::uint8_t* pBuf, int nSize,
                FileState* pState);

// Closes the file. True when it is complete on disk; false when the writer
// is missing (reported), or the file failed (its part deleted) or could not
// be closed ("EndFileWrite Failed").
bool EndFile(filesys::CDownloadWriter* pWriter, FileState* pState);

// Closes the file the writer still has open, if any, and deletes the
// downloads at `paths` (native): an exchange that ended before its last
// byte leaves nothing behind that a later step could take for a download.
void DiscardDownloads(filesys::CDownloadWriter* pWriter, const std::vector<std::string>& paths);

// The DOWNLOAD_PROGRESS record of these amounts; a null name is empty.
FileProcInfo ProgressInfo(std::uint32_t dwNow, std::uint32_t dwMax, std::uint32_t dwTotalNow,
                          std::uint32_t dwTotalMax, const char16_t* tpName);

}  // namespace update::module_download
