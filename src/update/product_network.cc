#include "update/product_network.h"

#include <limits>
#include <string>

#include "diag/report_error.h"
#include "platform/wide_format.h"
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
  if (m_ext == Ext::kOn) {
    wire::RangeRequest request;
    request.product = {tpProjectName, tpProductName, dwVersion};
    const CProductNetworkEvent::ResumePoint resume = Owner()->GetResumePoint(tpProductName);
    if (resume.offset > 0 && resume.file_size > 0) {
      request.offset = resume.offset;
      request.if_size = resume.file_size;
      request.if_version = resume.version;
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

// Ends the exchange like any lost connection rather than quitting, so the
// window decides what follows: message 201 with the reason and the end, or
// offline play.
void CProductNetwork::ConnectFailed(int error) {
  AbortLost(ConnectFailureReason(error), ExchangeFailure::kConnect);
}

}  // namespace update
