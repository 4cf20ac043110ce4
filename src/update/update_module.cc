#include "update/update_module.h"

#include "diag/report_error.h"
#include "engine/file.h"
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

CUpdateModule::CUpdateModule(CUpdateModuleEvent* pEvent, const ModuleSettings& settings)
    : DownloadModule(pEvent, settings) {
  m_pFileMgr = std::make_unique<CFileWriter>(this);
  m_network->UseExtension(settings.network.ranges);
}

CUpdateModule::CUpdateModule(CUpdateModuleEvent* pEvent)
    : CUpdateModule(pEvent, CurrentModuleSettings()) {}

CUpdateModule::~CUpdateModule() { ReleaseNetwork(); }

void CUpdateModule::SetAction(UpdateAction* pAction) {
  if (!TakeAction(pAction)) return;
  m_action = *pAction;
  m_network->SetDownloadFolder(Vela3D::File::ToNativePath(m_action.szTempPath));
}

void CUpdateModule::OnConnect() {
  SendDownloadEvent(DOWNLOAD_CONNECTED, 0);
  GetProductVersion(m_action.szProductName.c_str(), &m_action.dwVersion);
  if (!m_network->SendProductUpdate(m_action.szProjectName.c_str(), m_action.szProductName.c_str(),
                                    m_action.dwVersion)) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"ProductUpdate request failed");
  }
}

void CUpdateModule::OnExchangeEnd(bool bSuccess) {
  if (!bSuccess) DiscardDownloads(m_exchange_files);
  m_exchange_files.clear();
}

void CUpdateModule::AddProduct(const std::u16string& name, std::uint32_t version,
                               std::u16string target) {
  std::size_t i = Index(m_nProductCount);
  m_szProductName[i] = name;
  m_dwProductVersion[i] = version;
  m_szDownloadPath[i] = JoinPath(m_action.szTempPath, name);
  m_szTargetPath[i] = std::move(target);
  ++m_nProductCount;
}

void CUpdateModule::OnProductInfo(const wire::ProductInfoAns& info) {
  m_nProductCount = 0;
  AddProduct(m_action.szProductName, info.dwVersion, m_action.szInstallPath);
  for (const wire::SubProductEntry& entry : info.SubProducts) {
    if (entry.szName.empty()) break;
    // The network client has shown and dropped unsafe names already.
    if (!IsSafeProductName(entry.szName)) continue;
    AddProduct(entry.szName, entry.dwVersion, JoinPath(m_action.szInstallPath, entry.szName));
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
  const std::u16string path = JoinPath(m_action.szTempPath, name);
  m_file = {};
  if (!IsSafeDownloadName(name) || !m_pFileMgr->StartFileWrite(path.c_str())) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"StartFileWrite Failed [%s]",
                PrintableName(name));
    m_file.failed = true;
    return;
  }
  m_file.path = Vela3D::File::ToNativePath(path);
  m_exchange_files.push_back(m_file.path);
}

void CUpdateModule::OnFileEnd() {
  // A file that failed is not there; Install tells that it did not arrive.
  (void)EndFile();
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
                                  std::uint32_t total_percent) {
  SendFileProcEvent(FILEPROC_EXTRACT, tpName, total_percent, 100);
}

void CUpdateModule::NotifyPack(const char16_t* tpName, std::uint32_t dwNow, std::uint32_t dwMax) {
  SendFileProcEvent(FILEPROC_PACK, tpName, dwNow, dwMax);
}

void CUpdateModule::NotifyCode4(const char16_t* tpName, std::uint32_t dwNow, std::uint32_t dwMax) {
  SendFileProcEvent(FILEPROC_CODE4, tpName, dwNow, dwMax);
}

}  // namespace update
