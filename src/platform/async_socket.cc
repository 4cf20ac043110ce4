#include "platform/async_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <string>
#include <utility>

namespace platform {

namespace {

struct Pair {
  int errno_value;
  int wsa;
};
constexpr Pair kErrnoTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    // A non-blocking connect under way is WSAEWOULDBLOCK on Windows.
    {EINPROGRESS, WSAEWOULDBLOCK},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EMSGSIZE, WSAEMSGSIZE},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

}  // namespace

int WsaErrorFromErrno(int errno_value) {
  if (errno_value == EWOULDBLOCK) return WSAEWOULDBLOCK;
  for (const Pair& pair : kErrnoTable) {
    if (pair.errno_value == errno_value) return pair.wsa;
  }
  return errno_value;
}

std::string SocketErrorText(int wsa_error) {
  int errno_value = wsa_error;
  if (wsa_error == WSAEWOULDBLOCK) errno_value = EWOULDBLOCK;
  if (wsa_error == WSAECONNRESET) errno_value = ECONNRESET;  // not EPIPE, its twin
  for (const Pair& pair : kErrnoTable) {
    if (pair.wsa == wsa_error && errno_value == wsa_error) errno_value = pair.errno_value;
  }
  if (errno_value >= WSAEINTR) return "error " + std::to_string(wsa_error);
  std::string text = g_strerror(errno_value);
  // Part of a sentence: "(connection refused)".
  if (!text.empty()) text[0] = static_cast<char>(g_ascii_tolower(text[0]));
  return text;
}

// Blocks in getaddrinfo. A failed lookup gives an empty list, and the resolver's order is kept
// with repeats dropped: A, B, A becomes A, B.
std::vector<in_addr> ResolveIPv4(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<in_addr> out;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen != sizeof(sockaddr_in)) continue;
    in_addr address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    bool seen = false;
    for (const in_addr& o : out) seen = seen || o.s_addr == address.s_addr;
    if (!seen) out.push_back(address);
  }
  ::freeaddrinfo(found);
  return out;
}

namespace {

// Failures after which another address of the host may still answer.
bool TryNextAfter(int errno_value) {
  return errno_value == ECONNREFUSED || errno_value == ETIMEDOUT || errno_value == EHOSTUNREACH ||
         errno_value == ENETUNREACH;
}

}  // namespace

// The per-attempt timeout as a loop timer of its own.
class AsyncSocket::AttemptTimer : public MessageTarget {
 public:
  explicit AttemptTimer(AsyncSocket& socket)
      : m_socket(socket), m_hwnd(EventLoop::Get().AddTarget(this)) {}
  ~AttemptTimer() override { EventLoop::Get().RemoveTarget(m_hwnd); }
  void Arm(std::chrono::milliseconds after) {
    EventLoop::Get().SetTimer(m_hwnd, 1, static_cast<std::uint32_t>(after.count()));
  }
  void Disarm() { EventLoop::Get().KillTimer(m_hwnd, 1); }
  void OnMessage(const Message& message) override {
    if (message.message != WM_TIMER) return;
    // Disarmed before the call, because the next attempt may arm this same timer again; disarming
    // afterwards would cancel that new timeout.
    Disarm();
    m_socket.OnAttemptTimeout();
  }

 private:
  AsyncSocket& m_socket;
  WindowHandle m_hwnd;
};

std::unique_ptr<AsyncSocket> AsyncSocket::Create(int* error) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) {
    if (error != nullptr) *error = WsaErrorFromErrno(errno);
    return nullptr;
  }
  if (error != nullptr) *error = 0;
  return std::unique_ptr<AsyncSocket>(new AsyncSocket(std::move(fd)));
}

// Takes ownership of a descriptor that is already connected, so no FD_CONNECT is posted for it.
std::unique_ptr<AsyncSocket> AsyncSocket::Adopt(UniqueFd fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  std::unique_ptr<AsyncSocket> socket(new AsyncSocket(std::move(fd)));
  socket->m_connected = true;
  return socket;
}

AsyncSocket::AsyncSocket(UniqueFd fd) : m_fd(std::move(fd)) {}

AsyncSocket::~AsyncSocket() {
  // The watch's callback holds this object's pointer, so it goes first; the descriptor is closed
  // after this body, when the members are destroyed.
  if (m_watch != EventLoop::kNoWatch) EventLoop::Get().UnwatchFd(m_watch);
}

void AsyncSocket::Fail(int errno_value) { m_last_error = WsaErrorFromErrno(errno_value); }

bool AsyncSocket::Select(WindowHandle hwnd, std::uint32_t message, unsigned events) {
  if (!EventLoop::Get().IsTarget(hwnd)) {
    m_last_error = WSAEINVAL;
    return false;
  }
  m_hwnd = hwnd;
  m_message = message;
  m_events = events;
  if (m_watch == EventLoop::kNoWatch) {
    // Starts with no conditions; UpdateWatch below sets those the current state calls for. A later
    // Select keeps the watch and replaces only window, message and events.
    m_watch = EventLoop::Get().WatchFd(m_fd.get(), 0,
                                       [this](int, unsigned conditions) { OnReady(conditions); });
  }
  UpdateWatch();
  return true;
}

int AsyncSocket::Connect(const sockaddr_in& address) {
  // A timeout of 0 means that no attempt timer is armed.
  return Connect(std::span<const sockaddr_in>(&address, 1), std::chrono::milliseconds(0));
}

// Returns 0 when connected at once. A result of -1 with WSAEWOULDBLOCK means the attempt is under
// way and its outcome comes as FD_CONNECT; with another error it has failed and no message
// follows.
int AsyncSocket::Connect(std::span<const sockaddr_in> addresses,
                         std::chrono::milliseconds attempt_timeout) {
  m_addresses.assign(addresses.begin(), addresses.end());
  m_attempt = 0;
  m_attempt_timeout = attempt_timeout;
  if (m_addresses.empty()) {
    m_last_error = WSAEINVAL;
    return -1;
  }
  return StartAttempt();
}

int AsyncSocket::StartAttempt() {
  for (;;) {
    const sockaddr_in& address = m_addresses[m_attempt];
    int rc = ::connect(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc == 0) {
      // Windows reports even an immediate connect through FD_CONNECT, and the
      // owners send their first request only then.
      m_connected = true;
      Notify(FD_CONNECT, 0);
      Notify(FD_WRITE, 0);
      UpdateWatch();
      return 0;
    }
    const int error = errno;
    Fail(error);
    if (error == EINPROGRESS) {
      m_connecting = true;
      // The last address gets no timer, since there is nothing to move on to. With three addresses
      // and 5000 ms, attempts 0 and 1 are timed and attempt 2 runs until the system ends it.
      const bool more = m_attempt + 1 < m_addresses.size();
      if (more && m_attempt_timeout.count() > 0) {
        if (!m_timer) m_timer = std::make_unique<AttemptTimer>(*this);
        m_timer->Arm(m_attempt_timeout);
      }
      UpdateWatch();
      return -1;
    }
    if (!TryNextAfter(error) || !NextAddress()) return -1;
  }
}

// Readies the descriptor for the next address; false when none is left
// or the descriptor cannot be readied.
bool AsyncSocket::NextAddress() {
  if (m_attempt + 1 >= m_addresses.size()) return false;
  ++m_attempt;
  // A socket whose connect failed can connect again once dissolved; one
  // that cannot be dissolved ends the attempts with the last one's error.
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  return ::connect(m_fd.get(), &none, sizeof none) == 0;
}

void AsyncSocket::OnAttemptTimeout() {
  // A timer message handled after the connect has finished is ignored here.
  if (!m_connecting || !NextAddress()) return;
  // StartAttempt returns -1 both for an attempt under way and for a failure. Clearing the flag
  // first lets it tell them apart: only an attempt under way sets it again.
  m_connecting = false;
  if (StartAttempt() == -1 && !m_connecting) {
    // Failed at once on the last address.
    Notify(FD_CONNECT, m_last_error);
  }
  UpdateWatch();
}

long AsyncSocket::Recv(void* buffer, std::size_t size) {
  ssize_t n = ::recv(m_fd.get(), buffer, size, 0);
  if (n < 0) Fail(errno);
  // Receiving re-arms FD_READ even when it fails or takes only part of the data: after 4 of 10
  // waiting bytes are read, the rest can be announced again.
  if (!m_read_armed) {
    m_read_armed = true;
    UpdateWatch();
  }
  return static_cast<long>(n);
}

long AsyncSocket::Send(const void* buffer, std::size_t size) {
  ssize_t n = ::send(m_fd.get(), buffer, size, MSG_NOSIGNAL);
  if (n < 0) {
    Fail(errno);
    // Only a full buffer arms FD_WRITE. After a short count the owner must send on until
    // WSAEWOULDBLOCK, or no FD_WRITE follows.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && (m_events & FD_WRITE) != 0) {
      m_write_armed = true;
      UpdateWatch();
    }
  }
  return static_cast<long>(n);
}

void AsyncSocket::Shutdown() {
  ::shutdown(m_fd.get(), SHUT_RDWR);
  m_closed = true;
  UpdateWatch();
}

void AsyncSocket::UpdateWatch() {
  if (m_watch == EventLoop::kNoWatch) return;
  unsigned conditions = 0;
  // The end of a connect shows as writability, so this is watched whatever events the owner
  // selected.
  if (m_connecting) {
    conditions = kIoWrite;
  } else if (m_connected && !m_closed) {
    if (m_read_armed && (m_events & (FD_READ | FD_CLOSE)) != 0) conditions |= kIoRead;
    if (m_write_armed) conditions |= kIoWrite;
  }
  EventLoop::Get().UpdateWatch(m_watch, conditions);
}

void AsyncSocket::OnReady(unsigned conditions) {
  if (m_connecting) {
    CompleteConnect();
  } else if (m_connected && !m_closed) {
    bool hung_up = (conditions & (kIoHangUp | kIoError)) != 0;
    // On a hang-up with reading unarmed, CheckReadable does not run, so FD_WRITE is what wakes the
    // owner.
    if (m_write_armed && ((conditions & kIoWrite) != 0 || (hung_up && !m_read_armed))) {
      m_write_armed = false;
      Notify(FD_WRITE, 0);
    }
    if (m_read_armed && (conditions & (kIoRead | kIoHangUp | kIoError)) != 0) CheckReadable();
  }
  UpdateWatch();
}

void AsyncSocket::CompleteConnect() {
  m_connecting = false;
  if (m_timer) m_timer->Disarm();
  int error = 0;
  socklen_t length = sizeof error;
  // Writability says only that the connect ended; SO_ERROR tells how. ECONNREFUSED from the first
  // of two addresses, for example, starts the second without a message to the owner.
  if (::getsockopt(m_fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0 && TryNextAfter(error) && NextAddress()) {
    if (StartAttempt() == -1 && !m_connecting) Notify(FD_CONNECT, m_last_error);
    return;
  }
  if (error != 0) {
    m_last_error = WsaErrorFromErrno(error);
    Notify(FD_CONNECT, m_last_error);
    return;
  }
  m_connected = true;
  Notify(FD_CONNECT, 0);
  Notify(FD_WRITE, 0);
}

// Looks without consuming: data is FD_READ (then nothing more until the
// owner receives), the end of the stream is FD_CLOSE (once).
void AsyncSocket::CheckReadable() {
  char byte = 0;
  ssize_t n = ::recv(m_fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    m_read_armed = false;
    Notify(FD_READ, 0);
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // An orderly end reads 0 bytes and gives error 0; a reset gives WSAECONNRESET.
  int error = n < 0 ? WsaErrorFromErrno(errno) : 0;
  m_closed = true;
  Notify(FD_CLOSE, error);
}

void AsyncSocket::Notify(unsigned event, int error) {
  if ((m_events & event) == 0 || m_hwnd == kNoWindow) return;
  // The message carries the descriptor as its first parameter and the event packed with its error
  // as the second.
  EventLoop::Get().Post(m_hwnd, m_message, static_cast<std::uintptr_t>(m_fd.get()),
                        MakeSelectLParam(event, error));
}

}  // namespace platform
