/*
 * Accepts loopback connections on one thread and hands each, with its number, to a relay thread
 * that copies bytes both ways until a side closes, a rule cuts it or the object goes. Rules,
 * numbering and resets go through one mutex, while the stop flag, upstream port and byte count are
 * atomics that the relays use without it. Polls time out after 50 ms so that the loops look at the
 * stop flag.
 */
#include "support/cutting_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

namespace support {
namespace {

constexpr int kPollMs = 50;

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would end
    // the whole test process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

CuttingProxy::CuttingProxy(std::uint16_t upstream) : m_upstream(upstream) {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  // On failure the port stays 0 and no acceptor thread starts.
  if (m_listen < 0 ||
      ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listen, 16) != 0 ||
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  m_port = ntohs(address.sin_port);
  m_acceptor = std::thread([this] { Accept(); });
}

CuttingProxy::~CuttingProxy() {
  // The acceptor is joined before the relays because it alone adds to m_relays, and the listening
  // socket is closed once nobody polls it.
  m_stop = true;
  if (m_acceptor.joinable()) m_acceptor.join();
  for (std::thread& relay : m_relays) relay.join();
  if (m_listen >= 0) ::close(m_listen);
}

void CuttingProxy::CutConnection(std::size_t n, std::uint64_t bytes, Cut how) {
  std::lock_guard lock(m_mutex);
  m_rules[n] = Rule{bytes, how};
}

void CuttingProxy::Restart(std::uint16_t upstream) {
  // Relays already connected keep their server and their copy of a rule.
  std::lock_guard lock(m_mutex);
  m_upstream = upstream;
  m_rules.clear();
  m_accepted = 0;
  m_to_client = 0;
}

void CuttingProxy::Accept() {
  while (!m_stop) {
    pollfd waiting{m_listen, POLLIN, 0};
    if (::poll(&waiting, 1, kPollMs) <= 0) continue;
    int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::size_t index = 0;
    {
      std::lock_guard lock(m_mutex);
      index = m_accepted++;
    }
    m_relays.emplace_back([this, client, index] { Relay(client, index); });
  }
}

void CuttingProxy::Relay(int client, std::size_t index) {
  std::optional<Rule> rule;
  {
    std::lock_guard lock(m_mutex);
    if (auto it = m_rules.find(index); it != m_rules.end()) rule = it->second;
  }
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(m_upstream);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  std::uint64_t relayed = 0;  // server to client, this connection
  bool stalled = false;
  std::array<std::uint8_t, 65536> buffer{};
  while (!m_stop) {
    std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
    // Stalled, the server's bytes are no longer read; only the client's
    // close ends the connection.
    if (::poll(fds.data(), stalled ? 1 : 2, kPollMs) <= 0) continue;
    if (fds[0].revents != 0) {
      ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      // Once stalled, the client's bytes are read and dropped, so that its close is still noticed.
      if (!stalled && !SendAll(server, buffer.data(), static_cast<std::size_t>(n))) break;
    }
    if (!stalled && fds[1].revents != 0) {
      std::size_t want = buffer.size();
      // Reading stops at the cut: with a rule of 100000 bytes and a full first read of 65536, the
      // next asks for at most 34464. A rule of 0 bytes reads nothing and cuts at the first event
      // on the server's socket.
      if (rule)
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, rule->bytes - relayed));
      ssize_t n = want > 0 ? ::recv(server, buffer.data(), want, 0) : 0;
      if (n > 0) {
        if (!SendAll(client, buffer.data(), static_cast<std::size_t>(n))) break;
        relayed += static_cast<std::uint64_t>(n);
        m_to_client += static_cast<std::uint64_t>(n);
      } else if (want > 0) {
        break;  // the server closed
      }
      if (rule && relayed >= rule->bytes) {
        if (rule->how == Cut::kStall) {
          stalled = true;
          continue;
        }
        if (rule->how == Cut::kReset) {
          // Lingering for zero seconds makes close send a reset instead of an orderly end.
          linger reset{1, 0};
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        break;
      }
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace support
