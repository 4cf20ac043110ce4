#include "update/product_network.h"

#include <limits>
#include <string>

#include "diag/report_error.h"
#include "platform/event_loop.h"
#include "platform/wide_format.h"
#include "platform/wide_string.h"
#include "update/download_name.h"

namespace update {
namespace {

// Sub-product names become download files, install folders and registry
// value names: one that could lead elsewhere is shown and left out.
void DropUnsafeSubProducts(wire::ProductInfoAns* info) {
  decltype(info->SubProducts) kept{};
  std::size_t count = 0;
  for (const wire::SubProductEntry& entry : info->SubProducts) {
    if (!entry.szName.empty() && !IsSafeProductName(entry.szName)) {
      ReportError(ekInvalidValue, esShow, eqContinue, u"Sub-product name refused [%s]",
                  PrintableName(entry.szName));
      continue;
    }
    kept[count++] = entry;
  }
  info->SubProducts = kept;
}

}  // namespace

CProductNetwork::CProductNetwork(bool* pbOk, bool bStartup) : CUpdateNetwork(pbOk, bStartup) {
  m_RecvBuf.resize(kFileRecvSize);
}

bool CProductNetwork::Init(WindowHandle hWnd, CProductNetworkEvent* pEvent) {
  return InitBase(hWnd, pEvent);
}

std::size_t CProductNetwork::RecvSize() const { return m_bFileMode ? kFileRecvSize : kRecvSize; }

bool CProductNetwork::SendProductUpdate(const char16_t* tpProjectName,
                                        const char16_t* tpProductName, std::uint32_t dwVersion) {
  if (tpProjectName == nullptr || tpProductName == nullptr) {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"tpProjectName[%s] tpProductName[%s]",
                tpProjectName != nullptr ? tpProjectName : u"(null)",
                tpProductName != nullptr ? tpProductName : u"(null)");
    return false;
  }
  if (!m_bListReceived) {
    m_szProjectName = std::u16string(tpProjectName).substr(0, kProjectNameChars);
  }
  m_request = {tpProjectName, tpProductName, dwVersion};
  if (m_ext == Ext::kOn) {
    wire::RangeRequest request;
    request.product = {tpProjectName, tpProductName, dwVersion};

    const CProductNetworkEvent::ResumePoint resume = Owner()->GetResumePoint(tpProductName);
    if (resume.offset > 0 && resume.file_size > 0) {
      request.offset = resume.offset;
      request.if_size = resume.file_size;
      request.if_version = resume.version;
    }
    // A file that is whole already asks the server for its last byte: no
    // mirror is worth a connection for that.
    const bool whole = resume.file_size > 0 && resume.offset + 1 >= resume.file_size;
    if (m_mirrors && !whole && !m_mirrors_spent.contains(tpProductName)) {
      request.fields.push_back({wire::kTagMirrorsWelcome, {}});
    }
    return Send(wire::BuildRangeRequest(request));
  }
  return Send(wire::BuildProductUpdate({tpProjectName, tpProductName, dwVersion}));
}

// Each connection is greeted: the server takes range requests only after
// a greeting on the same connection.
bool CProductNetwork::InterceptConnect() {
  if (m_ext != Ext::kUnknown && m_ext != Ext::kOn) return false;
  m_ext = Ext::kGreeting;
  m_served_channel = wire::kLiveChannel;
  wire::ExtHello hello;
  // No channel is the live one: such a hello stays as it always was.
  if (!m_channel.empty() && m_channel != wire::kLiveChannel) {
    hello.fields.push_back(wire::TextField(wire::kTagChannel, m_channel));
  }
  if (!m_installation_id.empty()) {
    hello.fields.push_back(wire::TextField(wire::kTagInstallationId, m_installation_id));
  }
  if (!Send(wire::BuildExtHello(hello))) FallBackToPlain();
  return true;
}

bool CProductNetwork::RetryLostConnection(int) {
  // The server may end a connection that stays silent; the mirrors go on,
  // and a new connection asks for what follows.
  if (m_fetch) {
    CloseSocket();
    m_server_gone = true;
    return true;
  }
  // A server that welcomed us before has the extension: this is a lost
  // connection like any other.
  if (m_ext != Ext::kGreeting || m_welcomed) return false;
  FallBackToPlain();
  return true;
}

void CProductNetwork::FallBackToPlain() {
  m_ext = Ext::kPlain;
  m_served_channel = wire::kLiveChannel;
  CloseSocket();
  if (!Reconnect()) {
    // Connect has reported why; the exchange ends like any lost one.
    m_pEvent->OnClose(false);
  }
}

void CProductNetwork::HandleWelcome(std::uint16_t cmd, std::span<const std::uint8_t> payload) {
  if (cmd != wire::US_EXT_WELCOME) {
    // Whatever else a server answers to the greeting, it does not know it.
    FallBackToPlain();
    return;
  }
  const wire::ExtWelcome welcome = wire::DecodeExtWelcome(payload);
  m_ext = (welcome.features & wire::kFeatureRanges) != 0 ? Ext::kOn : Ext::kPlain;
  m_welcomed = true;
  // A server without channels names none: it serves what live is.
  const std::string served = wire::FieldText(welcome.fields, wire::kTagChannel);
  m_served_channel = wire::IsChannelName(served) ? served : std::string(wire::kLiveChannel);
  m_pEvent->OnConnect();
}

void CProductNetwork::Dispatch(std::uint16_t cmd, std::span<const std::uint8_t> payload) {
  if (m_ext == Ext::kGreeting) {
    HandleWelcome(cmd, payload);
    return;
  }
  if (cmd == wire::US_RANGE_INFO && m_ext == Ext::kOn) {
    const wire::RangeInfo range = wire::DecodeRangeInfo(payload);
    HandleProductInfo(range.info, &range);
    return;
  }
  switch (cmd) {
    case wire::US_PRODUCT_INFO:
    case wire::kProductInfoAlternate:
      HandleProductInfo(wire::DecodeProductInfoAns(payload), nullptr);
      break;
    case wire::kProductIgnored:
      break;
    case wire::US_PRODUCT_FAIL: {
      wire::FailureBody body = wire::DecodeFailureBody(payload);
      ReportError(ekFunctionFailed, esShow, eqQuit, u"FailReason[%d] des[%s]", body.FailReason,
                  PrintableName(body.des));
      break;
    }
    default:
      // The stream is lost; the window ends the run when it hears of the
      // failed exchange.
      AbortExchange(platform::FormatWide(u"USHeader->Cmd[%d]", cmd));
      break;
  }
}

void CProductNetwork::HandleProductInfo(wire::ProductInfoAns info, const wire::RangeInfo* range) {
  m_LastInfo = std::move(info);
  m_range_offset = 0;
  m_range_total = 0;
  if (!m_bListReceived) {
    DropUnsafeSubProducts(&m_LastInfo);
    m_ProductList = m_LastInfo;
    m_nNextIndex = 0;
    m_bListReceived = true;
    m_nSubCount = 0;
    for (std::size_t i = 0; i < wire::kMaxSubProducts; ++i) {
      if (!m_ProductList.SubProducts[i].szName.empty()) m_nSubCount = static_cast<int>(i) + 1;
    }
    Owner()->OnProductInfo(m_LastInfo);
    if (!m_Socket) return;
  }
  if (range != nullptr && range->length == 0 && range->file_size != 0 && m_mirrors) {
    if (const wire::OptionalField* field = wire::FindField(range->fields, wire::kTagMirrors)) {
      StartMirrors(*range, *field);
      return;
    }
  }
  if (range != nullptr && range->length != 0) {
    if (range->offset > range->file_size || range->length > range->file_size - range->offset) {
      AbortExchange(
          platform::FormatWide(u"Range answer out of bounds [%s %s+%s/%s]",
                               PrintableName(m_LastInfo.szFileName), std::to_string(range->offset),
                               std::to_string(range->length), std::to_string(range->file_size)));
      return;
    }
    m_range_offset = range->offset;
    m_range_total = range->file_size;
    Owner()->OnFileRange(range->offset, range->file_size, m_LastInfo.dwVersion);
    StartFile(m_LastInfo.szFileName.c_str(), range->length);
    return;
  }
  if (range == nullptr && m_LastInfo.dwFileSize != 0) {
    StartFile(m_LastInfo.szFileName.c_str(), m_LastInfo.dwFileSize);
    return;
  }
  m_nFileRecv = 0;
  m_nFileSize = 0;
  ReportProgress();
  RequestNextProduct();
}

void CProductNetwork::RequestNextProduct() {
  if (m_bListReceived && m_nNextIndex < m_nSubCount) {
    const wire::SubProductEntry& entry =
        m_ProductList.SubProducts[static_cast<std::size_t>(m_nNextIndex)];
    if (!entry.szName.empty() && entry.dwVersion != 0) {
      std::u16string name = entry.szName.substr(0, wire::kMaxAnswerNameChars);
      std::uint32_t version = 0;
      Owner()->GetProductVersion(name.c_str(), &version);
      // A failed send has reported itself; the exchange then waits.
      SendProductUpdate(m_szProjectName.c_str(), name.c_str(), version);
      ++m_nNextIndex;
      return;
    }
  }
  CloseSocket();
  m_pEvent->OnClose(true);
}

void CProductNetwork::ReportProgress() {
  std::u16string name = m_LastInfo.szFileName.substr(0, wire::kMaxRequestNameChars);
  auto total = static_cast<std::uint32_t>(m_nSubCount + 1);
  // A range counts the bytes before it as done.
  std::uint64_t now = m_nFileRecv;
  std::uint64_t max = m_nFileSize;
  if (m_range_total != 0) {
    now += m_range_offset;
    max = m_range_total;
  }
  // The bars take 32 bits; a larger file is shown in KiB.
  while (max > std::numeric_limits<std::uint32_t>::max()) {
    now >>= 10;
    max >>= 10;
  }
  const auto shown_now = static_cast<std::uint32_t>(now);
  const auto shown_max = static_cast<std::uint32_t>(max);
  if (m_nFileRecv == m_nFileSize && m_nNextIndex == m_nSubCount) {
    m_pEvent->OnProgress(shown_now, shown_max, total, total, name.c_str());
  } else {
    m_pEvent->OnProgress(shown_now, shown_max, static_cast<std::uint32_t>(m_nNextIndex), total,
                         name.c_str());
  }
}

void CProductNetwork::StartMirrors(const wire::RangeInfo& range, const wire::OptionalField& field) {
  m_mirror_list = wire::DecodeMirrorsField(field);
  m_mirror_next = 0;
  m_mirror_at = range.offset;
  m_range_offset = range.offset;
  m_range_total = range.file_size;
  if (range.offset > range.file_size) m_mirror_list.bases.clear();
  PauseWatchdog(true);
  Owner()->OnFileRange(range.offset, range.file_size, m_LastInfo.dwVersion);
  if (!StartFile(m_LastInfo.szFileName.c_str(), range.file_size - range.offset)) return;
  // Not a socket's file: the bytes come through the fetch.
  m_bFileMode = false;
  TryNextMirror();
}

void CProductNetwork::TryNextMirror() {
  while (m_mirror_next < m_mirror_list.bases.size()) {
    const std::string url =
        MirrorFetch::Url(m_mirror_list.bases[m_mirror_next++], m_mirror_list.relative);
    m_fetch = std::make_unique<MirrorFetch>(static_cast<MirrorFetchSink*>(this), Limits());
    platform::Status started = m_fetch->Start(url, m_mirror_at, m_range_total);
    if (started.ok()) {
      ReportError(ekFunctionFailed, esSilent, eqContinue, u"Fetching %s from %s",
                  PrintableName(m_LastInfo.szFileName), platform::Utf8ToUtf16(url));
      return;
    }
    ReportError(ekFunctionFailed, esSilent, eqContinue, u"Mirror not used: %s",
                platform::Utf8ToUtf16(started.message()));
  }
  LeaveMirrors();
}

// No mirror served the file: the part they brought is kept with its resume
// record, and the server is asked for the rest.
void CProductNetwork::LeaveMirrors() {
  m_fetch.reset();
  PauseWatchdog(false);
  ReportError(ekFunctionFailed, esSilent, eqContinue,
              u"No mirror served %s; asking the update server from byte %s",
              PrintableName(m_LastInfo.szFileName),
              platform::Utf8ToUtf16(std::to_string(m_mirror_at)));
  m_mirrors_spent.insert(m_request.product);
  m_pEvent->OnFileEnd();
  if (m_server_gone || !m_Socket) {
    m_server_gone = false;
    if (!Reconnect()) m_pEvent->OnClose(false);
    return;
  }
  const Request again = m_request;  // SendProductUpdate records it anew
  SendProductUpdate(again.project.c_str(), again.product.c_str(), again.version);
}

void CProductNetwork::OnMirrorData(std::span<const std::uint8_t> bytes) {
  m_pEvent->OnFileData(bytes.data(), static_cast<int>(bytes.size()));
  m_mirror_at += bytes.size();
  m_nFileRecv = m_mirror_at - m_range_offset;
  ReportProgress();
}

void CProductNetwork::OnMirrorEnd(bool ok, const std::string& why) {
  // `why` lives in the caller's frame, not in the fetch: it outlasts it.
  m_fetch.reset();
  if (!ok) {
    ReportError(ekFunctionFailed, esSilent, eqContinue, u"Mirror failed: %s",
                platform::Utf8ToUtf16(why));
    TryNextMirror();
    return;
  }
  const std::string damaged = Owner()->OnMirrorFileEnd();
  if (!damaged.empty()) {
    // Its part is gone with it: the next mirror starts from the first byte.
    ReportError(ekFunctionFailed, esSilent, eqContinue, u"Mirror served a damaged file: %s",
                platform::Utf8ToUtf16(damaged));
    m_mirror_at = 0;
    m_range_offset = 0;
    Owner()->OnFileRange(0, m_range_total, m_LastInfo.dwVersion);
    if (!StartFile(m_LastInfo.szFileName.c_str(), m_range_total)) return;
    m_bFileMode = false;
    TryNextMirror();
    return;
  }
  PauseWatchdog(false);
  m_nFileRecv = m_nFileSize;
  ReportProgress();
  if (m_server_gone || !m_Socket) {
    m_server_gone = false;
    if (!Reconnect()) m_pEvent->OnClose(false);
    return;
  }
  RequestNextProduct();
}

// Ends the exchange like any lost connection rather than quitting, so the
// window decides what follows: message 201 with the reason and the end, or
// offline play.
void CProductNetwork::ConnectFailed(int error) {
  AbortLost(ConnectFailureReason(error), ExchangeFailure::kConnect);
}

}  // namespace update
