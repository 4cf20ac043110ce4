/*
 * Wraps one blocking socket whose descriptor, -1 when closed, is the whole state. Reads poll
 * against a deadline before each recv, and ReadPacket builds on Read to take a header and then its
 * payload. A failed read or send leaves the socket open; only Close, the destructor or a failed
 * connect resets it.
 */
#include "support/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace server::testing {

TestClient::TestClient(std::uint16_t port, int receive_buffer) {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because TCP settles the window scale during the handshake.
  if (receive_buffer > 0) {
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Close();
}

TestClient::~TestClient() { Close(); }

void TestClient::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

void TestClient::Send(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (m_fd >= 0 && done < bytes.size()) {
    ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // A failure is not reported; the test notices it by what it reads afterwards.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> TestClient::Read(std::size_t n, std::chrono::milliseconds deadline) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + deadline;
  while (m_fd >= 0 && out.size() < n) {
    // The deadline covers the whole read, not each piece. Bytes already taken when it passes are
    // dropped, so the stream cannot be picked up again at a packet boundary.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[65536];
    // Never takes more than asked for, so the start of a following packet stays in the socket.
    std::size_t want = std::min(sizeof buffer, n - out.size());
    ssize_t got = ::recv(m_fd, buffer, want, 0);
    if (got <= 0) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  if (out.size() < n) return std::nullopt;
  return out;
}

std::optional<Packet> TestClient::ReadPacket() {
  auto head = Read(wire::kHeaderSize);
  if (!head) return std::nullopt;
  Packet packet;
  packet.header = wire::DecodeHeader(std::span<const std::uint8_t, wire::kHeaderSize>(
      reinterpret_cast<const std::uint8_t*>(head->data()), wire::kHeaderSize));
  // Header and payload each get Read's default ten seconds. A DataSize of 0 reads nothing and
  // gives an empty payload.
  auto body = Read(packet.header.DataSize);
  if (!body) return std::nullopt;
  packet.payload.assign(body->begin(), body->end());
  return packet;
}

bool TestClient::WaitClosed(std::chrono::milliseconds deadline) {
  if (m_fd < 0) return false;
  pollfd p{m_fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return false;
  char byte;
  ssize_t got = ::recv(m_fd, &byte, 1, 0);
  // A byte of data means the server was still sending, so the answer is false and that byte is
  // consumed. A reset counts as closed, since TCP may send one when a socket is closed with unread
  // input.
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

}  // namespace server::testing
