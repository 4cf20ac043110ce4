#include "update/update_module.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "diag/report_error.h"
#include "engine/file.h"
#include "install/file_writer.h"
#include "platform/wide_format.h"
#include "platform/wide_string.h"
#include "update/module_download.h"
#include "update/player_texts.h"
#include "update/product_network.h"
#include "update/resume_record.h"
#include "wire/extension.h"
#include "wire/signature.h"

using install::CFileWriter;

namespace update {
namespace {

// Paths the module composes use the native separator; names from the
// server may carry "\".
std::u16string JoinPath(const std::u16string& folder, std::u16string_view name) {
  // The folder is taken as it stands and only the name is converted: "/tmp/up" and "a\b.zip" give
  // "/tmp/up/a/b.zip".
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
  m_network->UseMirrors(settings.network.ranges && settings.network.mirrors);
}

CUpdateModule::CUpdateModule(CUpdateModuleEvent* pEvent)
    : CUpdateModule(pEvent, CurrentModuleSettings()) {}

CUpdateModule::~CUpdateModule() {
  m_retry_timer.reset();
  ReleaseNetwork();
}

void CUpdateModule::SetAction(UpdateAction* pAction) {
  if (!TakeAction(pAction)) return;
  m_action = *pAction;
  m_network->SetDownloadFolder(Vela3D::File::ToNativePath(m_action.szTempPath));
  m_network->SetGreeting(m_settings.channel, m_action.installation_id);
}

void CUpdateModule::OnConnect() {
  m_was_connected = true;
  SendDownloadEvent(DOWNLOAD_CONNECTED, 0);
  // A switch is what the settings ask for and the server confirms; a
  // server that answers from another channel than asked changes nothing.
  m_served_channel = m_network->ServedChannel();
  const std::string installed = m_action.installed_channel.empty() ? std::string(wire::kLiveChannel)
                                                                   : m_action.installed_channel;
  m_channel_switch = m_served_channel == m_settings.channel && m_served_channel != installed;
  GetProductVersion(m_action.szProductName.c_str(), &m_action.dwVersion);
  if (!m_network->SendProductUpdate(m_action.szProjectName.c_str(), m_action.szProductName.c_str(),
                                    m_action.dwVersion)) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"ProductUpdate request failed");
  }
}

void CUpdateModule::OnExchangeEnd(bool bSuccess) {
  if (!bSuccess) KeepOrDiscardDownloads();
  m_exchange_files.clear();
}

void CUpdateModule::KeepOrDiscardDownloads() {
  if (!m_server_has_ranges) {
    DiscardDownloads(m_exchange_files);
    m_exchange_files.clear();
    return;
  }
  // Every range download has its record: the next try, in this run or
  // the next, asks for the rest.
  if (m_pFileMgr && m_pFileMgr->IsWriting()) m_pFileMgr->DiscardFileWrite();
  if (m_file.failed && !m_file.path.empty()) DeleteDownload(m_file.path);
}

std::string CUpdateModule::ServerName() const {
  return platform::Utf16ToUtf8(m_host) + ":" + std::to_string(m_port);
}

// Only a download that got under way is tried again: a server that cannot
// be reached at all is told at once, as it always was.
bool CUpdateModule::OnConnectionLost(const std::u16string& text) {
  if (!m_was_connected || m_retries >= m_settings.network.retry_attempts ||
      m_pModuleEvent == nullptr) {
    return false;
  }
  m_retry_reason = text;
  return true;
}

bool CUpdateModule::RetryExchange() {
  if (m_retry_reason.empty()) return false;
  KeepOrDiscardDownloads();
  const std::int64_t first = std::max<std::int64_t>(1, m_settings.network.retry_delay_ms);
  const std::int64_t cap = std::max(first, m_settings.network.retry_max_delay_ms);
  std::int64_t delay = first;
  for (int i = 0; i < m_retries && delay < cap; ++i) delay *= 2;
  delay = std::min(delay, cap);
  ++m_retries;
  FileProcInfo info;
  info.Cmd = DOWNLOAD_RETRY;
  info.tpName =
      platform::FormatWide(kRetryText, static_cast<int>((delay + 999) / 1000), m_retry_reason);
  info.dwNow = static_cast<std::uint32_t>(m_retries);
  info.dwMax = static_cast<std::uint32_t>(m_settings.network.retry_attempts);
  info.dwTotalNow = static_cast<std::uint32_t>(delay);
  ReportError(ekFunctionFailed, esSilent, eqContinue, u"%s", info.tpName);
  if (!m_retry_timer) m_retry_timer = std::make_unique<RetryTimer>(this);
  m_retry_timer->Start(static_cast<std::uint32_t>(delay));
  m_pModuleEvent->OnDownloadEvent(&info);
  return true;
}

void CUpdateModule::OnRetryTimer() {
  m_retry_reason.clear();
  m_file = {};
  Connect(m_host.c_str(), m_port);
}

CUpdateModule::RetryTimer::RetryTimer(CUpdateModule* owner)
    : m_owner(owner), m_target(platform::EventLoop::Get().AddTarget(this)) {}

CUpdateModule::RetryTimer::~RetryTimer() { platform::EventLoop::Get().RemoveTarget(m_target); }

void CUpdateModule::RetryTimer::Start(std::uint32_t ms) {
  platform::EventLoop::Get().SetTimer(m_target, 1, ms);
}

void CUpdateModule::RetryTimer::OnMessage(const platform::Message& message) {
  if (message.message != platform::WM_TIMER) return;
  platform::EventLoop::Get().KillTimer(m_target, 1);
  m_owner->OnRetryTimer();
}

CProductNetworkEvent::ResumePoint CUpdateModule::GetResumePoint(const char16_t* tpProductName) {
  m_server_has_ranges = true;  // only asked of a server that has them
  if (tpProductName == nullptr || !IsSafeDownloadName(tpProductName)) return {};
  const std::string path = Vela3D::File::ToNativePath(JoinPath(m_action.szTempPath, tpProductName));
  const auto record = ReadResumeRecord(path);
  if (!record || record->product != platform::Utf16ToUtf8(tpProductName) ||
      record->server != ServerName()) {
    return {};
  }
  std::error_code ec;
  const std::uint64_t have = std::filesystem::file_size(path, ec);
  if (ec || have == 0 || have > record->size) return {};
  // A file that is whole already asks for its last byte: the answer says
  // whether it is still the file the server serves.
  return {std::min(have, record->size - 1), record->size, record->version};
}

void CUpdateModule::OnFileRange(std::uint64_t offset, std::uint64_t file_size,
                                std::uint32_t version) {
  m_server_has_ranges = true;
  m_range_pending = true;
  m_range_offset = offset;
  m_range_size = file_size;
  m_range_version = version;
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
  const bool range = m_range_pending;
  const std::uint64_t offset = m_range_offset;
  m_range_pending = false;
  m_range_offset = 0;
  if (!IsSafeDownloadName(name)) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"StartFileWrite Failed [%s]",
                PrintableName(name));
    m_file.failed = true;
    return;
  }
  const std::string native = Vela3D::File::ToNativePath(path);
  bool started = false;
  if (offset > 0) {
    started = m_pFileMgr->ResumeFileWrite(path.c_str(), offset);
    if (started) {
      m_resumed.emplace_back(name);
    } else {
      // The bytes before the range are gone: these alone are no file.
      ReportError(ekFunctionFailed, esShow, eqContinue,
                  u"The download of %s cannot go on from byte %s: its first part is missing",
                  PrintableName(name), platform::Utf8ToUtf16(std::to_string(offset)));
      DeleteDownload(native);
      m_file.failed = true;
      return;
    }
  } else {
    started = m_pFileMgr->StartFileWrite(path.c_str());
    // Bytes of another file that an earlier try left are gone now.
    std::error_code ec;
    std::filesystem::remove(ResumeRecordPath(native), ec);
  }
  if (!started) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"StartFileWrite Failed [%s]",
                PrintableName(name));
    m_file.failed = true;
    return;
  }
  m_file.path = native;
  m_exchange_files.push_back(m_file.path);
  if (range) {
    const ResumeRecord record{platform::Utf16ToUtf8(name), m_range_version,
                              platform::Utf16ToUtf8(name), m_range_size, ServerName()};
    if (platform::Status s = WriteResumeRecord(native, record); !s.ok()) {
      // The download goes on; only a later resume is lost.
      ReportError(ekFunctionFailed, esSilent, eqContinue, u"Resume record not written: %s",
                  platform::Utf8ToUtf16(s.message()));
    }
  }
}

void CUpdateModule::OnFileEnd() {
  // A file that failed is not there; Install tells that it did not arrive.
  (void)EndFile();
}

// A mirror is checked before its file counts, so that a bad one costs a try
// elsewhere rather than the install. Without a publisher key the install
// refuses the file anyway.
std::string CUpdateModule::OnMirrorFileEnd() {
  const std::string path = m_file.path;
  if (!EndFile() || path.empty()) return {};
  auto key = wire::ParsePublicKey(m_settings.publisher_key);
  if (!key.ok()) return {};
  auto checked = wire::CheckSignature(path, *key);
  if (checked.ok()) return {};
  DeleteDownload(path);
  return checked.message();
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
  // On a change of channel the server is asked for each full package.
  *pdwVersion = m_channel_switch ? 0 : m_pModuleEvent->OnNeedGetVersion(tpProductName);
}

void CUpdateModule::SendFileProcEvent(std::uint32_t cmd, const char16_t* tpName,
                                      std::uint32_t dwNow, std::uint32_t dwMax) {
  if (m_pModuleEvent == nullptr) return;
  // The record lives in this stack frame, so the owner must not keep its address after the call.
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
