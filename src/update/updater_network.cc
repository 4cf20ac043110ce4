#include "update/updater_network.h"

#include <chrono>
#include <thread>

#include "diag/report_error.h"
#include "platform/wide_format.h"
#include "platform/wide_string.h"
#include "update/download_name.h"

namespace update {

CUpdaterNetwork::CUpdaterNetwork(bool* pbOk, bool bStartup) : CUpdateNetwork(pbOk, bStartup) {
  m_RecvBuf.resize(kRecvSize);
}

bool CUpdaterNetwork::Init(WindowHandle hWnd, CUpdateNetworkEvent* pEvent) {
  return InitBase(hWnd, pEvent);
}

bool CUpdaterNetwork::SendUpdaterCheck(std::uint32_t dwVersion) {
  m_dwVersion = dwVersion;
  m_dwFileSize = 0;
  m_answered = false;
  return Send(wire::BuildUpdaterCheck(dwVersion));
}

void CUpdaterNetwork::Dispatch(std::uint16_t cmd, std::span<const std::uint8_t> payload) {
  m_answered = true;
  switch (cmd) {
    case wire::US_UPDATER_CURRENT:
      m_bFileMode = false;
      CloseSocket();
      m_pEvent->OnClose(true);
      break;
    case wire::US_UPDATER_NEW: {
      wire::UpdaterNew answer = wire::DecodeUpdaterNew(payload);
      m_dwVersion = answer.dwVersion;
      m_dwFileSize = answer.dwFileSize;
      m_nFileRecv = 0;
      if (answer.dwFileSize != 0) {
        StartFile(kUpdaterFileName, answer.dwFileSize);
      } else {
        m_nFileSize = 0;
        m_pEvent->OnProgress(0, 0, 1, 1, u"Updater");
      }
      break;
    }
    case wire::kUpdaterIgnored:
      break;
    case wire::US_UPDATER_FAIL: {
      wire::FailureBody body = wire::DecodeFailureBody(payload);
      ReportError(ekFunctionFailed, esShow, eqContinue, u"FailReason[%d] des[%s]", body.FailReason,
                  PrintableName(body.des));
      break;
    }
    default:
      // A command this exchange does not know means the stream is not what
      // we think it is: whatever follows could be read as anything.
      AbortExchange(platform::FormatWide(u"USHeader->Cmd[%d]", cmd));
      break;
  }
}

void CUpdaterNetwork::OnFileComplete() {
  CloseSocket();
  m_pEvent->OnClose(true);
}

void CUpdaterNetwork::OnConnectPending() {
  std::this_thread::sleep_for(std::chrono::milliseconds(kConnectPendingWaitMs));
}

// Late or at once, a refused self-update goes on to the product update
// with the updater we have; the product update connects next and tells the
// player once when the server cannot be reached.
void CUpdaterNetwork::ConnectFailed(int error) {
  AbortExchange(ConnectFailureReason(error), ExchangeFailure::kConnect);
}

bool CUpdaterNetwork::ExpectsClose() const {
  return m_answered && !m_bFileMode && m_nPacketLen == 0;
}

}  // namespace update
