#include "exchange_client.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/wide_string.h"
#include "wire/protocol.h"

namespace bench {
namespace {

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

}  // namespace

struct ExchangeSet::Exchange {
  enum class State { kConnecting, kPacket, kFile, kEnded };
  std::size_t index = 0;
  int fd = -1;
  State state = State::kConnecting;
  const Catalog* catalog = nullptr;
  std::u16string asking;  // the product of the request in flight
  const Expected* expected = nullptr;
  std::vector<std::u16string> subs;  // still to ask for
  std::uint8_t packet[wire::kMaxPacketSize];
  std::size_t packet_len = 0;
  std::uint64_t file_at = 0;
  std::uint64_t file_size = 0;
  // Accepted answers so far; the first is the one whose list of sub-products is followed.
  int answers = 0;
  Outcome outcome;
};

ExchangeSet::ExchangeSet(const sockaddr_in& server, std::u16string project, std::u16string product)
    : m_server(server),
      m_project(std::move(project)),
      m_product(std::move(product)),
      m_epoll(::epoll_create1(EPOLL_CLOEXEC)) {}

ExchangeSet::~ExchangeSet() {
  for (auto& e : m_exchanges) {
    if (e->fd >= 0) ::close(e->fd);
  }
  ::close(m_epoll);
}

std::size_t ExchangeSet::size() const { return m_exchanges.size(); }
std::size_t ExchangeSet::running() const { return m_running; }
const Outcome& ExchangeSet::outcome(std::size_t i) const { return m_exchanges[i]->outcome; }

std::size_t ExchangeSet::past_first_answer() const {
  std::size_t n = 0;
  // Counts exchanges that are still running and have had at least one answer accepted, whether
  // they are now reading a file or waiting for the next answer.
  for (const auto& e : m_exchanges) n += e->state != Exchange::State::kEnded && e->answers > 0;
  return n;
}

// Returns the index of the first new exchange; the n new ones follow it without gaps. One that
// fails at once keeps its place, with the error in its outcome.
std::size_t ExchangeSet::Start(std::size_t n, const Catalog* catalog) {
  const std::size_t first = m_exchanges.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto e = std::make_unique<Exchange>();
    e->catalog = catalog;
    const std::size_t index = m_exchanges.size();
    m_exchanges.push_back(std::move(e));
    Exchange& x = *m_exchanges.back();
    x.index = index;
    // Raised before anything can fail, because Fail lowers it again.
    ++m_running;
    x.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (x.fd < 0) {
      Fail(x, std::string("socket: ") + std::strerror(errno));
      continue;
    }
    int rc = ::connect(x.fd, reinterpret_cast<const sockaddr*>(&m_server), sizeof m_server);
    // On a nonblocking socket EINPROGRESS is the normal answer; the true result comes later, in
    // Step.
    if (rc != 0 && errno != EINPROGRESS) {
      Fail(x, std::string("connect: ") + std::strerror(errno));
      continue;
    }
    epoll_event ev{};
    // A socket becomes writable when its connection attempt ends, so this is the event to wait for
    // first.
    ev.events = EPOLLOUT;
    ev.data.u64 = index;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, x.fd, &ev);
  }
  return first;
}

void ExchangeSet::Run(std::chrono::steady_clock::time_point deadline,
                      const std::function<bool()>& until) {
  epoll_event events[256];
  // until is asked between batches of events. When it stops the loop the unfinished exchanges are
  // left as they are, and a later Run can go on with them.
  while (m_running > 0 && !(until && until())) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      for (auto& e : m_exchanges) {
        if (e->state != Exchange::State::kEnded) Fail(*e, "no end before the deadline");
      }
      return;
    }
    // The wait is capped at 200 ms so that until is asked again even when no socket stirs. With 50
    // ms left to the deadline it waits 50.
    int n = ::epoll_wait(m_epoll, events, 256, static_cast<int>(std::min<long>(left.count(), 200)));
    for (int i = 0; i < n; ++i) {
      Exchange& e = *m_exchanges[events[i].data.u64];
      if (e.state != Exchange::State::kEnded) Step(e, events[i].events);
    }
  }
}

void ExchangeSet::Fail(Exchange& e, std::string error) {
  // Keeps a second failure from lowering m_running twice or replacing the first error.
  if (e.state == Exchange::State::kEnded) return;
  e.state = Exchange::State::kEnded;
  e.outcome.done = true;
  e.outcome.ok = false;
  e.outcome.error = std::move(error);
  if (e.fd >= 0) ::close(e.fd);
  e.fd = -1;
  --m_running;
  // A bare count that orders no other memory, so relaxed is enough; a thread that reads it may not
  // conclude that the outcome is visible too.
  m_ended.fetch_add(1, std::memory_order_relaxed);
}

void ExchangeSet::Succeed(Exchange& e) {
  e.state = Exchange::State::kEnded;
  e.outcome.done = true;
  e.outcome.ok = true;
  ::close(e.fd);
  e.fd = -1;
  --m_running;
  m_ended.fetch_add(1, std::memory_order_relaxed);
}

void ExchangeSet::SendRequest(Exchange& e, const std::u16string& name) {
  e.asking = name;
  auto found = e.catalog->find(name);
  e.expected = found == e.catalog->end() ? nullptr : &found->second;
  auto request = wire::BuildProductUpdate({m_project, name, 0});
  // 272 bytes into an empty send buffer: never partial.
  if (::send(e.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return Fail(e, "send of the request for " + Utf8(name) + ": " + std::strerror(errno));
  }
  e.state = Exchange::State::kPacket;
  e.packet_len = 0;
}

void ExchangeSet::Step(Exchange& e, std::uint32_t events) {
  if (e.state == Exchange::State::kConnecting) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(e.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return Fail(e, std::string("connect: ") + std::strerror(error));
    if ((events & EPOLLOUT) == 0) return;
    sockaddr_in local{};
    socklen_t local_length = sizeof local;
    if (::getsockname(e.fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0) {
      e.outcome.local_port = ntohs(local.sin_port);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = e.index;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, e.fd, &ev);
    return SendRequest(e, m_product);
  }
  static thread_local std::vector<char> buffer(1 << 18);
  for (int turn = 0; turn < 4 && e.state != Exchange::State::kEnded; ++turn) {
    std::size_t want = 0;
    char* into = nullptr;
    if (e.state == Exchange::State::kPacket) {
      // Only the packet's own bytes, so file bytes are never read here.
      std::size_t need = wire::kHeaderSize;
      if (e.packet_len >= wire::kHeaderSize) {
        need += wire::DecodeHeader(
                    std::span<const std::uint8_t, wire::kHeaderSize>(e.packet, wire::kHeaderSize))
                    .DataSize;
      }
      want = need - e.packet_len;
      into = reinterpret_cast<char*>(e.packet) + e.packet_len;
    } else {
      want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), e.file_size - e.file_at));
      into = buffer.data();
    }
    ssize_t n = ::recv(e.fd, into, want, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      std::string why = n == 0 ? "the server closed the connection" : std::strerror(errno);
      if (e.state == Exchange::State::kFile) {
        return Fail(e, why + " after " + std::to_string(e.file_at) + " of " +
                           std::to_string(e.file_size) + " bytes of " + Utf8(e.asking));
      }
      return Fail(e, why + " before the answer for " + Utf8(e.asking));
    }
    e.outcome.bytes += static_cast<std::uint64_t>(n);
    if (e.state == Exchange::State::kPacket) {
      e.packet_len += static_cast<std::size_t>(n);
      if (e.packet_len < wire::kHeaderSize) continue;
      auto header = wire::DecodeHeader(
          std::span<const std::uint8_t, wire::kHeaderSize>(e.packet, wire::kHeaderSize));
      if (header.DataSize > wire::kMaxDataSize) return Fail(e, "oversized packet");
      if (e.packet_len < wire::kHeaderSize + header.DataSize) continue;
      if (!OnPacket(e)) return;
      continue;
    }
    if (std::memcmp(into, e.expected->bytes.data() + e.file_at, static_cast<std::size_t>(n)) != 0) {
      return Fail(
          e, "file bytes of " + Utf8(e.asking) + " differ near byte " + std::to_string(e.file_at));
    }
    e.file_at += static_cast<std::uint64_t>(n);
    if (e.file_at == e.file_size) {
      if (e.subs.empty()) return Succeed(e);
      std::u16string next = e.subs.front();
      e.subs.erase(e.subs.begin());
      SendRequest(e, next);
    }
  }
}

// False when the exchange has ended.
bool ExchangeSet::OnPacket(Exchange& e) {
  auto header = wire::DecodeHeader(
      std::span<const std::uint8_t, wire::kHeaderSize>(e.packet, wire::kHeaderSize));
  std::span<const std::uint8_t> payload(e.packet + wire::kHeaderSize, header.DataSize);
  if (header.Cmd == wire::US_PRODUCT_FAIL) {
    auto body = wire::DecodeFailureBody(payload);
    Fail(e, "the server refused " + Utf8(e.asking) + ": " + Utf8(body.des));
    return false;
  }
  if (header.Cmd != wire::US_PRODUCT_INFO && header.Cmd != 8) {
    Fail(e, "unexpected command " + std::to_string(header.Cmd));
    return false;
  }
  auto ans = wire::DecodeProductInfoAns(payload);
  if (!e.expected) {
    Fail(e, "no expectation for " + Utf8(e.asking));
    return false;
  }
  if (ans.dwVersion != e.expected->version || ans.dwFileSize != e.expected->bytes.size()) {
    Fail(e, Utf8(e.asking) + ": version " + std::to_string(ans.dwVersion) + " size " +
                std::to_string(ans.dwFileSize) + ", expected version " +
                std::to_string(e.expected->version) + " size " +
                std::to_string(e.expected->bytes.size()));
    return false;
  }
  if (e.answers++ == 0) {
    for (const auto& sub : ans.SubProducts) {
      if (sub.szName.empty() || sub.dwVersion == 0) break;
      e.subs.push_back(sub.szName);
    }
  }
  e.packet_len = 0;
  e.file_at = 0;
  e.file_size = ans.dwFileSize;
  if (e.file_size > 0) {
    e.state = Exchange::State::kFile;
    return true;
  }
  if (e.subs.empty()) {
    Succeed(e);
    return false;
  }
  std::u16string next = e.subs.front();
  e.subs.erase(e.subs.begin());
  SendRequest(e, next);
  return e.state != Exchange::State::kEnded;
}

}  // namespace bench
