// What both update modules do alike with the pieces of a download: hand
// them to their writer with the same reports, and describe progress in the
// same record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update/module_events.h"

class CDownloadWriter;

namespace module_download {

// Writes one piece; reports "m_pFileMgr is NULL" or "FileWrite Failed".
void WritePiece(CDownloadWriter* pWriter, const std::uint8_t* pBuf, int nSize);

// Closes the file; reports "m_pFileMgr is NULL" (and returns false, so the
// caller does nothing more) or "EndFileWrite Failed" (and returns true: the
// writer exists, the file is as far as it got).
bool EndFile(CDownloadWriter* pWriter);

// Closes the file the writer still has open, if any, and deletes the
// downloads at `paths` (native): an exchange that ended before its last
// byte leaves nothing behind that a later step could take for a download.
void DiscardDownloads(CDownloadWriter* pWriter, const std::vector<std::string>& paths);

// The DOWNLOAD_PROGRESS record of these amounts; a null name is empty.
FileProcInfo ProgressInfo(std::uint32_t dwNow, std::uint32_t dwMax, std::uint32_t dwTotalNow,
                          std::uint32_t dwTotalMax, const char16_t* tpName);

}  // namespace module_download
