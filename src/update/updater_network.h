// The updater exchange's client: sends the updater's stored version and
// receives "current" or a newer updater, streamed right behind its
// announcement. Receives 4096 bytes at a time; a pending connect waits
// 100 ms before Connect returns.
//
// Every failure of this exchange (a connect refused late, a lost
// connection) ends it with OnClose(false): the updater then goes on with
// the version it has. After an answer that leaves nothing to receive (a
// new version without a file, a failure, command 4) the server's close is
// the exchange's quiet end.
#pragma once

#include <cstdint>

#include "update/update_network.h"

namespace update {

class CUpdaterNetwork : public CUpdateNetwork {
 public:
  static constexpr std::size_t kRecvSize = 4096;
  static constexpr int kConnectPendingWaitMs = 100;
  // The name every announced updater file is passed on with.
  static constexpr const char16_t* kUpdaterFileName = u"TumblyUpdater.exe";

  // With bStartup the process-wide socket start-up is taken; *pbOk false
  // when that failed (reported).
  CUpdaterNetwork(bool* pbOk, bool bStartup);

  // Binds to the window (which must exist) and the owner; false, reported,
  // when either is missing.
  bool Init(WindowHandle hWnd, CUpdateNetworkEvent* pEvent);

  // US_UPDATER_CHECK with the stored version.
  bool SendUpdaterCheck(std::uint32_t dwVersion);

  // The version last sent, replaced by the one a US_UPDATER_NEW announced.
  std::uint32_t GetVersion() const { return m_dwVersion; }
  // dwFileSize of the last US_UPDATER_NEW; 0 after a check.
  std::uint32_t GetFileSize() const { return m_dwFileSize; }

 private:
  std::size_t RecvSize() const override { return kRecvSize; }
  void Dispatch(std::uint16_t cmd, std::span<const std::uint8_t> payload) override;
  void OnFileComplete() override;
  void OnConnectPending() override;
  void ConnectFailed(int error) override;
  bool ExpectsClose() const override;

  std::uint32_t m_dwVersion = 0;
  std::uint32_t m_dwFileSize = 0;
  bool m_answered = false;  // an answer to the last check has arrived
};

}  // namespace update
