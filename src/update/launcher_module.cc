#include "update/launcher_module.h"

#include <filesystem>
#include <system_error>

#include "diag/report_error.h"
#include "filesys/download_writer.h"
#include "filesys/native_path.h"
#include "update/module_download.h"
#include "update/signature.h"
#include "update/updater_network.h"

using filesys::CDownloadWriter;

namespace update {

CLauncherModule::CLauncherModule(CLauncherModuleEvent* pEvent) : m_pModuleEvent(pEvent) {
  bool ok = false;
  m_pNetwork = std::make_unique<CUpdaterNetwork>(&ok, true);
  if (!ok) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"CUpdateNetwork alloc failed!");
  }
  m_pFileMgr = std::make_unique<CDownloadWriter>();
}

CLauncherModule::~CLauncherModule() {
  // The network's destruction still calls OnClose on this module, so it
  // goes first, while everything it may touch is alive.
  m_pNetwork.reset();
  m_pFileMgr.reset();
}

void CLauncherModule::Init(WindowHandle hWnd) {
  m_hWnd = hWnd;
  if (!m_pNetwork->Init(hWnd, this)) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"CUpdateNetwork Init failed");
  }
}

void CLauncherModule::SetAction(LauncherAction* pAction) {
  if (pAction == nullptr) {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"pAction[NULL]");
    return;
  }
  m_pAction = pAction;
  m_bActionSet = true;
  std::filesystem::path target(filesys::ToNativePath(pAction->szDownloadPath));
  m_pNetwork->SetDownloadFolder(target.parent_path().string());
}

void CLauncherModule::Connect(const char16_t* pIP, std::uint16_t usPort) {
  SendDownloadEvent(DOWNLOAD_CONNECTING, 0);
  if (!m_pNetwork->Connect(pIP, usPort)) {
    SendDownloadEvent(DOWNLOAD_CONNECT_FAILED, 0);
    ReportError(ekFunctionFailed, esSilent, eqContinue, u"Connect Failed [%s:%d]",
                pIP != nullptr ? pIP : u"", usPort);
  }
}

bool CLauncherModule::OnSocketNotify(WindowHandle hWnd, std::uint32_t message,
                                     std::uintptr_t wParam, std::intptr_t lParam,
                                     std::intptr_t* pResult, int nReserved) {
  return m_pNetwork->OnSocketNotify(hWnd, message, wParam, lParam, pResult, nReserved);
}

void CLauncherModule::FinishUpdate() {
  if (m_pModuleEvent == nullptr) {
    ReportError(ekInvalidValue, esShow, eqContinue, u"pModuleEvent is NULL");
    return;
  }
  // A refused download leaves the installed updater in place, so its
  // version is recorded again rather than the announced one.
  m_pModuleEvent->OnNeedSetVersion(m_bRefused ? m_dwCheckedVersion : m_pNetwork->GetVersion());
  FileProcInfo info;
  info.Cmd = UPDATE_END;
  m_pModuleEvent->OnUpdateEnd(&info);
}

void CLauncherModule::SendDownloadEvent(std::uint32_t cmd, std::uint32_t amount) {
  if (m_pModuleEvent == nullptr) return;
  FileProcInfo info;
  info.Cmd = cmd;
  info.dwNow = info.dwMax = info.dwTotalNow = info.dwTotalMax = amount;
  m_pModuleEvent->OnDownloadEvent(&info);
}

void CLauncherModule::OnConnect() {
  SendDownloadEvent(DOWNLOAD_CONNECTED, 0);
  std::uint32_t version = 0;
  if (m_pModuleEvent != nullptr) {
    version = m_pModuleEvent->OnNeedGetVersion();
  } else {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"m_pModuleEvent is NULL");
  }
  m_dwCheckedVersion = version;
  m_bRefused = false;
  if (!m_pNetwork->SendUpdaterCheck(version)) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"ProductUpdate request failed");
  }
}

void CLauncherModule::OnClose(bool bSuccess) {
  if (!bSuccess && m_pAction != nullptr && m_pFileMgr && m_pFileMgr->IsWriting()) {
    // The server went before the last byte: the replacement must never
    // see the part that came.
    module_download::DiscardDownloads(m_pFileMgr.get(),
                                      {filesys::ToNativePath(m_pAction->szDownloadPath)});
    m_bDownloaded = false;
  }
  SendDownloadEvent(bSuccess ? DOWNLOAD_COMPLETE : DOWNLOAD_CLOSED, 1);
}

void CLauncherModule::OnFileStart(const char16_t* tpName, std::uint32_t) {
  if (!m_pFileMgr) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"m_pFileMgr is NULL");
    return;
  }
  const char16_t* path = m_pAction != nullptr ? m_pAction->szDownloadPath.c_str() : nullptr;
  // Only a file that could be created counts as downloaded. One that could
  // not leaves the installed updater in place, so its version is the one
  // recorded.
  m_File = {};
  if (m_pFileMgr->StartFileWrite(path)) {
    m_bDownloaded = true;
    m_File.path = filesys::ToNativePath(path);
  } else {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"StartFileWrite Failed [%s]", tpName);
    m_File.bFailed = true;
    m_bRefused = true;
  }
}

void CLauncherModule::OnFileData(const std::uint8_t* pBuf, int nSize) {
  module_download::WritePiece(m_pFileMgr.get(), pBuf, nSize, &m_File);
}

void CLauncherModule::OnProgress(std::uint32_t dwNow, std::uint32_t dwMax, std::uint32_t dwTotalNow,
                                 std::uint32_t dwTotalMax, const char16_t* tpName) {
  if (m_pModuleEvent == nullptr) return;
  FileProcInfo info = module_download::ProgressInfo(dwNow, dwMax, dwTotalNow, dwTotalMax, tpName);
  m_pModuleEvent->OnDownloadEvent(&info);
}

void CLauncherModule::OnFileEnd() {
  if (!module_download::EndFile(m_pFileMgr.get(), &m_File)) {
    if (m_pFileMgr) {
      m_bDownloaded = false;
      m_bRefused = true;
    }
    return;
  }
  VerifyDownload();
}

// The replacement step runs what lies at szDownloadPath, so nothing
// unverified may stay there.
void CLauncherModule::VerifyDownload() {
  if (m_pAction == nullptr) return;
  std::string path = filesys::ToNativePath(m_pAction->szDownloadPath);
  Expectation expect{kUpdaterSignedName, m_pNetwork->GetVersion(), m_dwCheckedVersion};
  platform::Status status = update::VerifyDownload(path, expect);
  if (status.ok()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  m_bDownloaded = false;
  m_bRefused = true;
  ReportError(ekFunctionFailed, esShow, eqContinue,
              u"The downloaded updater was refused and deleted: %s", status.message());
}

}  // namespace update
