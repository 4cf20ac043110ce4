#include "update/update_module.h"

#include "diag/report_error.h"
#include "filesys/native_path.h"
#include "install/file_writer.h"
#include "update/module_download.h"
#include "update/product_network.h"

using install::CFileWriter;

namespace update {
namespace {

// Paths the module composes use the native separator; names from the
// server may carry "\".
std::u16string JoinPath(const std::u16string& folder, std::u16string_view name) {
  std::u16string path = folder;
  path += u'/';
  for (char16_t c : name) path += c == u'\\' ? u'/' : c;
  return path;
}

}  // namespace

CUpdateModule::CUpdateModule(CUpdateModuleEvent* pEvent) : m_pModuleEvent(pEvent) {
  bool ok = false;
  m_pNetwork = std::make_unique<CProductNetwork>(&ok, true);
  if (!ok) ReportError(ekFunctionFailed, esShow, eqContinue, u"CUpdateNetwork alloc failed!");
  m_pFileMgr = std::make_unique<CFileWriter>(this);
}

CUpdateModule::~CUpdateModule() {
  // The network's destruction still calls OnClose on this module.
  m_pNetwork.reset();
  m_pFileMgr.reset();
}

bool CUpdateModule::Init(WindowHandle hWnd) {
  m_hWnd = hWnd;
  if (!m_pNetwork->Init(hWnd, this)) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"CUpdateNetwork Init failed");
    return false;
  }
  return true;
}

void CUpdateModule::SetAction(UpdateAction* pAction) {
  if (pAction == nullptr) {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"pAction[NULL]");
    return;
  }
  m_Action = *pAction;
  m_bActionSet = true;
  m_pNetwork->SetDownloadFolder(filesys::ToNativePath(m_Action.szTempPath));
}

void CUpdateModule::Connect(const char16_t* pIP, std::uint16_t usPort) {
  SendDownloadEvent(DOWNLOAD_CONNECTING, 0);
  if (!m_pNetwork->Connect(pIP, usPort)) {
    SendDownloadEvent(DOWNLOAD_CONNECT_FAILED, 0);
    ReportError(ekFunctionFailed, esSilent, eqContinue, u"Connect Failed [%s:%d]",
                pIP != nullptr ? pIP : u"", usPort);
  }
}

bool CUpdateModule::OnSocketNotify(WindowHandle hWnd, std::uint32_t message, std::uintptr_t wParam,
                                   std::intptr_t lParam, std::intptr_t* pResult, int nReserved) {
  return m_pNetwork->OnSocketNotify(hWnd, message, wParam, lParam, pResult, nReserved);
}

void CUpdateModule::SendDownloadEvent(std::uint32_t cmd, std::uint32_t amount) {
  if (m_pModuleEvent == nullptr) return;
  FileProcInfo info;
  info.Cmd = cmd;
  info.dwNow = info.dwMax = info.dwTotalNow = info.dwTotalMax = amount;
  m_pModuleEvent->OnDownloadEvent(&info);
}

void CUpdateModule::OnConnect() {
  SendDownloadEvent(DOWNLOAD_CONNECTED, 0);
  GetProductVersion(m_Action.szProductName.c_str(), &m_Action.dwVersion);
  if (!m_pNetwork->SendProductUpdate(m_Action.szProjectName.c_str(), m_Action.szProductName.c_str(),
                                     m_Action.dwVersion)) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"ProductUpdate request failed");
  }
}

void CUpdateModule::OnClose(bool bSuccess) {
  if (!bSuccess) module_download::DiscardDownloads(m_pFileMgr.get(), m_ExchangeFiles);
  m_ExchangeFiles.clear();
  SendDownloadEvent(bSuccess ? DOWNLOAD_COMPLETE : DOWNLOAD_CLOSED, 1);
}

void CUpdateModule::AddProduct(const std::u16string& name, std::uint32_t version,
                               std::u16string target) {
  std::size_t i = Index(m_nProductCount);
  m_szProductName[i] = name;
  m_dwProductVersion[i] = version;
  m_szDownloadPath[i] = JoinPath(m_Action.szTempPath, name);
  m_szTargetPath[i] = std::move(target);
  ++m_nProductCount;
}

void CUpdateModule::OnProductInfo(const ProductInfoAns& info) {
  m_nProductCount = 0;
  AddProduct(m_Action.szProductName, info.dwVersion, m_Action.szInstallPath);
  for (const SubProductEntry& entry : info.SubProducts) {
    if (entry.szName.empty()) break;
    // The network client has shown and dropped unsafe names already.
    if (!IsSafeProductName(entry.szName)) continue;
    AddProduct(entry.szName, entry.dwVersion, JoinPath(m_Action.szInstallPath, entry.szName));
  }
}

void CUpdateModule::OnFileStart(const char16_t* tpName, std::uint32_t) {
  if (!m_pFileMgr) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"m_pFileMgr is NULL");
    return;
  }
  std::u16string_view name = tpName != nullptr ? tpName : u"";
  // A name that leads out of the temporary folder is refused like a file
  // that cannot be created; the writer then drops its bytes.
  const std::u16string path = JoinPath(m_Action.szTempPath, name);
  m_File = {};
  if (!IsSafeDownloadName(name) || !m_pFileMgr->StartFileWrite(path.c_str())) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"StartFileWrite Failed [%s]",
                PrintableName(name));
    m_File.bFailed = true;
    return;
  }
  m_File.path = filesys::ToNativePath(path);
  m_ExchangeFiles.push_back(m_File.path);
}

void CUpdateModule::OnFileData(const std::uint8_t* pBuf, int nSize) {
  module_download::WritePiece(m_pFileMgr.get(), pBuf, nSize, &m_File);
}

void CUpdateModule::OnProgress(std::uint32_t dwNow, std::uint32_t dwMax, std::uint32_t dwTotalNow,
                               std::uint32_t dwTotalMax, const char16_t* tpName) {
  if (m_pModuleEvent == nullptr) return;
  FileProcInfo info = module_download::ProgressInfo(dwNow, dwMax, dwTotalNow, dwTotalMax, tpName);
  m_pModuleEvent->OnDownloadEvent(&info);
}

void CUpdateModule::OnFileEnd() {
  // A file that failed is not there; Install tells that it did not arrive.
  (void)module_download::EndFile(m_pFileMgr.get(), &m_File);
}

void CUpdateModule::GetProductVersion(const char16_t* tpProductName, std::uint32_t* pdwVersion) {
  if (tpProductName == nullptr || pdwVersion == nullptr) {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"tpProductName[0x%X] pdwVersion[0x%X]",
                static_cast<const void*>(tpProductName), static_cast<const void*>(pdwVersion));
    return;
  }
  if (m_pModuleEvent == nullptr) {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"m_pModuleEvent is NULL");
    return;
  }
  *pdwVersion = m_pModuleEvent->OnNeedGetVersion(tpProductName);
}

void CUpdateModule::SendFileProcEvent(std::uint32_t cmd, const char16_t* tpName,
                                      std::uint32_t dwNow, std::uint32_t dwMax) {
  if (m_pModuleEvent == nullptr) return;
  FileProcInfo info;
  info.Cmd = cmd;
  info.tpName = tpName != nullptr ? tpName : u"";
  info.dwNow = dwNow;
  info.dwMax = dwMax;
  m_pModuleEvent->OnFileProcEvent(&info);
}

void CUpdateModule::NotifyCopy(const char16_t* tpName, std::uint32_t dwNow, std::uint32_t dwMax) {
  SendFileProcEvent(FILEPROC_COPY, tpName, dwNow, dwMax);
}

void CUpdateModule::NotifyExtract(const char16_t*, const char16_t* tpName, std::uint32_t,
                                  std::uint32_t dwTotalPercent) {
  SendFileProcEvent(FILEPROC_EXTRACT, tpName, dwTotalPercent, 100);
}

void CUpdateModule::NotifyPack(const char16_t* tpName, std::uint32_t dwNow, std::uint32_t dwMax) {
  SendFileProcEvent(FILEPROC_PACK, tpName, dwNow, dwMax);
}

void CUpdateModule::NotifyCode4(const char16_t* tpName, std::uint32_t dwNow, std::uint32_t dwMax) {
  SendFileProcEvent(FILEPROC_CODE4, tpName, dwNow, dwMax);
}

}  // namespace update
