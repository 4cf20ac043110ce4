// Non-blocking TCP sockets whose readiness arrives as window messages, the
// way WSAAsyncSelect delivers it: a socket bound to a message target and a
// message number posts that message with wparam = the socket and
// lparam = event | (error << 16).
//
//   FD_CONNECT  once, when a pending (or immediate) connect has completed;
//               the high word carries the Windows code of its error, 0 on
//               success.
//   FD_WRITE    after a successful connect, and again once the socket can
//               take data after a send that would have blocked.
//   FD_READ     when data is readable; posted again only after the owner
//               has called Recv, so there is one notification per receive.
//   FD_CLOSE    once, when the peer has closed and every byte has been read
//               (with WSAECONNRESET when the peer reset the connection).
//
// Errors are Windows Sockets codes (WSAEWOULDBLOCK, WSAECONNREFUSED, ...);
// the socket keeps the code of its last failed call, like WSAGetLastError.
// Built on EventLoop::WatchFd; everything runs on the loop's thread. The
// socket is owned: the destructor stops the notifications and closes it.
// A message already queued when the socket goes away is still delivered;
// owners compare wparam with their current socket.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/event_loop.h"
#include "platform/unique_fd.h"

namespace platform {

inline constexpr unsigned FD_READ = 0x01;
inline constexpr unsigned FD_WRITE = 0x02;
inline constexpr unsigned FD_CONNECT = 0x10;
inline constexpr unsigned FD_CLOSE = 0x20;

// The lparam of a notification and its two halves.
inline std::intptr_t MakeSelectLParam(unsigned event, int error) {
  return static_cast<std::intptr_t>((static_cast<std::uint32_t>(error) << 16) | (event & 0xFFFF));
}
inline unsigned SelectEvent(std::intptr_t lparam) {
  return static_cast<unsigned>(static_cast<std::uint32_t>(lparam) & 0xFFFF);
}
inline int SelectError(std::intptr_t lparam) {
  return static_cast<int>((static_cast<std::uint32_t>(lparam) >> 16) & 0xFFFF);
}

// Windows Sockets error codes used by the system.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;

// The Windows code for an errno value. An errno without a counterpart is
// returned as it is (always below 10000, so it is never mistaken for one).
int WsaErrorFromErrno(int errno_value);

// The IPv4 addresses of a host name, in the resolver's order; empty when
// it has none.
std::vector<in_addr> ResolveIPv4(const char* host);

class AsyncSocket {
 public:
  // A non-blocking IPv4 TCP socket, or null with the error in *error.
  static std::unique_ptr<AsyncSocket> Create(int* error);
  // Takes over a stream socket that is already connected (one end of a
  // socketpair, for fakes of the server side); it is made non-blocking.
  // Notifications only after Select.
  static std::unique_ptr<AsyncSocket> Adopt(UniqueFd fd);
  ~AsyncSocket();
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;

  // The descriptor: the socket handle that notifications carry in wparam.
  int fd() const { return m_fd.get(); }
  // The code of the last failed call, 0 before any.
  int last_error() const { return m_last_error; }

  // WSAAsyncSelect: from now on `events` (FD_* bits) are posted to `hwnd`
  // as `message`. False (WSAEINVAL) when hwnd names no target.
  bool Select(WindowHandle hwnd, std::uint32_t message, unsigned events);

  // connect: 0 when connected at once (FD_CONNECT is still posted), else -1
  // with last_error() WSAEWOULDBLOCK while the connection is under way, or
  // the error that ended it.
  int Connect(const sockaddr_in& address);
  // The same over several addresses of one host, in order: an attempt that
  // is refused, finds no route, or has not completed after
  // `attempt_timeout` goes on to the next address on the same descriptor,
  // so one FD_CONNECT reports the first success or the last failure. The
  // last address has no timeout of its own (the owner's applies).
  int Connect(std::span<const sockaddr_in> addresses, std::chrono::milliseconds attempt_timeout);

  // recv: the byte count, 0 when the peer has closed, -1 on failure
  // (WSAEWOULDBLOCK when nothing is there). Re-arms FD_READ.
  long Recv(void* buffer, std::size_t size);
  // send (never raises SIGPIPE): the count sent, or -1. A send that would
  // block arms one FD_WRITE for when the socket can take data again.
  long Send(const void* buffer, std::size_t size);

  // shutdown(SD_BOTH); no notification follows.
  void Shutdown();

 private:
  explicit AsyncSocket(UniqueFd fd);
  void Fail(int errno_value);
  void UpdateWatch();
  void OnReady(unsigned conditions);
  void CompleteConnect();
  void CheckReadable();
  void Notify(unsigned event, int error);
  int StartAttempt();
  bool NextAddress();
  void OnAttemptTimeout();

  class AttemptTimer;

  UniqueFd m_fd;
  int m_last_error = 0;
  WindowHandle m_hwnd = kNoWindow;
  std::uint32_t m_message = 0;
  unsigned m_events = 0;
  EventLoop::WatchId m_watch = EventLoop::kNoWatch;
  bool m_connecting = false;
  bool m_connected = false;
  bool m_read_armed = true;
  bool m_write_armed = false;
  bool m_closed = false;                 // FD_CLOSE has been posted, or the socket is shut down
  std::vector<sockaddr_in> m_addresses;  // of the connect under way
  std::size_t m_attempt = 0;             // index into m_addresses
  std::chrono::milliseconds m_attempt_timeout{0};
  std::unique_ptr<AttemptTimer> m_timer;
};

}  // namespace platform
