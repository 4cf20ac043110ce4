#include "update/launcher_module.h"

#include <filesystem>
#include <system_error>

#include "diag/report_error.h"
#include "engine/file.h"
#include "filesys/download_writer.h"
#include "update/module_download.h"
#include "update/player_texts.h"
#include "update/updater_network.h"
#include "wire/signature.h"

using filesys::CDownloadWriter;

namespace update {

CLauncherModule::CLauncherModule(CLauncherModuleEvent* pEvent, const ModuleSettings& settings)
    : DownloadModule(pEvent, settings) {
  m_pFileMgr = std::make_unique<CDownloadWriter>();
}

CLauncherModule::CLauncherModule(CLauncherModuleEvent* pEvent)
    : CLauncherModule(pEvent, CurrentModuleSettings()) {}

CLauncherModule::~CLauncherModule() { ReleaseNetwork(); }

void CLauncherModule::SetAction(LauncherAction* pAction) {
  if (!TakeAction(pAction)) return;
  m_action = pAction;
  std::filesystem::path target(Vela3D::File::ToNativePath(pAction->szDownloadPath));
  m_network->SetDownloadFolder(target.parent_path().string());
}

void CLauncherModule::FinishUpdate() {
  if (m_pModuleEvent == nullptr) {
    ReportError(ekInvalidValue, esShow, eqContinue, u"pModuleEvent is NULL");
    return;
  }
  // A refused download leaves the installed updater in place, so its
  // version is recorded again rather than the announced one.
  m_pModuleEvent->OnNeedSetVersion(m_refused ? m_checked_version : m_network->GetVersion());
  FileProcInfo info;
  info.Cmd = UPDATE_END;
  m_pModuleEvent->OnUpdateEnd(&info);
}

void CLauncherModule::OnConnect() {
  SendDownloadEvent(DOWNLOAD_CONNECTED, 0);
  std::uint32_t version = 0;
  if (m_pModuleEvent != nullptr) {
    version = m_pModuleEvent->OnNeedGetVersion();
  } else {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"m_pModuleEvent is NULL");
  }
  m_checked_version = version;
  m_refused = false;
  if (!m_network->SendUpdaterCheck(version)) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"ProductUpdate request failed");
  }
}

void CLauncherModule::OnExchangeEnd(bool bSuccess) {
  if (!bSuccess && m_action != nullptr && m_pFileMgr && m_pFileMgr->IsWriting()) {
    // The server went before the last byte: the replacement must never
    // see the part that came.
    DiscardDownloads({Vela3D::File::ToNativePath(m_action->szDownloadPath)});
    m_bDownloaded = false;
  }
}

void CLauncherModule::OnFileStart(const char16_t* tpName, std::uint32_t) {
  if (!m_pFileMgr) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"m_pFileMgr is NULL");
    return;
  }
  const char16_t* path = m_action != nullptr ? m_action->szDownloadPath.c_str() : nullptr;
  // Only a file that could be created counts as downloaded. One that could
  // not leaves the installed updater in place, so its version is the one
  // recorded.
  m_file = {};
  if (m_pFileMgr->StartFileWrite(path)) {
    m_bDownloaded = true;
    m_file.path = Vela3D::File::ToNativePath(path);
  } else {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"StartFileWrite Failed [%s]", tpName);
    m_file.failed = true;
    m_refused = true;
  }
}

void CLauncherModule::OnFileEnd() {
  if (!EndFile()) {
    if (m_pFileMgr) {
      m_bDownloaded = false;
      m_refused = true;
    }
    return;
  }
  VerifyDownload();
}

// The replacement step runs what lies at szDownloadPath, so nothing
// unverified may stay there.
void CLauncherModule::VerifyDownload() {
  if (m_action == nullptr) return;
  std::string path = Vela3D::File::ToNativePath(m_action->szDownloadPath);
  wire::Expectation expect{wire::kUpdaterSignedName, m_network->GetVersion(), m_checked_version};
  platform::Status status = wire::VerifyDownload(path, m_settings.publisher_key, expect);
  if (status.ok()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  m_bDownloaded = false;
  m_refused = true;
  if (m_settings.publisher_key.empty()) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"%s (%s)", kNoPublisherKeyText,
                status.message());
    return;
  }
  ReportError(ekFunctionFailed, esShow, eqContinue,
              u"%s (the downloaded updater was refused and deleted: %s)", kUpdaterNotUpdatedText,
              status.message());
}

}  // namespace update
