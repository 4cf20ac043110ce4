/*
 * Plays a list of steps to a single client from a background thread. The constructor already binds
 * and listens, so the port can be handed out before Start. All steps must be added before Start,
 * because the thread walks the list without a lock. The test and the thread then share only the
 * atomic read counter and stop flag, and the received bytes under the mutex.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace update::testing {
namespace {

constexpr auto kDeadline = std::chrono::seconds(10);

// Waits up to `ms` for `fd` to become ready for `events`.
bool WaitFd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

ScriptedServer::ScriptedServer() {
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back. A client may connect before Start; the listen queue holds it until accept.
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // On failure the port stays 0, and the test's connection fails.
  if (m_listen < 0 ||
      ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listen, 1) != 0 ||
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  m_port = ntohs(address.sin_port);
}

ScriptedServer::~ScriptedServer() {
  // The thread uses both sockets, so it is stopped and joined before they are closed. A step
  // blocked in poll sees the flag only once poll returns.
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_conn >= 0) ::close(m_conn);
  ::close(m_listen);
}

void ScriptedServer::Start() {
  m_thread = std::thread([this] { Run(); });
}

Bytes ScriptedServer::Received() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received;
}

bool ScriptedServer::WriteAll(const Bytes& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    if (!WaitFd(m_conn, POLLOUT, 10000)) return false;
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(m_conn, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ScriptedServer::Run() {
  auto until = std::chrono::steady_clock::now() + kDeadline;
  // Short waits let the destructor's stop flag be noticed soon while no client has come.
  while (!m_stop && !WaitFd(m_listen, POLLIN, 20)) {
    if (std::chrono::steady_clock::now() > until) return;
  }
  if (m_stop) return;
  m_conn = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
  if (m_conn < 0) return;
  for (const Step& step : m_steps) {
    if (m_stop) return;
    switch (step.kind) {
      case Step::kExpect: {
        Bytes got(step.count);
        std::size_t done = 0;
        while (done < step.count && !m_stop && WaitFd(m_conn, POLLIN, 10000)) {
          // Asks only for what is still missing, so bytes beyond `count` stay in the socket for
          // the next Expect.
          ssize_t n = ::recv(m_conn, got.data() + done, step.count - done, 0);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        // After a close or timeout only the bytes that really came are recorded, and the script
        // moves on to its next step.
        got.resize(done);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.insert(m_received.end(), got.begin(), got.end());
        break;
      }
      case Step::kSend: {
        // Taken before the write: a fast client could otherwise count its read before the
        // snapshot, and the loop below would wait out its whole deadline.
        int before = m_reads;
        if (!WriteAll(step.bytes)) return;
        auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (m_reads == before && !m_stop && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        break;
      }
      case Step::kSendTogether:
        if (!WriteAll(step.bytes)) return;
        break;
      case Step::kSleep:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.count));
        break;
      case Step::kClose:
        ::close(m_conn);
        // Keeps the destructor from closing a descriptor number that may by then belong to
        // something else.
        m_conn = -1;
        return;
      case Step::kHold:
        while (!m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
    }
  }
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t count) {
  if (from > bytes.size()) return {};
  // Clamps without computing from + count, which could overflow with the default count. From 10
  // bytes, from 8 and count 5 give the last 2.
  std::size_t n = std::min(count, bytes.size() - from);
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + n));
}

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

}  // namespace update::testing
