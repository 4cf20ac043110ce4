/*
 * Runs one event-driven TCP exchange. Socket notifications enter through OnSocketNotify, and
 * HandleRead fills m_RecvBuf, which ProcessRecv splits into packets or raw file bytes according to
 * m_bFileMode. Timer messages arrive at a separate event-loop target and drive the timeouts, the
 * low-speed rule and the reads held back by the rate cap. InitBase has to precede Connect, because
 * the window and event sink it stores are what notifications and failure reports go to. Callbacks
 * may close the socket in the middle of a receive, so state is settled before they run and
 * m_Socket is tested again afterwards.
 */
#include "update/update_network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "diag/report_error.h"
#include "platform/file_system.h"
#include "platform/wide_string.h"
#include "update/download_name.h"

namespace update {
namespace {

using platform::EventLoop;

// The process-wide start-up state.
bool g_bWSAStarted = false;

// Both timers share m_timer_target and OnMessage tells them apart by this id alone, so the two
// values must differ.
constexpr std::uintptr_t kWatchdogTimer = 1;
// Limits are only tested on a tick, so a timeout can be noticed about a tenth of a second late.
constexpr std::uint32_t kWatchdogPeriodMs = 100;
// Resumes receiving once the speed cap allows it.
constexpr std::uintptr_t kPaceTimer = 2;

// 100000 as "100,000".
std::u16string Grouped(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // 1234567 gets one at i = 1 (6 left) and i = 4 (3 left). The test i > 0 keeps 100000 from
    // starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return platform::Utf8ToUtf16(out);
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

CUpdateNetwork::CUpdateNetwork(bool* pbOk, bool bStartup)
    : m_free_space([](const std::string& folder) {
        return platform::FreeSpace(platform::NearestExistingFolder(folder));
      }) {
  // Timers need a target of their own, since m_hWnd is not known until InitBase. The loop is given
  // a pointer to this object, so the destructor must take the target out again.
  m_timer_target = EventLoop::Get().AddTarget(this);
  bool ok = true;
  if (bStartup) {
    if (SocketStartup(false, false)) {
      m_bWSAStarted = true;
    } else {
      // There is no OS start-up on this platform; the only failure is a
      // start-up that another client still holds, which sets no error code.
      ReportError(ekFunctionFailed, esShow, eqContinue, u"WSAStartup() FAILED ErrCode[%d]", 0);
      ok = false;
    }
  }
  // A failed start-up still leaves a constructed object. Its m_bWSAStarted stays false, so its
  // destructor does not release the start-up another client holds.
  if (pbOk != nullptr) *pbOk = ok;
}

CUpdateNetwork::~CUpdateNetwork() {
  // The event sink must outlive this client, as it is called here one last time. The derived part
  // is already destroyed at this point, so the variant's virtual hooks must not be called from
  // this body.
  if (m_pEvent != nullptr) m_pEvent->OnClose(false);
  CloseSocket();
  if (m_bWSAStarted) SocketCleanup();
  // Comes after CloseSocket, which still needs the target to kill its timers.
  EventLoop::Get().RemoveTarget(m_timer_target);
}

// Every socket here is non-blocking and event-driven, so neither option
// changes anything.
bool CUpdateNetwork::SocketStartup(bool /*blocking*/, bool /*overlapped*/) {
  if (g_bWSAStarted) return false;
  g_bWSAStarted = true;
  return true;
}

// Clears the flag whoever set it, so a caller must know that it is the holder; the destructor
// checks m_bWSAStarted for that.
bool CUpdateNetwork::SocketCleanup() {
  if (!g_bWSAStarted) return false;
  g_bWSAStarted = false;
  return true;
}

// A result of -1 with WSAEWOULDBLOCK in *error_code means the connect is under way, not failed.
// Once connect has been tried, *created_socket is filled even for -1, so the caller has a socket
// to keep or close; on the earlier failures it is left untouched.
int CUpdateNetwork::SocketConnect(const char* dotted_host, std::uint16_t usPort,
                                  std::unique_ptr<platform::AsyncSocket>* created_socket,
                                  WindowHandle hWnd, std::uint32_t message, unsigned events,
                                  std::chrono::seconds timeout, int* error_code) {
  int error = 0;
  auto socket = platform::AsyncSocket::Create(&error);
  if (!socket) {
    *error_code = error;
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(usPort);
  // A name with several addresses: each is tried in turn, the first first.
  std::vector<sockaddr_in> addresses;
  if (::inet_pton(AF_INET, dotted_host, &address.sin_addr) == 1) {
    addresses.push_back(address);
  } else {
    for (const in_addr& found : platform::ResolveIPv4(dotted_host)) {
      address.sin_addr = found;
      addresses.push_back(address);
    }
    // WSAENOTSOCK stands for "no address found" here, and Connect turns it back into the "not
    // found" wording.
    if (addresses.empty()) {
      *error_code = platform::WSAENOTSOCK;
      return -1;
    }
  }
  linger off{0, 0};
  ::setsockopt(socket->fd(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
  // The window is bound before connecting, so that the outcome of a pending connect has somewhere
  // to go.
  if (hWnd != platform::kNoWindow && !socket->Select(hWnd, message, events)) {
    *error_code = socket->last_error();
    socket->Shutdown();
    return -1;
  }
  // The attempts share the connect timeout, so the whole stays within it.
  auto attempt = std::chrono::milliseconds(timeout.count() * 1000 /
                                           static_cast<std::int64_t>(addresses.size()));
  // With a timeout of 30 seconds and three addresses, each attempt gets 30000 / 3 = 10000 ms. The
  // list cannot be empty here, so the divisor is at least 1. The error is read before the socket
  // is moved away.
  int result = socket->Connect(addresses, attempt);
  *error_code = result == 0 ? 0 : socket->last_error();
  *created_socket = std::move(socket);
  return result;
}

bool CUpdateNetwork::InitBase(WindowHandle hWnd, CUpdateNetworkEvent* pEvent) {
  if (!EventLoop::Get().IsTarget(hWnd) || pEvent == nullptr) {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"hWnd[%x] pEvent[%x]", hWnd,
                static_cast<const void*>(pEvent));
    return false;
  }
  m_hWnd = hWnd;
  m_pEvent = pEvent;
  return true;
}

// The parser state goes first, so that half a packet or an unfinished file of an earlier
// connection cannot run into the new stream. A false return comes without OnClose: the caller has
// to act on the result itself.
bool CUpdateNetwork::Connect(const char16_t* pIP, std::uint16_t usPort) {
  m_nRecvLen = 0;
  m_nPacketLen = 0;
  m_bFileMode = false;
  ResetForConnect();
  m_failure = ExchangeFailure::kNone;
  m_failure_reason.clear();
  if (pIP == nullptr || *pIP == 0) {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"pIP[%s] usPort[%d]",
                pIP != nullptr ? pIP : u"", usPort);
    return false;
  }
  std::string host = platform::Utf16ToAnsi(pIP);
  if (host.size() >= kHostBufSize) {
    // Cut, it would name another host.
    ReportError(ekInvalidArguments, esShow, eqContinue, u"Host name too long [%d/%d]", host.size(),
                kHostBufSize - 1);
    return false;
  }
  // The name itself goes on, so that every address it has can be tried.
  if (IsAsciiLetter(host[0]) && platform::ResolveIPv4(host.c_str()).empty()) {
    // A name that starts with a digit, such as "1host", skips this early lookup. It fails in
    // SocketConnect instead and gets the same wording below.
    m_failure = ExchangeFailure::kConnect;
    m_failure_reason = u"host " + std::u16string(pIP) + u" not found";
    return false;
  }
  // Also kills the timers and drops deferred notifications, which belong to the old socket and
  // must not reach the new one.
  CloseSocket();
  m_host = pIP;
  m_port = usPort;
  int error = 0;
  int result = SocketConnect(host.c_str(), usPort, &m_Socket, m_hWnd, platform::WM_SOCKET_NOTIFY,
                             kNotifyEvents, std::chrono::seconds(m_limits.connect_timeout), &error);
  if (result == 0) {
    StartWatchdog();
    return true;
  }
  if (error == platform::WSAEWOULDBLOCK) {
    // Makes CheckWatchdog apply connect_timeout instead of the idle rule until FD_CONNECT arrives.
    // It has to be set after CloseSocket, which clears it.
    m_connecting = true;
    StartWatchdog();
    OnConnectPending();
    return true;
  }
  // The window tells the player, with the reason; the code is for the log.
  std::u16string reason = error == platform::WSAENOTSOCK
                              ? u"host " + std::u16string(pIP) + u" not found"
                              : ConnectFailureReason(error);
  ReportError(ekFunctionFailed, esSilent, eqContinue, u"connect() pIP[%s] usPort[%d] error[%d]",
              pIP, usPort, error);
  m_failure = ExchangeFailure::kConnect;
  m_failure_reason = reason;
  CloseSocket();
  return false;
}

bool CUpdateNetwork::Reconnect() {
  // A copy, so that the pointer given to Connect does not point into m_host, which Connect
  // assigns.
  const std::u16string host = m_host;
  return Connect(host.c_str(), m_port);
}

std::uintptr_t CUpdateNetwork::GetSocket() const {
  return m_Socket ? static_cast<std::uintptr_t>(m_Socket->fd()) : 0;
}

bool CUpdateNetwork::OnSocketNotify(WindowHandle hWnd, std::uint32_t message, std::uintptr_t wparam,
                                    std::intptr_t lparam, std::intptr_t*, int) {
  if (hWnd != m_hWnd || message != platform::WM_SOCKET_NOTIFY || !m_Socket ||
      wparam != GetSocket() || m_pEvent == nullptr) {
    return false;
  }
  if (m_in_notify) {
    // A message box opened while this client is at work runs a nested
    // loop; handling the socket there would overwrite the receive buffer
    // in use. The notification is delivered again once the work is done.
    m_deferred.push_back(lparam);
    return true;
  }
  auto start = Clock::now();
  // The flag also holds off CheckWatchdog, so a nested loop inside a callback cannot time out the
  // exchange under it. Members are written after HandleNotify returns, so no callback may destroy
  // this client.
  m_in_notify = true;
  HandleNotify(platform::SelectEvent(lparam), platform::SelectError(lparam));
  m_in_notify = false;
  auto now = Clock::now();
  // Taken after the work, so time spent in callbacks does not count as idle. Any handled
  // notification restarts the idle time, not just one that brought bytes.
  m_last_data = now;
  if (now - start > std::chrono::seconds(1)) {
    // Time spent in a message box does not count against the server.
    m_speed_window_start = now;
    m_speed_window_bytes = 0;
    m_slow = false;
  }
  RepostDeferred();
  return true;
}

void CUpdateNetwork::RepostDeferred() {
  if (!m_Socket) {
    m_deferred.clear();
    return;
  }
  std::vector<std::intptr_t> deferred;
  // CloseSocket clears m_deferred, so what is left belongs to the present socket and may carry its
  // handle. The order of arrival is kept.
  deferred.swap(m_deferred);
  for (std::intptr_t lparam : deferred) {
    EventLoop::Get().Post(m_hWnd, platform::WM_SOCKET_NOTIFY, GetSocket(), lparam);
  }
}

void CUpdateNetwork::HandleNotify(unsigned event, int error) {
  switch (event) {
    case platform::FD_READ:
      HandleRead();
      break;
    case platform::FD_CONNECT:
      m_connecting = false;
      if (error == 0) {
        if (!InterceptConnect()) m_pEvent->OnConnect();
      } else {
        // Stopped first, so that an attempt that has already failed cannot time out as well.
        StopWatchdog();
        ConnectFailed(error);
      }
      break;
    case platform::FD_CLOSE:
      LoseConnection(error);
      break;
    default:
      break;
  }
}

void CUpdateNetwork::HandleRead() {
  // The variant has to size m_RecvBuf before data arrives, as nothing here does; taking the
  // smaller value keeps the read inside the buffer.
  std::size_t size = std::min(RecvSize(), m_RecvBuf.size());
  if (m_pacer.limited()) {
    // Not reading leaves the data to the kernel, whose receive window then
    // holds the sender back; the timer's notification reads again.
    auto now = Clock::now();
    std::size_t allowed = m_pacer.Allow(size, now);
    if (allowed == 0) {
      auto wait = m_pacer.WaitTime(size, now);
      EventLoop::Get().SetTimer(m_timer_target, kPaceTimer,
                                static_cast<std::uint32_t>(wait.count()));
      return;
    }
    size = allowed;
  }
  long count = m_Socket->Recv(m_RecvBuf.data(), size);
  m_nRecvLen = static_cast<int>(count);
  if (count > 0) {
    // The pacer is charged for what arrived, not for what was allowed: 1,000 bytes when 4,096 were
    // allowed costs 1,000. Both counts come before ProcessRecv, whose callbacks may start a new
    // connection with a fresh speed window.
    m_pacer.Consume(static_cast<std::size_t>(count));
    m_speed_window_bytes += static_cast<std::uint64_t>(count);
    ProcessRecv();
    return;
  }
  // A count of 0 is the server's orderly close and is passed on as error 0, which LoseConnection
  // tells apart from a socket failure.
  int error = count < 0 ? m_Socket->last_error() : 0;
  m_nRecvLen = 0;
  if (error == platform::WSAEWOULDBLOCK) {
    ReportError(ekFunctionFailed, esSilent, eqContinue, u"WSARecv() error[WSAWOULDBLOCK]");
    return;
  }
  LoseConnection(error);
}

void CUpdateNetwork::LoseConnection(int error) {
  if (RetryLostConnection(error)) return;
  // Only an orderly close can be the ordinary end. A socket error is reported even while
  // ExpectsClose is true.
  if (error == 0 && ExpectsClose()) {
    CloseSocket();
    m_pEvent->OnClose(false);
    return;
  }
  AbortLost(DescribeLostConnection(error));
}

std::u16string CUpdateNetwork::DescribeLostConnection(int error) const {
  std::u16string text =
      error == 0 ? std::u16string(u"The update server closed the connection")
                 : platform::FormatWide(u"The connection to the update server failed (%s)",
                                        platform::Utf8ToUtf16(platform::SocketErrorText(error)));
  return text + DescribeCutOff();
}

// Reads the file and packet counters, so the text must be built before AbortLost or AbortExchange
// clears them. Callers pass it as an argument, which is evaluated first.
std::u16string CUpdateNetwork::DescribeCutOff() const {
  if (m_bFileMode) {
    return platform::FormatWide(u" after %s of %s bytes of %s", Grouped(m_nFileRecv),
                                Grouped(m_nFileSize), PrintableName(m_file_name));
  }
  if (m_nPacketLen > 0) {
    return platform::FormatWide(u" in the middle of an answer, after %d bytes of it", m_nPacketLen);
  }
  return u" before the exchange was complete";
}

bool CUpdateNetwork::Send(std::span<const std::uint8_t> packet) {
  if (!m_Socket) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"WSASend() error[%d]",
                platform::WSAENOTSOCK);
    return false;
  }
  long sent = m_Socket->Send(packet.data(), packet.size());
  if (sent >= 0) {
    // The rest of a short send is not sent later: 10 of 24 bytes gives false. The socket stays
    // open, so ending the exchange is up to the caller.
    if (static_cast<std::size_t>(sent) != packet.size()) {
      ReportError(ekFunctionFailed, esShow, eqContinue, u"WSASend() sent size unmatch[%d, %d]",
                  sent, packet.size());
      return false;
    }
    return true;
  }
  if (m_Socket->last_error() == platform::WSAEWOULDBLOCK) return true;
  ReportError(ekFunctionFailed, esShow, eqContinue, u"WSASend() error[%d]", m_Socket->last_error());
  return false;
}

// Can be called repeatedly and without a socket; the timers and flags are cleared either way. It
// does not call OnClose, which is left to the caller.
void CUpdateNetwork::CloseSocket() {
  StopWatchdog();
  m_connecting = false;
  m_deferred.clear();
  if (!m_Socket) return;
  m_Socket->Shutdown();
  m_Socket.reset();
}

// The receive is consumed piece by piece: a packet takes only the bytes it
// still lacks, so however TCP cut the stream, packets and file bytes come
// out as the server sent them. Bytes behind a finished exchange are not
// read: the loop stops as soon as the socket is closed.
void CUpdateNetwork::ProcessRecv() {
  std::size_t at = 0;
  const auto end = static_cast<std::size_t>(std::max(m_nRecvLen, 0));
  while (at < end && m_Socket) {
    std::span<const std::uint8_t> rest(m_RecvBuf.data() + at, end - at);
    at += m_bFileMode ? TakeFileData(rest) : TakePacketBytes(rest);
  }
  m_nRecvLen = 0;
}

// Gathers the header first, then the data it announces. With DataSize 100 and 30 data bytes
// gathered, 70 are wanted; of 200 received bytes 70 are taken, and the other 130 wait for the next
// call from ProcessRecv.
std::size_t CUpdateNetwork::TakePacketBytes(std::span<const std::uint8_t> bytes) {
  auto gathered = static_cast<std::size_t>(m_nPacketLen);
  std::size_t wanted = wire::kHeaderSize - std::min(gathered, wire::kHeaderSize);
  // The header is complete here, and its DataSize passed the limit check in the call that
  // completed it, so the copy stays within m_PacketBuf.
  if (wanted == 0) wanted = wire::kHeaderSize + PacketHeader().DataSize - gathered;
  std::size_t taken = std::min(wanted, bytes.size());
  std::memcpy(m_PacketBuf.data() + gathered, bytes.data(), taken);
  gathered += taken;
  m_nPacketLen = static_cast<int>(gathered);
  if (gathered < wire::kHeaderSize) return taken;
  const wire::USHeader header = PacketHeader();
  const std::size_t packet = wire::kHeaderSize + header.DataSize;
  if (header.DataSize > wire::kMaxDataSize) {
    // Nothing behind this header can be trusted to start a packet.
    m_nPacketLen = 0;
    AbortExchange(platform::FormatWide(u"packet size over max [%d/%d]", packet,
                                       static_cast<int>(kPacketBufSize)));
    return taken;
  }
  if (gathered < packet) return taken;
  // Cleared before Dispatch, because the handler may close, reconnect or enter file mode. The
  // payload still points into m_PacketBuf and holds only during the call, as the next packet
  // overwrites it.
  m_nPacketLen = 0;
  Dispatch(header.Cmd,
           std::span<const std::uint8_t>(m_PacketBuf.data() + wire::kHeaderSize, header.DataSize));
  return taken;
}

// Meaningful only once kHeaderSize bytes have been gathered.
wire::USHeader CUpdateNetwork::PacketHeader() const {
  return wire::DecodeHeader(
      std::span<const std::uint8_t, wire::kHeaderSize>(m_PacketBuf.data(), wire::kHeaderSize));
}

// Takes no more than the file still lacks: with 98,000 of 100,000 bytes received and 4,096
// arriving, the piece is 2,000 and the remaining 2,096 are parsed as packets.
std::size_t CUpdateNetwork::TakeFileData(std::span<const std::uint8_t> bytes) {
  const auto piece =
      static_cast<std::size_t>(std::min<std::uint64_t>(m_nFileSize - m_nFileRecv, bytes.size()));
  m_pEvent->OnFileData(bytes.data(), static_cast<int>(piece));
  OnFilePiece();
  m_nFileRecv += piece;
  // OnFileData or OnFilePiece may have closed the socket; the file is then not reported as ended,
  // even if its last byte came in.
  if (m_nFileRecv == m_nFileSize && m_Socket) {
    m_pEvent->OnFileEnd();
    m_bFileMode = false;
    OnFileComplete();
  }
  return piece;
}

bool CUpdateNetwork::StartFile(const char16_t* tpName, std::uint64_t size) {
  const std::uint64_t limit = m_limits.max_download_size;
  // A file of exactly the limit is accepted.
  if (size > limit) {
    AbortExchange(platform::FormatWide(
                      u"Download refused: %s announced with %s bytes, above the limit of %s bytes",
                      PrintableName(tpName), std::to_string(size), std::to_string(limit)),
                  ExchangeFailure::kTooLarge);
    return false;
  }
  if (!m_download_folder.empty()) {
    auto free = m_free_space(m_download_folder);
    // When the free space cannot be measured the download goes ahead; only a known shortage
    // refuses it.
    if (free.ok() && size > *free) {
      AbortExchange(
          platform::FormatWide(
              u"Download refused: %s announced with %s bytes, but only %s bytes are free in %s",
              PrintableName(tpName), std::to_string(size), std::to_string(*free),
              m_download_folder),
          ExchangeFailure::kNoSpace);
      return false;
    }
  }
  // Set before OnFileStart, so that an abort from within that call is not undone afterwards. When
  // StartFile runs inside Dispatch, the rest of the same receive already counts as file data, as
  // ProcessRecv looks at the mode on each turn.
  m_bFileMode = true;
  m_nFileRecv = 0;
  m_nFileSize = size;
  m_file_name = tpName;
  // The size in the call is the plain protocol's; a range's owner has it
  // from OnFileRange.
  m_pEvent->OnFileStart(tpName,
                        static_cast<std::uint32_t>(std::min<std::uint64_t>(size, UINT32_MAX)));
  return true;
}

void CUpdateNetwork::AbortLost(const std::u16string& reason, ExchangeFailure failure) {
  // The owner is asked while the socket and file mode still stand. If it takes the loss, m_failure
  // stays as it was and nothing is logged, but OnClose(false) still follows.
  if (!m_pEvent->OnConnectionLost(reason)) return AbortExchange(reason, failure);
  CloseSocket();
  m_bFileMode = false;
  m_nPacketLen = 0;
  m_pEvent->OnClose(false);
}

void CUpdateNetwork::AbortExchange(const std::u16string& reason, ExchangeFailure failure) {
  CloseSocket();
  m_bFileMode = false;
  m_nPacketLen = 0;
  m_failure = failure;
  m_failure_reason = reason;
  ReportError(ekFunctionFailed, esSilent, eqContinue,
              failure == ExchangeFailure::kConnect ? u"Connect FAILED [%s]" : u"%s", reason);
  // Comes last, so that the owner finds the failure and its reason in place and may start a new
  // connection from here.
  m_pEvent->OnClose(false);
}

std::u16string CUpdateNetwork::ConnectFailureReason(int error) {
  return platform::Utf8ToUtf16(platform::SocketErrorText(error));
}

void CUpdateNetwork::StartWatchdog() {
  auto now = Clock::now();
  m_connect_start = now;
  m_last_data = now;
  m_speed_window_start = now;
  m_speed_window_bytes = 0;
  m_slow = false;
  EventLoop::Get().SetTimer(m_timer_target, kWatchdogTimer, kWatchdogPeriodMs);
  StartPacing();
}

void CUpdateNetwork::StopWatchdog() {
  EventLoop::Get().KillTimer(m_timer_target, kWatchdogTimer);
  // A pace timer left running would ask for a read on a connection that has ended.
  EventLoop::Get().KillTimer(m_timer_target, kPaceTimer);
}

// A new connection of the same client keeps the bucket: a download tried
// again stays within the cap over all its tries.
void CUpdateNetwork::StartPacing() {
  if (m_pacer.rate() != m_limits.max_rate) m_pacer = ReceivePacer(m_limits.max_rate);
}

void CUpdateNetwork::OnMessage(const platform::Message& message) {
  if (message.message != platform::WM_TIMER) return;
  if (message.wparam == kWatchdogTimer) CheckWatchdog();
  if (message.wparam == kPaceTimer) {
    // The timer repeats until killed, and each wait is meant to bring one read.
    EventLoop::Get().KillTimer(m_timer_target, kPaceTimer);
    // Through the window like any notification, so it meets the same
    // checks (a socket replaced meanwhile, a notification inside a call).
    if (m_Socket) {
      EventLoop::Get().Post(m_hWnd, platform::WM_SOCKET_NOTIFY, GetSocket(),
                            platform::MakeSelectLParam(platform::FD_READ, 0));
    }
  }
}

void CUpdateNetwork::PauseWatchdog(bool paused) {
  // Neither Connect nor CloseSocket clears this flag, so a pause lasts until it is explicitly
  // lifted.
  m_watchdog_paused = paused;
  m_last_data = Clock::now();
  m_speed_window_start = m_last_data;
  m_speed_window_bytes = 0;
  m_slow = false;
}

void CUpdateNetwork::CheckWatchdog() {
  if (!m_Socket || m_in_notify || m_pEvent == nullptr || m_watchdog_paused) return;
  auto now = Clock::now();
  if (m_connecting) {
    auto limit = std::chrono::seconds(m_limits.connect_timeout);
    if (now - m_connect_start >= limit) {
      AbortLost(platform::FormatWide(u"Connect timed out [%s:%d]", m_host, m_port),
                ExchangeFailure::kConnect);
    }
    // While connecting, the idle and speed rules must not apply, as no data can arrive yet.
    return;
  }
  auto idle = m_limits.idle_timeout;
  if (now - m_last_data >= std::chrono::seconds(idle)) {
    AbortLost(platform::FormatWide(u"No data from the update server for %d seconds", idle) +
              DescribeCutOff());
    // The exchange has ended; going on to the speed rule could report its end to the owner twice.
    return;
  }
  if (CheckLowSpeed(now)) {
    AbortLost(platform::FormatWide(u"Download too slow: below %d bytes/s for %d seconds",
                                   m_limits.low_speed_limit, m_limits.low_speed_time));
  }
}

// Measures the speed over windows of one second; true once every window
// of low_speed_time seconds in a row stayed below the limit.
bool CUpdateNetwork::CheckLowSpeed(Clock::time_point now) {
  auto limit = m_limits.low_speed_limit;
  if (limit <= 0) return false;
  // The cap would trip the rule by itself.
  if (m_pacer.limited() && m_pacer.rate() < static_cast<std::uint64_t>(limit)) return false;
  auto elapsed = now - m_speed_window_start;
  if (elapsed < std::chrono::seconds(1)) return false;
  double seconds = std::chrono::duration<double>(elapsed).count();
  // Ticks make a window slightly longer than a second, so the limit is scaled: at 1,000 bytes/s a
  // window of 1.1 seconds needs 1,100 bytes, and 900 is slow.
  bool slow = static_cast<double>(m_speed_window_bytes) < static_cast<double>(limit) * seconds;
  // The run counts from the start of its first slow window. With low_speed_time 3 and one-second
  // windows, a run starting at 0 s trips at 3 s, while a single fast window makes the count start
  // over.
  if (slow && !m_slow) m_slow_since = m_speed_window_start;
  m_slow = slow;
  m_speed_window_start = now;
  m_speed_window_bytes = 0;
  return slow && now - m_slow_since >= std::chrono::seconds(m_limits.low_speed_time);
}

}  // namespace update
