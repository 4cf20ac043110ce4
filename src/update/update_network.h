// CUpdateNetwork: one TCP connection to the update server and the update
// protocol over it (packets in doc/formats/update_protocol.md). This base
// holds what both exchanges share: the socket bound to the window's
// WM_SOCKET_NOTIFY, one-piece sends, packet reassembly in a 4096-byte
// buffer, raw file mode after a file announcement, and the watchdog that
// ends a stalled exchange. CUpdaterNetwork and CProductNetwork add their
// exchange's commands.
//
// Passive: the client never runs the loop. The window hands it every
// WM_SOCKET_NOTIFY through OnSocketNotify; everything runs on that thread.
// Failures are reported through ReportError as the system's own code does;
// the owner learns of the exchange's end through OnClose. An exchange that
// fails (no connection, a connection lost before the exchange ended with
// what it cut off, a broken stream) is only logged, then OnClose(false):
// the window tells the player once, from LastFailure and FailureReason.
//
// Beyond the socket's own events the watchdog (the NetworkLimits given by
// SetLimits, the settings network.*) ends the exchange like a closed
// connection (OnClose(false)): a connect that takes
// longer than connect_timeout, no byte for idle_timeout seconds, or fewer
// than low_speed_limit bytes per second for low_speed_time seconds. A file
// announcement larger than max_download_size or than the free space of the
// download folder is refused the same way before a byte is handed over.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/async_socket.h"
#include "platform/event_loop.h"
#include "platform/status.h"
#include "update/module_settings.h"
#include "update/network_event.h"
#include "update/receive_pacer.h"
#include "wire/protocol.h"

namespace update {

class CUpdateNetwork : private platform::MessageTarget {
 public:
  using WindowHandle = platform::WindowHandle;

  static constexpr std::size_t kPacketBufSize = wire::kMaxPacketSize;
  static constexpr std::size_t kHostBufSize = 256;
  static constexpr unsigned kNotifyEvents =
      platform::FD_READ | platform::FD_WRITE | platform::FD_CONNECT | platform::FD_CLOSE;

  // A last OnClose(false) to the owner, then the socket is closed and the
  // process-wide start-up released.
  ~CUpdateNetwork() override;
  CUpdateNetwork(const CUpdateNetwork&) = delete;
  CUpdateNetwork& operator=(const CUpdateNetwork&) = delete;

  // The process-wide socket start-up. Only one holder at a time: a second
  // start-up fails until SocketCleanup.
  static bool SocketStartup(bool blocking, bool overlapped);
  static bool SocketCleanup();
  // Creates a non-blocking socket into *created_socket, binds it to `hWnd`
  // (notifications `message` for `events`, unless hWnd is kNoWindow) and
  // connects it to `dotted_host` (a dotted address, else looked up), the
  // attempts at its addresses sharing `timeout`. The result of connect (0
  // or -1), or -1 when a step before it failed; the Windows code of the
  // failure in *error_code.
  static int SocketConnect(const char* dotted_host, std::uint16_t usPort,
                           std::unique_ptr<platform::AsyncSocket>* created_socket,
                           WindowHandle hWnd, std::uint32_t message, unsigned events,
                           std::chrono::seconds timeout, int* error_code);

  // Starts a connection to a host name or dotted IPv4 address. True when it
  // is established or under way (FD_CONNECT follows); false when the host
  // is missing, longer than 255 bytes in the code page (shown), not found,
  // or connect failed at once.
  bool Connect(const char16_t* pIP, std::uint16_t usPort);

  // The window's hook for WM_SOCKET_NOTIFY: false for another window,
  // message or socket; true when handled. The last two are unused.
  bool OnSocketNotify(WindowHandle hWnd, std::uint32_t message, std::uintptr_t wparam,
                      std::intptr_t lparam, std::intptr_t* result, int reserved);

  // shutdown and close; the exchange's notifications stop.
  void CloseSocket();

  // The limits of the next exchange (until then, the defaults).
  void SetLimits(const NetworkLimits& limits) { m_limits = limits; }

  // The folder announced files are written to, for the free-space check
  // (native path; it may not exist yet). Empty: no free-space check.
  void SetDownloadFolder(std::string folder) { m_download_folder = std::move(folder); }
  // How the free space of a folder is measured (the file system's, of the
  // nearest folder that exists); tests replace it.
  using FreeSpaceProbe = std::function<platform::Result<std::uint64_t>(const std::string& folder)>;
  void SetFreeSpaceProbe(FreeSpaceProbe probe) { m_free_space = std::move(probe); }

  // How the last exchange failed, and why as the client words it
  // ("connection refused", "host tumbly.example not found", "The update
  // server closed the connection after ..."), for the window's message;
  // kNone and empty while none has.
  ExchangeFailure LastFailure() const { return m_failure; }
  const std::u16string& FailureReason() const { return m_failure_reason; }

  // The socket handle notifications carry, 0 when there is none.
  std::uintptr_t GetSocket() const;
  bool IsFileMode() const { return m_bFileMode; }

 protected:
  CUpdateNetwork(bool* pbOk, bool bStartup);

  bool InitBase(WindowHandle hWnd, CUpdateNetworkEvent* pEvent);
  // One send of the whole packet.
  bool Send(std::span<const std::uint8_t> packet);
  void ProcessRecv();
  // Enters file mode for `size` bytes after the size checks; false when
  // the announcement was refused (the exchange has then ended).
  bool StartFile(const char16_t* tpName, std::uint64_t size);

  // What the variants decide.
  virtual std::size_t RecvSize() const = 0;
  virtual void Dispatch(std::uint16_t cmd, std::span<const std::uint8_t> payload) = 0;
  // Called after each piece went to OnFileData, before the count moves on.
  virtual void OnFilePiece() {}
  // Called after OnFileEnd, with file mode cleared.
  virtual void OnFileComplete() = 0;
  virtual void OnConnectPending() {}
  // A pending connect that failed (FD_CONNECT with an error).
  virtual void ConnectFailed(int error) = 0;
  // Whether a close by the server now is the exchange's ordinary end
  // without success (nothing cut off, nothing to tell beyond OnClose).
  virtual bool ExpectsClose() const { return false; }
  virtual void ResetForConnect() {}
  // The connection is up; true when the variant takes it from here (it
  // calls OnConnect itself later), false to tell the owner at once.
  virtual bool InterceptConnect() { return false; }
  // The connection was lost (0 or the socket's error); true when the
  // variant has dealt with it (a new connection under way), so that
  // nothing is reported.
  virtual bool RetryLostConnection(int /*error*/) { return false; }
  // A new connection to the host and port of the last Connect.
  bool Reconnect();
  const NetworkLimits& Limits() const { return m_limits; }
  // While the bytes come from elsewhere the connection is expected to be
  // silent; the watchdog starts afresh when resumed.
  void PauseWatchdog(bool paused);

  // Ends the exchange as a failure: closes, keeps `failure` and `reason`
  // for the window's message, logs the reason, OnClose(false). Nothing
  // more of the stream is read.
  void AbortExchange(const std::u16string& reason,
                     ExchangeFailure failure = ExchangeFailure::kLost);
  // The reason of a connect that failed with `error`.
  static std::u16string ConnectFailureReason(int error);
  // The same for a lost connection, unless the owner takes it to try
  // again (OnConnectionLost): then nothing is shown.
  void AbortLost(const std::u16string& reason, ExchangeFailure failure = ExchangeFailure::kLost);

  WindowHandle m_hWnd = platform::kNoWindow;
  CUpdateNetworkEvent* m_pEvent = nullptr;
  std::unique_ptr<platform::AsyncSocket> m_Socket;
  bool m_bWSAStarted = false;
  ExchangeFailure m_failure = ExchangeFailure::kNone;
  std::u16string m_failure_reason;

  std::vector<std::uint8_t> m_RecvBuf;
  int m_nRecvLen = 0;
  std::array<std::uint8_t, kPacketBufSize> m_PacketBuf{};
  int m_nPacketLen = 0;
  bool m_bFileMode = false;
  // 64-bit: a range may be over 4 GiB.
  std::uint64_t m_nFileRecv = 0;
  std::uint64_t m_nFileSize = 0;

 private:
  void OnMessage(const platform::Message& message) override;
  void HandleNotify(unsigned event, int error);
  void HandleRead();
  // Each consumes the front of the received bytes and returns how many.
  std::size_t TakePacketBytes(std::span<const std::uint8_t> bytes);
  std::size_t TakeFileData(std::span<const std::uint8_t> bytes);
  wire::USHeader PacketHeader() const;
  void RepostDeferred();
  void StartWatchdog();
  void StopWatchdog();
  void CheckWatchdog();
  bool CheckLowSpeed(std::chrono::steady_clock::time_point now);
  void StartPacing();

  using Clock = std::chrono::steady_clock;
  WindowHandle m_timer_target = platform::kNoWindow;
  // "The update server closed the connection after 5,000 of 100,000
  // bytes of main": what a lost connection cut off.
  std::u16string DescribeLostConnection(int error) const;
  std::u16string DescribeCutOff() const;
  void LoseConnection(int error);

  std::u16string m_host;
  std::u16string m_file_name;  // of the file being received
  std::uint16_t m_port = 0;
  std::string m_download_folder;
  FreeSpaceProbe m_free_space;
  NetworkLimits m_limits;
  bool m_connecting = false;
  bool m_in_notify = false;
  bool m_watchdog_paused = false;
  std::vector<std::intptr_t> m_deferred;  // notifications that came while busy
  Clock::time_point m_connect_start;
  Clock::time_point m_last_data;
  Clock::time_point m_speed_window_start;
  std::uint64_t m_speed_window_bytes = 0;
  bool m_slow = false;
  Clock::time_point m_slow_since;
  ReceivePacer m_pacer;
};

}  // namespace update
