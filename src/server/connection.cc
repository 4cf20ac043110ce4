#include "server/connection.h"

#include "platform/wide_string.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace server {
namespace {

// One sendfile turn sends at most this much before the thread serves its
// other connections. With few connections small turns keep them all moving
// (a turn that fills a whole socket buffer leaves the other clients idle
// meanwhile); with many, each client is woken once per turn, and those
// wake-ups cost more than the turns' fairness gains, so the turn grows.
constexpr std::uint64_t kMinSendTurn = 1 << 20;
constexpr std::uint64_t kMaxSendTurn = 4 << 20;
constexpr std::uint64_t kSendTurnPerConnection = 64 << 10;

std::uint64_t SendTurnBytes(std::size_t connections) {
  return std::clamp<std::uint64_t>(connections * kSendTurnPerConnection, kMinSendTurn,
                                   kMaxSendTurn);
}

std::string Now() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

std::string AccessLogLine(std::string_view peer, std::string_view exchange,
                          const std::vector<std::string>& notes, std::uint64_t bytes,
                          std::string_view result) {
  std::string line = Now() + " " + std::string(peer) + " " + std::string(exchange) + " ";
  std::string tail = " bytes=" + std::to_string(bytes) + " result=" + std::string(result);
  // Room for the notes, keeping space for "(+N more)" and the tail.
  constexpr std::size_t kMoreRoom = 24;
  const std::size_t fixed = line.size() + std::min(tail.size(), kMaxLogLine / 4);
  const std::size_t room = kMaxLogLine > fixed + kMoreRoom ? kMaxLogLine - fixed - kMoreRoom : 0;
  if (notes.empty()) line += "-";
  std::size_t written = 0;
  const std::size_t start = line.size();
  for (; written < notes.size(); ++written) {
    const std::size_t add = (written ? 2 : 0) + notes[written].size();
    if (line.size() - start + add > room) break;
    line += (written ? ", " : "") + notes[written];
  }
  if (written < notes.size()) {
    line += (written ? ", " : "") + std::string("(+") + std::to_string(notes.size() - written) +
            " more)";
  }
  line += tail;
  if (line.size() > kMaxLogLine) line.resize(kMaxLogLine);
  return line;
}

Connection::Connection(asio::ip::tcp::socket socket, std::string peer, std::string address,
                       ConnectionHost& host, ThreadLoad& load,
                       std::shared_ptr<const Content> content)
    : m_socket(std::move(socket)),
      m_idle(m_socket.get_executor()),
      m_host(host),
      m_load(load),
      m_content(std::move(content)),
      m_peer(std::move(peer)) {
  m_placement.installation = std::move(address);
  m_load.connections.fetch_add(1, std::memory_order_relaxed);
  if (m_host.config().metrics) m_host.config().metrics->ConnectionOpened();
}

void Connection::Start() {
  asio::error_code ec;
  // sendfile works on the raw descriptor; readiness comes from async_wait.
  m_socket.native_non_blocking(true, ec);
  if (ec) return Finish("socket error: " + ec.message());
  // Small answers go out at once, not after the client's delayed ACK.
  m_socket.set_option(asio::ip::tcp::no_delay(true), ec);
  ArmIdle();
  WaitIdle();
  NextRequest();
}

void Connection::Stop() {
  m_stopping = true;
  if (m_waiting) Finish("stopped");
}

void Connection::Finish(const std::string& result) {
  if (m_finished) return;
  m_finished = true;
  m_load.connections.fetch_sub(1, std::memory_order_relaxed);
  const char* exchange = m_exchange == Exchange::kUpdater   ? "updater"
                         : m_exchange == Exchange::kProduct ? "product"
                                                            : "-";
  std::string line = AccessLogLine(m_peer, exchange, m_notes, m_bytes, result);
  if (m_host.config().metrics) m_host.config().metrics->ConnectionClosed(exchange, result, m_bytes);
  m_idle.cancel();
  // Closing sends what is queued and then the FIN (a reset when requests
  // are left unread); nothing else holds the socket, so no shutdown first.
  asio::error_code ignored;
  m_socket.close(ignored);
  m_file.reset();
  // The slot is free before the line is written: whoever reads the line may
  // count on it.
  m_host.OnClosed(this);
  m_host.Log(line);
}

// Progress only moves a time stamp; the one timer wait per connection looks
// at it when it fires and waits again for what is left. Re-arming the timer
// on every send would cost a cancelled wait each time.
void Connection::ArmIdle() { m_last_progress = std::chrono::steady_clock::now(); }

void Connection::WaitIdle() {
  m_idle.expires_at(m_last_progress + m_host.config().idle_timeout);
  m_idle.async_wait([self = shared_from_this()](const asio::error_code& ec) { self->OnIdle(ec); });
}

void Connection::OnIdle(const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted || m_finished) return;
  if (m_last_progress + m_host.config().idle_timeout > std::chrono::steady_clock::now()) {
    return WaitIdle();
  }
  Finish("idle timeout");
}

// Handles the next whole request already received, or reads more. A
// request usually comes in one piece, so one receive reads it whole; a
// client that sends several at once has them answered in turn.
void Connection::NextRequest() {
  const std::size_t buffered = m_in_end - m_in_begin;
  if (buffered >= wire::kHeaderSize) {
    auto header = wire::DecodeHeader(std::span<const std::uint8_t, wire::kHeaderSize>(
        m_in.data() + m_in_begin, wire::kHeaderSize));
    if (header.DataSize > wire::kMaxDataSize) {
      return Finish("bad request: DataSize " + std::to_string(header.DataSize) + " over " +
                    std::to_string(wire::kMaxDataSize));
    }
    if (buffered >= wire::kHeaderSize + header.DataSize) {
      m_waiting = false;
      const std::uint8_t* payload = m_in.data() + m_in_begin + wire::kHeaderSize;
      m_in_begin += wire::kHeaderSize + header.DataSize;
      return Dispatch(header.Cmd, std::span<const std::uint8_t>(payload, header.DataSize));
    }
  }
  m_waiting = true;
  ArmIdle();
  // What is left is part of one packet, which fits once moved to the front.
  if (m_in_begin > 0) {
    std::memmove(m_in.data(), m_in.data() + m_in_begin, buffered);
    m_in_end = buffered;
    m_in_begin = 0;
  }
  m_socket.async_receive(asio::buffer(m_in.data() + m_in_end, m_in.size() - m_in_end),
                         [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                           self->OnReceived(ec, n);
                         });
}

void Connection::OnReceived(const asio::error_code& ec, std::size_t n) {
  if (m_finished) return;
  if (ec == asio::error::eof) {
    if (m_in_end >= wire::kHeaderSize) return Finish("closed inside a request");
    if (m_answers == 0) return Finish("closed before a request");
    return Finish(m_failed ? "failed" : "ok");
  }
  if (ec) return Finish("read error: " + ec.message());
  m_in_end += n;
  ArmIdle();
  NextRequest();
}

void Connection::Dispatch(std::uint16_t cmd, std::span<const std::uint8_t> payload) {
  // What one connection may cost is bounded: its notes, its log line, the
  // time a pipelining client can hold a slot.
  if (static_cast<std::size_t>(m_answers) >= m_host.config().max_requests) {
    return Finish("closed: over " + std::to_string(m_host.config().max_requests) + " requests");
  }
  auto bad = [&] {
    Finish("bad request: command " + std::to_string(cmd) + " " +
           std::string(wire::CommandName(cmd)));
  };
  const bool first = !m_list_sent;
  switch (m_exchange) {
    case Exchange::kNone:
      if (cmd == wire::US_UPDATER_CHECK) {
        m_exchange = Exchange::kUpdater;
        return Send(AnswerUpdaterCheck(*m_content, wire::DecodeUpdaterCheck(payload)));
      }
      if (cmd == wire::US_PRODUCT_UPDATE) {
        m_exchange = Exchange::kProduct;
        m_list_sent = true;
        return Send(AnswerProductRequest(*m_content, Counted(wire::DecodeProductUpdateReq(payload)),
                                         true, m_placement));
      }
      if (cmd == wire::US_EXT_HELLO && m_host.config().ranges) {
        m_exchange = Exchange::kProduct;
        m_extended = true;
        const wire::ExtHello hello = wire::DecodeExtHello(payload);
        m_placement = PlaceClient(*m_content, hello, m_placement.installation);
        return Send(AnswerHello(hello, m_placement));
      }
      return bad();
    case Exchange::kUpdater:
      // The updater exchange is one request and one answer.
      return bad();
    case Exchange::kProduct:
      if (cmd == wire::US_PRODUCT_UPDATE) {
        m_list_sent = true;
        return Send(AnswerProductRequest(*m_content, Counted(wire::DecodeProductUpdateReq(payload)),
                                         first, m_placement));
      }
      if (cmd == wire::US_RANGE_REQUEST && m_extended) {
        m_list_sent = true;
        const wire::RangeRequest range = wire::DecodeRangeRequest(payload);
        // A resume goes on with a download that was counted when it began.
        if (range.if_size == 0) (void)Counted(range.product);
        return Send(AnswerRangeRequest(*m_content, range, first, m_placement));
      }
      return bad();
  }
}

// Only a product the content serves is counted by name: a client's own
// names never reach the metrics.
const wire::ProductUpdateReq& Connection::Counted(const wire::ProductUpdateReq& request) {
  Metrics* metrics = m_host.config().metrics.get();
  if (metrics != nullptr && m_content->Find(request.tpProjectName, request.tpProductName)) {
    metrics->ProductAsked(platform::Utf16ToUtf8(request.tpProjectName),
                          platform::Utf16ToUtf8(request.tpProductName), request.dwVersion);
  }
  return request;
}

void Connection::Send(Reply reply) {
  ++m_answers;
  m_failed = m_failed || reply.failed;
  m_notes.push_back(std::move(reply.note));
  m_packet = std::move(reply.packet);
  m_file = std::move(reply.file);
  m_file_offset = static_cast<off_t>(reply.file_offset);
  m_file_left = reply.file_size;
  // The send buffer is almost always empty here: send at once, and tell
  // the kernel the file follows so the answer and its first bytes share a
  // segment. Only what does not fit waits for the socket.
  if (m_file_left > 0) SetCork(true);
  ssize_t n = ::send(m_socket.native_handle(), m_packet.data(), m_packet.size(),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n == static_cast<ssize_t>(m_packet.size())) return OnPacketSent({}, m_packet.size());
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    return Finish("closed by the client: " + std::string(std::strerror(errno)));
  }
  const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
  m_bytes += done;
  asio::async_write(m_socket, asio::buffer(m_packet.data() + done, m_packet.size() - done),
                    [self = shared_from_this()](const asio::error_code& ec, std::size_t sent) {
                      self->OnPacketSent(ec, sent);
                    });
}

void Connection::OnPacketSent(const asio::error_code& ec, std::size_t sent) {
  if (m_finished) return;
  m_bytes += sent;
  if (ec) return Finish("closed by the client: " + ec.message());
  ArmIdle();
  SendFileBytes();
}

void Connection::SendFileBytes() {
  if (m_finished) return;
  const std::uint64_t turn = SendTurnBytes(m_load.connections.load(std::memory_order_relaxed));
  std::uint64_t this_turn = 0;
  while (m_file_left > 0) {
    if (this_turn >= turn) {
      ArmIdle();
      asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->SendFileBytes(); });
      return;
    }
    const std::size_t want = static_cast<std::size_t>(std::min(m_file_left, turn - this_turn));
    ssize_t n = ::sendfile(m_socket.native_handle(), m_file->get(), &m_file_offset, want);
    if (n > 0) {
      m_file_left -= static_cast<std::uint64_t>(n);
      m_bytes += static_cast<std::uint64_t>(n);
      this_turn += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (this_turn > 0) ArmIdle();
      return WaitWritable();
    }
    if (n == 0) return Finish("file shrank while it was sent");
    return Finish("closed by the client: " + std::string(std::strerror(errno)));
  }
  m_file.reset();
  SetCork(false);
  AfterAnswer();
}

void Connection::WaitWritable() {
  m_socket.async_wait(asio::ip::tcp::socket::wait_write,
                      [self = shared_from_this()](const asio::error_code& ec) {
                        if (self->m_finished) return;
                        if (ec) return self->Finish("send error: " + ec.message());
                        self->SendFileBytes();
                      });
}

// Corked, the kernel sends only full segments: the answer packet rides with
// the first file bytes, and sendfile's pieces are not pushed one by one
// (each push of a part segment wakes the client once more, which costs the
// server as much as the segment). Uncorking sends the rest.
void Connection::SetCork(bool on) {
  if (m_corked == on) return;
  int value = on ? 1 : 0;
  ::setsockopt(m_socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  m_corked = on;
}

void Connection::AfterAnswer() {
  if (m_stopping) return Finish("stopped");
  NextRequest();
}

}  // namespace server
