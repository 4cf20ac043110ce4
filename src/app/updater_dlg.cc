#include "app/updater_dlg.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <type_traits>

#include "app/leftovers.h"
#include "app/string_table.h"
#include "app/updater_script.h"
#include "diag/report_error.h"
#include "filesys/case_resolver.h"
#include "install/install_path.h"
#include "platform/debug_output.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/wide_string.h"

using update::CLauncherModule;
using update::CUpdateModule;
using update::DOWNLOAD_CLOSED;
using update::DOWNLOAD_COMPLETE;
using update::DOWNLOAD_CONNECT_FAILED;
using update::DOWNLOAD_CONNECTED;
using update::DOWNLOAD_CONNECTING;
using update::DOWNLOAD_PROGRESS;
using update::DOWNLOAD_RETRY;
using update::FILEPROC_COMPLETE;
using update::FILEPROC_EXTRACT;
using update::FILEPROC_PACK;
using update::FILEPROC_START;
using update::FileProcInfo;
using update::LauncherAction;
using update::UPDATE_END;
using update::UpdateAction;

namespace app {
namespace {

constexpr std::u16string_view kFileProgress = u"FILE_DOWNLOAD_PROGRESS";
constexpr std::u16string_view kAllDownloadProgress = u"ALL_DOWNLOAD_PROGRESS";
constexpr std::u16string_view kAllCopyProgress = u"ALL_COPY_PROGRESS";

const platform::Settings& Settings() { return platform::CurrentSettings(); }

std::u16string SettingText(std::string_view key) {
  return platform::Utf8ToUtf16(Settings().Get(key));
}

// The one message of an exchange that failed; 0 for none. The self-update
// leaves a server it could not reach to the product update, which connects
// next and says so.
int FailureMessage(update::ExchangeFailure failure, bool self_update) {
  switch (failure) {
    case update::ExchangeFailure::kNoSpace:
      return IDS_DISK_FULL;
    case update::ExchangeFailure::kTooLarge:
      return IDS_DOWNLOAD_TOO_LARGE;
    case update::ExchangeFailure::kLost:
      return self_update ? IDS_UPDATER_NOT_UPDATED : IDS_SERVER_UNREACHABLE;
    case update::ExchangeFailure::kConnect:
    case update::ExchangeFailure::kNone:
      break;
  }
  return self_update ? 0 : IDS_SERVER_UNREACHABLE;
}

std::uint16_t DefaultPort() {
  return static_cast<std::uint16_t>(Settings().GetInt(platform::setting::kServerPort));
}

// The settings records hold their texts either as fixed buffers or as
// strings; both are filled the same way, a buffer cut to its capacity.
template <typename Field>
void SetText(Field& field, std::u16string_view text) {
  if constexpr (std::is_array_v<Field>) {
    constexpr std::size_t kCapacity = std::extent_v<Field>;
    std::size_t n = std::min(text.size(), kCapacity - 1);
    std::copy_n(text.data(), n, field);
    field[n] = u'\0';
  } else {
    field = Field(text);
  }
}

template <typename Field>
std::u16string GetText(const Field& field) {
  if constexpr (std::is_array_v<Field>) {
    return std::u16string(field, platform::WideLength(field));
  } else {
    return std::u16string(field);
  }
}

}  // namespace

CUpdaterDlg::CUpdaterDlg(View& view, UpdaterDlgOptions options)
    : m_view(view), m_options(std::move(options)) {
  m_run_param.emplace(kRunParamKey);
  m_view.SetEvents(this);
}

CUpdaterDlg::~CUpdaterDlg() {
  OnDestroy();
  m_view.SetEvents(nullptr);
}

int CUpdaterDlg::DoModal() {
  OnCreate();
  OnInitDialog();
  // Handled once the modal run is going: the view is up.
  if (m_options.confirm_version != 0) {
    platform::EventLoop::Get().Post(m_view.GetHandle(), WM_APP_CONFIRM_UPDATE);
  }
  int result = m_view.RunModal();
  OnDestroy();
  return result;
}

int CUpdaterDlg::ExitCode() const {
  if (m_game_start_failed) return kExitGameNotStarted;
  if (m_installation_refused) return kExitInstallation;
  if (m_state == State::kReplacing) return kExitOk;
  // Offline play that started the game did what the player asked for.
  if (m_game_started && m_offline) return kExitOk;
  if (m_game_started || m_state == State::kReady) {
    return m_update_incomplete || m_offline ? kExitUpdateFailed : kExitOk;
  }
  return m_update_failed ? kExitUpdateFailed : kExitEndedEarly;
}

// --- window creation and the self-update phase ---

bool CUpdaterDlg::OnCreate() {
  m_state = State::kStarting;
  bool registered = true;
  bool in_installation = false;
  auto install = ReadInstallPath(&registered);
  if (!install.ok()) {
    m_installation_refused = true;
    ShowMessage(IDS_USER_INFO_UNREADABLE);
    // The plain "not registered" is what 203 says; any other reason the
    // player (or support) must see, or the folder is never fixed.
    if (registered) {
      ReportError(ekInvalidValue, esShow, eqContinue, u"%s",
                  platform::Utf8ToUtf16(install.message()));
    }
    m_view.RequestClose();
  } else {
    // What a killed run left goes before this one writes anything.
    SweepLeftovers(platform::Utf16ToUtf8(*install));
    if (::chdir(platform::Utf16ToUtf8(*install).c_str()) != 0) {
      // The game's relative paths ("./resource") count from here; the
      // update goes on, and the install steps report what they cannot find.
      platform::DebugOutput(u"chdir to the installation folder failed");
    } else {
      in_installation = true;
    }
  }
  // A plain start holds the lock that every replacement script holds while
  // it runs: what a killed one left behind is nobody's.
  if (m_options.confirm_version == 0 && m_options.failed_version == 0 && in_installation) {
    RemoveSelfUpdateLeftovers();
  }
  if (m_options.failed_version != 0) {
    RecordFailedUpdate(m_options.failed_version, m_options.failed_reason, IDS_UPDATER_ROLLED_BACK);
  }
  if (!StartSelfUpdate()) {
    ShowMessage(IDS_UPDATER_NOT_UPDATED);
    m_view.RequestClose();
  }
  return true;
}

// The new updater runs: the script may drop the previous one. The marker
// goes first, so a version is never recorded for an updater that was put
// back; one that confirmed and then failed to record is fetched again.
void CUpdaterDlg::ConfirmUpdate() {
  if (auto status = platform::ReplaceFileAtomically(m_options.confirm_file,
                                                    std::to_string(m_options.confirm_version));
      !status.ok()) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"Confirming the new updater failed: %s",
                platform::Utf8ToUtf16(status.message()));
    return;
  }
  m_confirmed = true;
  RecordUpdaterVersion(m_options.confirm_version);
  if (RegGetDword(kVersionListKey, kUpdaterFailedVersionValue) <= m_options.confirm_version) {
    RegSetDword(kVersionListKey, kUpdaterFailedCountValue, 0);
  }
}

void CUpdaterDlg::RecordFailedUpdate(std::uint32_t dwVersion, const std::string& reason,
                                     int message_id) {
  // A version that lost a race to another updater did nothing wrong.
  if (reason != "busy") {
    std::uint32_t count = 0;
    if (RegGetDword(kVersionListKey, kUpdaterFailedVersionValue) == dwVersion) {
      count = RegGetDword(kVersionListKey, kUpdaterFailedCountValue);
    }
    RegSetDword(kVersionListKey, kUpdaterFailedVersionValue, dwVersion);
    RegSetDword(kVersionListKey, kUpdaterFailedCountValue, count + 1);
  }
  m_view.ShowMessage(kAppName, std::u16string(LoadString(message_id)) + u" (" +
                                   platform::Utf8ToUtf16(DescribeFailedAttempt(dwVersion, reason)) +
                                   u")");
}

// The version the self-update must not fetch: the one that just failed
// (not again in the same run), or one that failed too often. 0 for none.
std::uint32_t CUpdaterDlg::BlockedUpdaterVersion() const {
  if (m_options.failed_version != 0) return m_options.failed_version;
  if (RegGetDword(kVersionListKey, kUpdaterFailedCountValue) < kMaxUpdaterAttempts) return 0;
  return RegGetDword(kVersionListKey, kUpdaterFailedVersionValue);
}

// The game needs DirectX from its runner, the update does not: the player
// is told once why the game will not start, and the update goes on, so the
// game is current by the time a runner is installed.
void CUpdaterDlg::CheckDirectX() {
  bool input = m_options.probes.probe_direct_input8() >= kDirectInputVersion;
  bool graphics = m_options.probes.probe_direct3d9() >= kDirect3DVersion;
  if (input && graphics) return;
  std::u16string text(LoadString(IDS_DIRECTX_REQUIRED));
  std::string reason = m_options.probes.missing_reason ? m_options.probes.missing_reason() : "";
  if (!reason.empty()) text += u" (" + platform::Utf8ToUtf16(reason) + u")";
  m_view.ShowMessage(kAppName, text);
}

void CUpdaterDlg::WriteRegistryDefaults() {
  RegSetString(kInstallPathListKey, kProjectNameValue, kProjectName);
  RegSetString(kRunParamKey, kProjectNameValue, kProjectName);
  RegSetString(kRunParamKey, kGameExeNameValue, kGameExeName);
}

bool CUpdaterDlg::StartSelfUpdate() {
  CheckDirectX();
  WriteRegistryDefaults();

  m_launcher_action = LauncherAction{};
  std::uint16_t port = DefaultPort();
  std::uint32_t stored_port = m_run_param->ReadDword(kUpdateServerPortValue, port);
  std::uint16_t server_port = static_cast<std::uint16_t>(stored_port & 0xFFFF);
  if (server_port == 0) {
    m_run_param->WriteDword(kUpdateServerPortValue, port);
    server_port = port;
  }
  m_launcher_action.wServerPort = server_port;
  m_launcher_action.dwMode = 1;
  std::u16string host = SettingText(platform::setting::kServerHost);
  m_run_param->WriteString(kUpdateServerAddrValue, host);
  SetText(m_launcher_action.szServerHost, host);

  std::u16string download = SelfUpdateDownloadPath();
  // Without either folder there is nowhere to put a new updater.
  if (download.empty()) return false;
  SetText(m_launcher_action.szDownloadPath, download);

  auto* sink = static_cast<LauncherEventSink*>(this);
  m_pLauncherModule = m_options.modules
                          ? std::make_unique<CLauncherModule>(sink, *m_options.modules)
                          : std::make_unique<CLauncherModule>(sink);
  m_state = State::kSelfUpdate;
  m_pLauncherModule->Init(m_view.GetHandle());
  m_pLauncherModule->SetAction(&m_launcher_action);
  std::u16string server = GetText(m_launcher_action.szServerHost);
  m_pLauncherModule->Connect(server.c_str(), m_launcher_action.wServerPort);
  return true;
}

void CUpdaterDlg::OnLauncherDownloadEvent(FileProcInfo* pInfo) {
  if (pInfo == nullptr) return;
  switch (pInfo->Cmd) {
    case DOWNLOAD_COMPLETE:
      if (!m_pLauncherModule) {
        ReportError(ekInvalidValue, esShow, eqContinue, u"m_pLauncherModule is NULL");
        return;
      }
      m_pLauncherModule->FinishUpdate();
      break;
    case DOWNLOAD_CONNECT_FAILED:
    case DOWNLOAD_CLOSED:
      // The self-update server cannot be reached or gave up: the game may
      // still be playable, so the product update goes on with the updater
      // we have. (A module being destroyed also says CLOSED; its pointer is
      // cleared by then.)
      if (m_pLauncherModule && m_state == State::kSelfUpdate) {
        if (int id = FailureMessage(m_pLauncherModule->LastFailure(), /*self_update=*/true)) {
          ShowMessage(id, m_pLauncherModule->FailureReason());
        }
        EndSelfUpdate();
      }
      break;
    default:
      break;
  }
}

void CUpdaterDlg::OnLauncherUpdateEnd(FileProcInfo* pInfo) {
  if (pInfo == nullptr || pInfo->Cmd != UPDATE_END) return;
  if (!m_pLauncherModule) {
    ReportError(ekInvalidValue, esShow, eqContinue, u"m_pLauncherModule is NULL");
    return;
  }
  if (m_pLauncherModule->m_bDownloaded) {
    if (WriteUpdaterBatch()) {
      m_state = State::kReplacing;
      m_view.RequestClose();
      return;
    }
    // Without the script nothing would replace this updater: it goes on
    // with the run, and the new one is fetched again next time.
    (void)platform::DeleteFile(platform::Utf16ToUtf8(GetText(m_launcher_action.szDownloadPath)));
    RecordFailedUpdate(m_pending_updater_version, "script", IDS_UPDATER_NOT_UPDATED);
  }
  EndSelfUpdate();
}

void CUpdaterDlg::EndSelfUpdate() {
  // The event came from inside the module: it is destroyed on the next turn
  // of the loop (or at the timer's tick, whichever comes first).
  m_retired_launcher = std::move(m_pLauncherModule);
  m_state = State::kWaiting;
  m_view.SetTimer(kProductTimerId, kProductTimerPeriodMs);
  platform::EventLoop::Get().Post(m_view.GetHandle(), WM_APP_RELEASE_LAUNCHER);
}

std::uint32_t CUpdaterDlg::OnLauncherNeedGetVersion() {
  // A new updater asks before its confirmation has recorded what it is.
  std::uint32_t version =
      std::max(RegGetDword(kVersionListKey, kUpdaterVersionValue), m_options.confirm_version);
  // Claiming the failed version makes the server answer "current" until it
  // offers a newer one.
  std::uint32_t blocked = BlockedUpdaterVersion();
  m_blocked_version_sent = blocked > version;
  return m_blocked_version_sent ? blocked : version;
}

void CUpdaterDlg::OnLauncherNeedSetVersion(std::uint32_t dwVersion) {
  // A downloaded updater's version is recorded by that updater once it has
  // started and confirmed; the claimed version of a failed one never is.
  if (m_pLauncherModule && m_pLauncherModule->m_bDownloaded) {
    m_pending_updater_version = dwVersion;
    return;
  }
  if (m_blocked_version_sent && dwVersion == BlockedUpdaterVersion()) return;
  // An updater put in place records nothing before it has confirmed.
  if (m_options.confirm_version != 0 && !m_confirmed) return;
  RecordUpdaterVersion(dwVersion);
}

void CUpdaterDlg::RecordUpdaterVersion(std::uint32_t dwVersion) {
  if (!RegSetDword(kVersionListKey, kUpdaterVersionValue, dwVersion)) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"OnNeedSetVersion(dwVersion) FAILED: %s",
                platform::Utf8ToUtf16(platform::LastRegistryFailure()));
  }
}

std::u16string CUpdaterDlg::SelfUpdateDownloadPath() const {
  std::u16string folder = CommonAppDataFolder();
  if (folder.empty()) {
    auto install = ReadInstallPath();
    if (!install.ok()) return {};
    folder = *install + u"/Temp";
  }
  return folder + u"/" + std::u16string(kUpdaterFileName);
}

void CUpdaterDlg::RemoveSelfUpdateLeftovers() {
  const std::string exe = CurrentExecutablePath();
  const std::string download = platform::Utf16ToUtf8(SelfUpdateDownloadPath());
  std::array<char, 4096> cwd{};
  std::vector<std::string> leftovers;
  if (!download.empty()) leftovers = {download, download + ".confirmed"};
  if (!exe.empty()) {
    leftovers.push_back(exe + kPreviousSuffix);
    leftovers.push_back(exe + ".new");
  }
  if (::getcwd(cwd.data(), cwd.size()) != nullptr) {
    leftovers.push_back(std::string(cwd.data()) + "/" + kUpdaterScriptName);
  }
  for (const std::string& path : leftovers) {
    // Only files a script made: a link or a folder there is somebody's own.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) continue;
    if (auto status = platform::DeleteFile(path); !status.ok()) {
      platform::DebugOutput(platform::Utf8ToUtf16(status.message()));
    }
  }
}

bool CUpdaterDlg::WriteUpdaterBatch() {
  std::string download = platform::Utf16ToUtf8(GetText(m_launcher_action.szDownloadPath));
  // The module deletes a download that fails its signature check and
  // clears m_bDownloaded; a file that is not there was never verified.
  if (!platform::Exists(download)) return false;
  std::array<char, 4096> cwd{};
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return false;
  UpdaterScript script;
  script.old_pid = ::getpid();
  script.current_exe = CurrentExecutablePath();
  script.new_exe = download;
  script.script_path = std::string(cwd.data()) + "/" + kUpdaterScriptName;
  script.arguments = m_options.arguments;
  script.new_version = m_pending_updater_version;
  script.confirm_file = download + ".confirmed";
  script.confirm_timeout_s =
      static_cast<int>(Settings().GetInt(platform::setting::kConfirmTimeout));
  if (!platform::ReplaceFileAtomically(script.script_path, UpdaterScriptText(script)).ok()) {
    return false;
  }
  platform::SpawnRequest request({"/bin/sh", script.script_path}, cwd.data());
  // The new updater reports where this one did (a terminal, a log).
  request.stdout_fd = 1;
  request.stderr_fd = 2;
  if (m_options.lock_fd >= 0) request.passed_fd = m_options.lock_fd;
  (void)platform::StartDetached(request);
  return true;
}

// --- the product phase ---

void CUpdaterDlg::OnTimer(std::uintptr_t event_id) {
  if (event_id != kProductTimerId || m_pUpdateModule) return;
  m_view.KillTimer(kProductTimerId);
  m_retired_launcher.reset();
  m_retired_update_module.reset();
  StartProductUpdate();
}

void CUpdaterDlg::StartProductUpdate() {
  m_update_action = UpdateAction{};
  SetText(m_update_action.szServerHost, SettingText(platform::setting::kServerHost));
  m_update_action.wServerPort = DefaultPort();
  m_update_action.dwMode = 1;
  SetText(m_update_action.szProjectName, kProjectName);
  SetText(m_update_action.szProductName, kProductName);
  auto install = ReadInstallPath();
  if (!install.ok()) {
    // Checked at the start; a store changed since must not send the
    // products' files to folders relative to the root.
    ReportError(ekInvalidValue, esShow, eqContinue, u"%s",
                platform::Utf8ToUtf16(install.message()));
    m_installation_refused = true;
    m_view.RequestClose();
    return;
  }
  SetText(m_update_action.szInstallPath, *install);
  std::u16string temp = CommonAppDataFolder();
  SetText(m_update_action.szTempPath, temp.empty() ? *install + u"/Temp" : temp);

  m_update_action.installed_channel =
      platform::Utf16ToUtf8(RegGetString(kRunParamKey, kInstalledChannelValue));
  m_update_action.installation_id = InstallationId();

  auto* sink = static_cast<UpdateEventSink*>(this);
  m_pUpdateModule = m_options.modules ? std::make_unique<CUpdateModule>(sink, *m_options.modules)
                                      : std::make_unique<CUpdateModule>(sink);
  m_state = State::kProductUpdate;
  m_pUpdateModule->Init(m_view.GetHandle());
  m_pUpdateModule->SetAction(&m_update_action);
  std::u16string server = GetText(m_update_action.szServerHost);
  m_pUpdateModule->Connect(server.c_str(), m_update_action.wServerPort);
}

void CUpdaterDlg::OnUpdateDownloadEvent(FileProcInfo* pInfo) {
  if (pInfo == nullptr) {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"pInfo is NULL");
    return;
  }
  switch (pInfo->Cmd) {
    case DOWNLOAD_CONNECTING:
      break;
    case DOWNLOAD_CONNECTED:
      if (m_retry_shown) {
        m_retry_shown = false;
        m_view.ShowLabel(IDC_MESSAGE_LABEL, false);
        m_view.RefreshControls();
      }
      break;
    case DOWNLOAD_RETRY:
      // The module tries again by itself; the bars keep what arrived.
      m_retry_shown = true;
      m_view.SetLabelText(IDC_MESSAGE_LABEL, pInfo->tpName);
      m_view.ShowLabel(IDC_MESSAGE_LABEL, true);
      m_view.RefreshControls();
      break;
    case DOWNLOAD_CLOSED:
      // Before its completion a closed exchange is a lost connection (the
      // module has shown what it cut off). A module being destroyed also
      // says CLOSED; its pointer is cleared by then.
      if (m_pUpdateModule && m_state == State::kProductUpdate) ProductServerLost();
      break;
    case DOWNLOAD_PROGRESS:
      ShowDownloadProgress(*pInfo);
      break;
    case DOWNLOAD_COMPLETE:
      SetProgress(kFileProgress, 1, 1);
      SetProgress(kAllDownloadProgress, 1, 1);
      Pause();
      EnterExtractionView();
      if (!m_pUpdateModule) {
        ReportError(ekInvalidValue, esShow, eqContinue, u"m_pUpdateModule is NULL");
        return;
      }
      m_state = State::kInstalling;
      m_pUpdateModule->Install();
      if (m_full_package_wanted) {
        FetchFullPackage();
        break;
      }
      if (m_pUpdateModule && m_pUpdateModule->InstallFailed() && m_options.on_install_failed) {
        m_options.on_install_failed();
      }
      if (m_state == State::kClosing) m_view.RequestClose();
      break;
    case DOWNLOAD_CONNECT_FAILED:
      ProductServerLost();
      break;
    default:
      ReportError(ekInvalidValue, esSilent, eqContinue, u"FileProcInfoCmd[%s]",
                  platform::Utf8ToUtf16(std::to_string(pInfo->Cmd)));
      break;
  }
}

void CUpdaterDlg::OnUpdateFileProcEvent(FileProcInfo* pInfo) {
  if (pInfo == nullptr) {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"pInfo is NULL");
    return;
  }
  switch (pInfo->Cmd) {
    case FILEPROC_EXTRACT:
      m_view.SetLabelText(IDC_FILE_LABEL, LoadString(IDS_EXTRACTING));
      m_view.RefreshControls();
      ValidatedProgress(kFileProgress, pInfo->dwNow, pInfo->dwMax);
      break;
    case FILEPROC_COMPLETE:
      // Without its version recorded the installation is not complete, and
      // the run is ending: no completion text, no more waiting on the store.
      if (m_version_not_recorded) break;
      m_update_incomplete = !EveryProductInstalled();
      // A patch that was refused or did not go in leaves nothing complete:
      // the module has said what failed, and the window closes.
      if (m_update_incomplete || (m_pUpdateModule && m_pUpdateModule->InstallFailed())) {
        m_update_failed = true;
        m_state = State::kClosing;
        break;
      }
      // Why this run fetched more than the update.
      if (!m_full_package_products.empty() && !m_update_incomplete && m_pUpdateModule &&
          !m_pUpdateModule->InstallFailed()) {
        ShowMessage(IDS_FULL_PACKAGE_FETCHED);
      }
      SetProgress(kAllCopyProgress, 1, 1);
      Pause();
      EnterCompletionView();
      break;
    case 0:
    case FILEPROC_PACK:
    case 4:
    case FILEPROC_START:
      break;
    default:
      ReportError(ekInvalidValue, esSilent, eqContinue, u"FileProcInfoCmd[%s]",
                  platform::Utf8ToUtf16(std::to_string(pInfo->Cmd)));
      break;
  }
}

void CUpdaterDlg::ProductServerLost() {
  m_state = State::kClosing;
  m_update_failed = true;
  // However the exchange failed, it is told here alone, with its reason.
  if (m_pUpdateModule) {
    ShowMessage(FailureMessage(m_pUpdateModule->LastFailure(), /*self_update=*/false),
                m_pUpdateModule->FailureReason());
  } else {
    ShowMessage(IDS_SERVER_UNREACHABLE);
  }
  if (CanPlayOffline()) {
    m_offline = true;
    EnterCompletionView();
    return;
  }
  m_view.RequestClose();
}

// The game as installed can be started: its version is recorded (the last
// install went in) and its executable is there.
bool CUpdaterDlg::CanPlayOffline() const {
  if (Settings().Get(platform::setting::kOfflinePlay) != "true") return false;
  if (RegGetDword(kVersionListKey, ProductValueName(nullptr)) == 0) return false;
  auto install = ReadInstallPath();
  if (!install.ok()) return false;
  filesys::CaseResolver names;
  std::string exe = platform::Utf16ToUtf8(names.Resolve(*install, kGameExeName));
  return platform::Exists(exe) && !platform::IsFolder(exe);
}

// Install records a version only for an entry that was current or whose
// patch went in; one left below its announced version did not.
bool CUpdaterDlg::EveryProductInstalled() const {
  if (!m_pUpdateModule) return true;
  for (int i = 0; i < m_pUpdateModule->GetProductCount(); ++i) {
    std::u16string name = m_pUpdateModule->GetProductName(i);
    std::uint32_t recorded = RegGetDword(kVersionListKey, ProductValueName(name.c_str()));
    if (recorded < m_pUpdateModule->GetProductVersion(i)) return false;
  }
  return true;
}

void CUpdaterDlg::OnUpdateChannelInstalled(const std::string& channel) {
  if (!RegSetString(kRunParamKey, kInstalledChannelValue, platform::Utf8ToUtf16(channel))) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"The update channel was not recorded: %s",
                platform::Utf8ToUtf16(platform::LastRegistryFailure()));
  }
}

// Made once and kept: a staged rollout places the installation by it, so
// it keeps its answer from run to run.
std::string CUpdaterDlg::InstallationId() {
  std::u16string stored = RegGetString(kRunParamKey, kInstallationIdValue);
  if (!stored.empty()) return platform::Utf16ToUtf8(stored);
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) id += kHex[random() & 0xF];
  // Not kept, it is still this run's id; the next run makes another.
  (void)RegSetString(kRunParamKey, kInstallationIdValue, platform::Utf8ToUtf16(id));
  return id;
}

bool CUpdaterDlg::OnUpdateNeedFullPackage(const char16_t* tpProductName) {
  // A full package that fails as well is not fetched again: the run ends
  // as for any patch that did not go in.
  if (!m_full_package_products.empty() || tpProductName == nullptr) return false;
  m_full_package_products.emplace_back(tpProductName);
  m_full_package_wanted = true;
  return true;
}

void CUpdaterDlg::FetchFullPackage() {
  m_full_package_wanted = false;
  // The bars show the download again.
  m_view.SetLabelText(IDC_FILE_LABEL, LoadString(IDS_FILE_LABEL));
  m_view.RefreshControls();
  // The event came from inside the module: it is destroyed on the next
  // turn of the loop, and the new one starts at the timer's tick.
  m_retired_update_module = std::move(m_pUpdateModule);
  m_state = State::kWaiting;
  m_view.SetTimer(kProductTimerId, kProductTimerPeriodMs);
  platform::EventLoop::Get().Post(m_view.GetHandle(), WM_APP_RELEASE_LAUNCHER);
}

std::uint32_t CUpdaterDlg::OnUpdateNeedGetVersion(const char16_t* tpProductName) {
  if (tpProductName != nullptr &&
      std::find(m_full_package_products.begin(), m_full_package_products.end(), tpProductName) !=
          m_full_package_products.end()) {
    return 0;  // asking as a new install brings the full package
  }
  return RegGetDword(kVersionListKey, ProductValueName(tpProductName));
}

void CUpdaterDlg::OnUpdateNeedSetVersion(const char16_t* tpProductName, std::uint32_t dwVersion) {
  // The run ends after the first failure; another write would only wait
  // for the store as long again.
  if (m_version_not_recorded) return;
  if (!RegSetDword(kVersionListKey, ProductValueName(tpProductName), dwVersion)) {
    m_version_not_recorded = true;
    m_update_failed = true;
    ReportError(ekFunctionFailed, esShow, eqQuit, u"SimpleSetRegDword(ProductResVer) FAILED: %s",
                platform::Utf8ToUtf16(platform::LastRegistryFailure()));
  }
}

// --- presentation ---

bool CUpdaterDlg::SetProgress(std::u16string_view tpName, std::uint32_t dwNow,
                              std::uint32_t dwMax) {
  int id = tpName == kFileProgress ? IDC_FILE_PROGRESS : IDC_TOTAL_PROGRESS;
  m_view.SetBarRange(id, 0, dwMax);
  m_view.SetBarPos(id, dwNow);
  return true;
}

void CUpdaterDlg::ValidatedProgress(std::u16string_view tpName, std::uint32_t dwNow,
                                    std::uint32_t dwMax) {
  if (dwMax < dwNow) {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"dwNow[%d] dwMax[%d]", dwNow, dwMax);
    return;
  }
  SetProgress(tpName, dwNow, dwMax);
}

void CUpdaterDlg::ShowDownloadProgress(const FileProcInfo& info) {
  ValidatedProgress(kFileProgress, info.dwNow, info.dwMax);
  // The total bar counts the requests done and the part of this one's file,
  // so it moves while a single product downloads.
  if (info.dwTotalMax < info.dwTotalNow) {
    ValidatedProgress(kAllDownloadProgress, info.dwTotalNow, info.dwTotalMax);  // reported
  } else {
    constexpr std::uint64_t kSteps = 1000;
    std::uint64_t scale = info.dwTotalMax <= 0xFFFFFFFFu / kSteps ? kSteps : 1;
    std::uint64_t part =
        info.dwMax != 0 && info.dwNow <= info.dwMax && info.dwTotalNow < info.dwTotalMax
            ? scale * info.dwNow / info.dwMax
            : 0;
    SetProgress(kAllDownloadProgress, static_cast<std::uint32_t>(info.dwTotalNow * scale + part),
                static_cast<std::uint32_t>(info.dwTotalMax * scale));
  }
  if (info.dwNow > info.dwMax) return;
  auto now = DownloadRate::Clock::now();
  m_rate.Add(info.dwNow, info.dwMax, now);
  // A few times a second is all a reader takes in; a file's end always shows.
  if (info.dwNow != info.dwMax && now - m_figures_shown < std::chrono::milliseconds(250)) return;
  m_figures_shown = now;
  m_view.SetLabelDetail(IDC_FILE_LABEL, platform::Utf8ToUtf16(DownloadFigures(
                                            info.dwNow, info.dwMax, m_rate.BytesPerSecond())));
}

void CUpdaterDlg::EnterExtractionView() {
  m_view.SetLabelDetail(IDC_FILE_LABEL, u"");
  m_view.SetLabelText(IDC_FILE_LABEL, LoadString(IDS_EXTRACTING));
  m_view.RefreshControls();
  m_view.SetBarRange(IDC_FILE_PROGRESS, 0, 100);
  m_view.SetBarPos(IDC_FILE_PROGRESS, 0);
}

void CUpdaterDlg::EnterCompletionView() {
  m_view.ShowLabel(IDC_MESSAGE_LABEL, true);
  m_view.SetLabelText(IDC_MESSAGE_LABEL,
                      LoadString(m_offline ? IDS_PLAY_OFFLINE : IDS_INSTALL_COMPLETE));
  m_view.RefreshControls();
  m_state = State::kReady;
  m_view.EnableButton(IDC_HOMEPAGE, true);
  m_view.EnableButton(IDC_CANCEL, true);
  m_view.EnableButton(IDC_START_GAME, true);
}

void CUpdaterDlg::ShowMessage(int id) { m_view.ShowMessage(kAppName, LoadString(id)); }

void CUpdaterDlg::ShowMessage(int id, const std::u16string& reason) {
  std::u16string text(LoadString(id));
  if (!reason.empty()) text += u" (" + reason + u")";
  m_view.ShowMessage(kAppName, text);
}

void CUpdaterDlg::OnInitDialog() {
  m_view.SetLabelText(IDC_FILE_LABEL, LoadString(IDS_FILE_LABEL));
  m_view.SetLabelText(IDC_TOTAL_LABEL, LoadString(IDS_TOTAL_LABEL));
  m_view.ShowLabel(IDC_MESSAGE_LABEL, false);
  m_view.SetBarRange(IDC_FILE_PROGRESS, 0, 100);
  m_view.SetBarPos(IDC_FILE_PROGRESS, 0);
  m_view.SetBarRange(IDC_TOTAL_PROGRESS, 0, 100);
  m_view.SetBarPos(IDC_TOTAL_PROGRESS, 0);
  m_view.EnableButton(IDC_HOMEPAGE, true);
  m_view.EnableButton(IDC_CANCEL, true);
  m_view.EnableButton(IDC_START_GAME, false);
  m_view.RefreshControls();
  SetWindowTitle();
}

void CUpdaterDlg::SetWindowTitle() {
  m_view.SetWindowTitle(platform::Utf8ToUtf16("Updater v" + std::to_string(UPDATER_VERSION_MAJOR) +
                                              "." + std::to_string(UPDATER_VERSION_MINOR)));
}

// --- player actions ---

void CUpdaterDlg::OnStartGame() {
  m_launch_action = UpdateAction{};
  SetText(m_launch_action.szProjectName, kProjectName);
  SetText(m_launch_action.szProductName, kProductName);
  SetText(m_launch_action.szGameExeName, kGameExeName);
  std::u16string install;
  bool registered = true;
  if (auto read = ReadInstallPath(&registered); read.ok()) {
    install = *read;
  } else if (registered) {
    GameNotStarted(read.message());
    return;
  } else {
    std::string programs = Settings().Get(platform::setting::kProgramFiles);
    if (!platform::CreateFolders(programs).ok()) {
      ReportError(ekFunctionFailed, esShow, eqContinue, u"CSIDL_PROGRAM_FILES get failed");
      return;
    }
    install = platform::Utf8ToUtf16(programs) + u"/" + std::u16string(kPublisherFolder) + u"/" +
              std::u16string(kProjectName);
  }
  SetText(m_launch_action.szInstallPath, install);
  // The installer may have written the executable's name in another case.
  filesys::CaseResolver names;
  std::u16string exe = names.Resolve(install, kGameExeName);
  SetText(m_launch_action.szGameExePath, exe);
  if (!m_pUpdateModule) {
    ReportError(ekInvalidValue, esShow, eqContinue, u"m_pUpdateModule is NULL");
    return;
  }
  // The runner (wine, a shell) starts whatever it is given, so a missing
  // game would otherwise only show as nothing happening.
  std::string native = platform::Utf16ToUtf8(exe);
  if (!platform::Exists(native) || platform::IsFolder(native)) {
    GameNotStarted(native + " does not exist");
    return;
  }
  if (auto status = m_pUpdateModule->StartGame(exe.c_str(), kGameCommandLine.data());
      !status.ok()) {
    GameNotStarted(status.message());
    return;
  }
  m_game_started = true;
  m_view.RequestClose();
}

// Shown, then the window closes: a run asked to start the game must end
// whether or not it could.
void CUpdaterDlg::GameNotStarted(const std::string& reason) {
  m_game_start_failed = true;
  m_view.ShowMessage(kAppName, std::u16string(LoadString(IDS_GAME_NOT_STARTED)) + u" (" +
                                   platform::Utf8ToUtf16(reason) + u")");
  m_view.RequestClose();
}

void CUpdaterDlg::OnHomepage() {
  // The outcome is not examined: the updater goes on either way.
  auto status = platform::OpenWebAddress(Settings().Get(platform::setting::kHomePage));
  if (!status.ok()) platform::DebugOutput(platform::Utf8ToUtf16(status.message()));
}

void CUpdaterDlg::OnCancel() { m_view.RequestClose(); }

// --- messages and destruction ---

void CUpdaterDlg::OnWindowMessage(const platform::Message& message) {
  switch (message.message) {
    case platform::WM_SOCKET_NOTIFY: {
      std::intptr_t result = 0;
      if (m_pLauncherModule) {
        m_pLauncherModule->OnSocketNotify(message.hwnd, message.message, message.wparam,
                                          message.lparam, &result, 0);
      } else if (m_pUpdateModule) {
        m_pUpdateModule->OnSocketNotify(message.hwnd, message.message, message.wparam,
                                        message.lparam, &result, 0);
      }
      break;
    }
    case platform::WM_TIMER:
      OnTimer(message.wparam);
      break;
    case WM_COMMAND:
      if (message.wparam == IDC_START_GAME) OnStartGame();
      if (message.wparam == IDC_HOMEPAGE) OnHomepage();
      if (message.wparam == IDC_CANCEL) OnCancel();
      break;
    case WM_APP_RELEASE_LAUNCHER:
      m_retired_launcher.reset();
      m_retired_update_module.reset();
      break;
    case WM_APP_CONFIRM_UPDATE:
      ConfirmUpdate();
      break;
    default:
      break;
  }
}

void CUpdaterDlg::OnDestroy() {
  if (m_destroyed) return;
  m_destroyed = true;
  auto launcher = std::move(m_pLauncherModule);
  launcher.reset();
  m_retired_launcher.reset();
  auto product = std::move(m_pUpdateModule);
  product.reset();
  m_run_param.reset();
}

// --- helpers ---

std::u16string CUpdaterDlg::ProductValueName(const char16_t* tpProductName) const {
  std::u16string name(kProjectName);
  name += u".";
  name += tpProductName != nullptr ? std::u16string(tpProductName) : std::u16string(kProductName);
  return name;
}

std::u16string CUpdaterDlg::CommonAppDataFolder() const {
  const std::string& folder = Settings().Get(platform::setting::kCommonAppData);
  if (!platform::CreateFolders(folder).ok()) return {};
  return platform::Utf8ToUtf16(folder);
}

platform::Result<std::u16string> CUpdaterDlg::ReadInstallPath(bool* registered) const {
  return install::ReadInstallPath(ProductValueName(nullptr), registered);
}

void CUpdaterDlg::Pause() const { std::this_thread::sleep_for(m_options.pause); }

}  // namespace app
