#include "update/product_network.h"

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
  return Send(wire::BuildProductUpdate({tpProjectName, tpProductName, dwVersion}));
}

void CProductNetwork::Dispatch(std::uint16_t cmd, std::span<const std::uint8_t> payload) {
  switch (cmd) {
    case wire::US_PRODUCT_INFO:
    case wire::kProductInfoAlternate:
      HandleProductInfo(payload);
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

void CProductNetwork::HandleProductInfo(std::span<const std::uint8_t> payload) {
  m_LastInfo = wire::DecodeProductInfoAns(payload);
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
  if (m_LastInfo.dwFileSize != 0) {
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
  if (m_nFileRecv == m_nFileSize && m_nNextIndex == m_nSubCount) {
    m_pEvent->OnProgress(m_nFileRecv, m_nFileSize, total, total, name.c_str());
  } else {
    m_pEvent->OnProgress(m_nFileRecv, m_nFileSize, static_cast<std::uint32_t>(m_nNextIndex), total,
                         name.c_str());
  }
}

// Ends the exchange like any lost connection rather than quitting, so the
// window decides what follows: message 201 with the reason and the end, or
// offline play.
void CProductNetwork::ConnectFailed(int error) {
  AbortExchange(ConnectFailureReason(error), ExchangeFailure::kConnect);
}

}  // namespace update
