#include "update/module_download.h"

#include <filesystem>
#include <system_error>

#include "diag/report_error.h"
#include "filesys/download_writer.h"

using filesys::CDownloadWriter;

namespace update::module_download {

void WritePiece(CDownloadWriter* pWriter, const std::uint8_t* pBuf, int nSize, FileState* pState) {
  if (pWriter == nullptr) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"m_pFileMgr is NULL");
    return;
  }
  if (pState->bFailed) return;
  if (pWriter->FileWrite(pBuf, nSize) != nSize) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"FileWrite Failed");
    pState->bFailed = true;
  }
}

bool EndFile(CDownloadWriter* pWriter, FileState* pState) {
  if (pWriter == nullptr) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"m_pFileMgr is NULL");
    return false;
  }
  if (pState->bFailed) {
    // Told already; a part of a file is no download.
    DiscardDownloads(pWriter, pState->path.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{pState->path});
    return false;
  }
  if (!pWriter->EndFileWrite()) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"EndFileWrite Failed");
    return false;
  }
  return true;
}

void DiscardDownloads(CDownloadWriter* pWriter, const std::vector<std::string>& paths) {
  if (pWriter != nullptr && pWriter->IsWriting()) (void)pWriter->EndFileWrite();
  for (const std::string& path : paths) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

FileProcInfo ProgressInfo(std::uint32_t dwNow, std::uint32_t dwMax, std::uint32_t dwTotalNow,
                          std::uint32_t dwTotalMax, const char16_t* tpName) {
  FileProcInfo info;
  info.Cmd = DOWNLOAD_PROGRESS;
  info.tpName = tpName != nullptr ? tpName : u"";
  info.dwNow = dwNow;
  info.dwMax = dwMax;
  info.dwTotalNow = dwTotalNow;
  info.dwTotalMax = dwTotalMax;
  return info;
}

}  // namespace update::module_download
