#include "update/module_download.h"

#include <filesystem>
#include <system_error>

#include "diag/report_error.h"
#include "filesys/download_writer.h"
#include "install/file_writer.h"
#include "update/network_event.h"
#include "update/product_network.h"
#include "update/updater_network.h"

namespace update {

template <class Network, class Writer, class NetworkEvent, class ModuleEvent>
DownloadModule<Network, Writer, NetworkEvent, ModuleEvent>::DownloadModule(
    ModuleEvent* pEvent, const ModuleSettings& settings)
    : m_settings(settings), m_pModuleEvent(pEvent) {
  bool ok = false;
  m_network = std::make_unique<Network>(&ok, true);
  m_network->SetLimits(m_settings.network);
  if (m_settings.free_space) m_network->SetFreeSpaceProbe(m_settings.free_space);
  if (!ok) ReportError(ekFunctionFailed, esShow, eqContinue, u"CUpdateNetwork alloc failed!");
}

template <class Network, class Writer, class NetworkEvent, class ModuleEvent>
DownloadModule<Network, Writer, NetworkEvent, ModuleEvent>::~DownloadModule() {
  // Does nothing when the derived destructor has already released the client, as it must: here the
  // derived part is gone, and an OnClose from the client would end in the pure virtual
  // OnExchangeEnd.
  ReleaseNetwork();
  m_pFileMgr.reset();
}

template <class Network, class Writer, class NetworkEvent, class ModuleEvent>
void DownloadModule<Network, Writer, NetworkEvent, ModuleEvent>::ReleaseNetwork() {
  m_network.reset();
}

template <class Network, class Writer, class NetworkEvent, class ModuleEvent>
bool DownloadModule<Network, Writer, NetworkEvent, ModuleEvent>::Init(WindowHandle hWnd) {
  m_hWnd = hWnd;
  if (!m_network->Init(hWnd, this)) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"CUpdateNetwork Init failed");
    return false;
  }
  return true;
}

template <class Network, class Writer, class NetworkEvent, class ModuleEvent>
bool DownloadModule<Network, Writer, NetworkEvent, ModuleEvent>::TakeAction(const void* pAction) {
  if (pAction == nullptr) {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"pAction[NULL]");
    return false;
  }
  m_action_set = true;
  return true;
}

template <class Network, class Writer, class NetworkEvent, class ModuleEvent>
void DownloadModule<Network, Writer, NetworkEvent, ModuleEvent>::Connect(const char16_t* pIP,
                                                                         std::uint16_t usPort) {
  SendDownloadEvent(DOWNLOAD_CONNECTING, 0);
  m_host = pIP != nullptr ? pIP : u"";
  m_port = usPort;
  if (!m_network->Connect(pIP, usPort)) {
    SendDownloadEvent(DOWNLOAD_CONNECT_FAILED, 0);
    ReportError(ekFunctionFailed, esSilent, eqContinue, u"Connect Failed [%s:%d]",
                pIP != nullptr ? pIP : u"", usPort);
  }
}

template <class Network, class Writer, class NetworkEvent, class ModuleEvent>
ExchangeFailure DownloadModule<Network, Writer, NetworkEvent, ModuleEvent>::LastFailure() const {
  return m_network ? m_network->LastFailure() : ExchangeFailure::kNone;
}

template <class Network, class Writer, class NetworkEvent, class ModuleEvent>
std::u16string DownloadModule<Network, Writer, NetworkEvent, ModuleEvent>::FailureReason() const {
  return m_network ? m_network->FailureReason() : std::u16string();
}

template <class Network, class Writer, class NetworkEvent, class ModuleEvent>
bool DownloadModule<Network, Writer, NetworkEvent, ModuleEvent>::OnSocketNotify(
    WindowHandle hWnd, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam,
    std::intptr_t* result, int reserved) {
  return m_network->OnSocketNotify(hWnd, message, wparam, lparam, result, reserved);
}

template <class Network, class Writer, class NetworkEvent, class ModuleEvent>
void DownloadModule<Network, Writer, NetworkEvent, ModuleEvent>::SendDownloadEvent(
    std::uint32_t cmd, std::uint32_t amount) {
  if (m_pModuleEvent == nullptr) return;
  FileProcInfo info;
  info.Cmd = cmd;
  // Connection events have no byte counts, so all four fields carry the same number: 0 while
  // connecting, 1 from OnClose.
  info.dwNow = info.dwMax = info.dwTotalNow = info.dwTotalMax = amount;
  m_pModuleEvent->OnDownloadEvent(&info);
}

template <class Network, class Writer, class NetworkEvent, class ModuleEvent>
void DownloadModule<Network, Writer, NetworkEvent, ModuleEvent>::OnClose(bool bSuccess) {
  // The network's destruction calls here too, with nothing left to retry.
  if (!bSuccess && m_network && RetryExchange()) return;
  OnExchangeEnd(bSuccess);
  SendDownloadEvent(bSuccess ? DOWNLOAD_COMPLETE : DOWNLOAD_CLOSED, 1);
}

template <class Network, class Writer, class NetworkEvent, class ModuleEvent>
void DownloadModule<Network, Writer, NetworkEvent, ModuleEvent>::OnFileData(
    const std::uint8_t* pBuf, int nSize) {
  if (!m_pFileMgr) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"m_pFileMgr is NULL");
    return;
  }
  if (m_file.failed) return;
  if (m_pFileMgr->FileWrite(pBuf, nSize) != nSize) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"FileWrite Failed");
    m_file.failed = true;
  }
}

template <class Network, class Writer, class NetworkEvent, class ModuleEvent>
void DownloadModule<Network, Writer, NetworkEvent, ModuleEvent>::OnProgress(
    std::uint32_t dwNow, std::uint32_t dwMax, std::uint32_t dwTotalNow, std::uint32_t dwTotalMax,
    const char16_t* tpName) {
  if (m_pModuleEvent == nullptr) return;
  FileProcInfo info;
  info.Cmd = DOWNLOAD_PROGRESS;
  // Building a string from a null pointer is undefined, hence the empty text.
  info.tpName = tpName != nullptr ? tpName : u"";
  info.dwNow = dwNow;
  info.dwMax = dwMax;
  info.dwTotalNow = dwTotalNow;
  info.dwTotalMax = dwTotalMax;
  m_pModuleEvent->OnDownloadEvent(&info);
}

template <class Network, class Writer, class NetworkEvent, class ModuleEvent>
bool DownloadModule<Network, Writer, NetworkEvent, ModuleEvent>::EndFile() {
  if (!m_pFileMgr) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"m_pFileMgr is NULL");
    return false;
  }
  if (m_file.failed) {
    // Told already; a part of a file is no download.
    DiscardDownloads(m_file.path.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{m_file.path});
    return false;
  }
  if (!m_pFileMgr->EndFileWrite()) {
    // The writer said why; what reached the disk is only part of the file.
    ReportError(ekFunctionFailed, esShow, eqContinue, u"EndFileWrite Failed");
    DiscardDownloads(m_file.path.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{m_file.path});
    return false;
  }
  return true;
}

template <class Network, class Writer, class NetworkEvent, class ModuleEvent>
void DownloadModule<Network, Writer, NetworkEvent, ModuleEvent>::DiscardDownloads(
    const std::vector<std::string>& paths) {
  if (m_pFileMgr && m_pFileMgr->IsWriting()) m_pFileMgr->DiscardFileWrite();
  for (const std::string& path : paths) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

// The bodies are visible only in this source file, so a module with other template arguments needs
// its own line here to link.
template class DownloadModule<CUpdaterNetwork, filesys::CDownloadWriter, CUpdateNetworkEvent,
                              CLauncherModuleEvent>;
template class DownloadModule<CProductNetwork, install::CFileWriter, CProductNetworkEvent,
                              CUpdateModuleEvent>;

}  // namespace update
