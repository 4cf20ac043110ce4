/*
 * Keeps the server's counters behind one mutex and answers HTTP scrapes of them from a separate
 * thread. Start binds the port and queues the first accept before the thread begins to run the
 * io_context; from then on the connection handling stays on that thread until the destructor stops
 * and joins it. A connection within the limit becomes an Exchange, which reads up to the blank
 * line, answers once and closes. Its pending handlers own it through shared_ptr, so it goes away
 * when the last of them is done.
 */
#include "server/metrics.h"

#include <array>
#include <asio.hpp>
#include <chrono>
#include <thread>

namespace server {
namespace {

// The access log's result, in one of a few words a label can carry.
std::string ResultLabel(std::string_view result) {
  // Details after a known prefix are dropped and unknown texts become "error", so this yields
  // eight values at most and free text cannot create new series.
  if (result == "ok") return "ok";
  if (result == "failed") return "failed";
  if (result == "idle timeout") return "idle_timeout";
  if (result.starts_with("stopped")) return "stopped";
  if (result.starts_with("bad request")) return "bad_request";
  // Must stay ahead of the plain "closed" test, which would match this text too.
  if (result.starts_with("closed: over")) return "over_requests";
  if (result.starts_with("closed")) return "closed_by_client";
  return "error";
}

// A label value as the text format writes it.
std::string Escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    // A bare quote would end the label value and a bare newline the sample line, so both are
    // escaped, and the backslash with them to keep the escapes unambiguous.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes `help` unescaped, so it must hold no newline or backslash. Call it once per family, ahead
// of its samples.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

// Pair each call with one ConnectionClosed, or the open gauge drifts.
void Metrics::ConnectionOpened() {
  std::lock_guard lock(m_mutex);
  ++m_connections;
  ++m_open;
}

void Metrics::ConnectionClosed(std::string_view exchange, std::string_view result,
                               std::uint64_t bytes) {
  const std::string label = ResultLabel(result);
  std::lock_guard lock(m_mutex);
  // The counter is unsigned: a close without an open would otherwise wrap it to a huge number.
  if (m_open > 0) --m_open;
  m_bytes += bytes;
  ++m_exchanges[{exchange == "-" ? "none" : std::string(exchange), label}];
  // These two are counted twice on purpose: by result above and as a refusal here.
  if (label == "bad_request" || label == "over_requests") ++m_refused[label];
}

// Leaves m_open alone, so ConnectionClosed must not follow for the same connection; it would count
// a second exchange and take another connection off the gauge.
void Metrics::ConnectionRefused() {
  std::lock_guard lock(m_mutex);
  ++m_connections;
  ++m_exchanges[{"none", "refused"}];
  ++m_refused["max_connections"];
}

// Only versions are capped here, not names, so callers must pass just the projects and products
// the content has.
void Metrics::ProductAsked(const std::string& project, const std::string& product,
                           std::uint32_t installed) {
  std::lock_guard lock(m_mutex);
  auto& versions = m_asked[{project, product}];
  std::string version = std::to_string(installed);
  // Once 64 keys exist a new version goes to "other", itself the 65th and last key. Versions
  // already listed keep their own count.
  if (versions.count(version) == 0 && versions.size() >= kMaxVersionsPerProduct) {
    version = "other";
  }
  ++versions[version];
}

void Metrics::Reloaded(bool ok) {
  std::lock_guard lock(m_mutex);
  ++(ok ? m_reloads_ok : m_reloads_failed);
}

std::string Metrics::Render() const {
  // Held for the whole text, so the figures in one scrape belong to the same moment; counting
  // threads wait meanwhile.
  std::lock_guard lock(m_mutex);
  std::string out;
  Family(out, "tumbly_connections_total", "counter",
         "Connections accepted, those refused at once included.");
  out += "tumbly_connections_total " + std::to_string(m_connections) + "\n";
  Family(out, "tumbly_connections_open", "gauge", "Connections open now.");
  out += "tumbly_connections_open " + std::to_string(m_open) + "\n";
  Family(out, "tumbly_exchanges_total", "counter",
         "Connections ended, by exchange and by the result of their access-log line.");
  for (const auto& [key, count] : m_exchanges) {
    out += "tumbly_exchanges_total{exchange=\"" + Escaped(key.first) + "\",result=\"" +
           Escaped(key.second) + "\"} " + std::to_string(count) + "\n";
  }
  Family(out, "tumbly_sent_bytes_total", "counter",
         "Bytes sent: answers and the files behind them.");
  out += "tumbly_sent_bytes_total " + std::to_string(m_bytes) + "\n";
  Family(out, "tumbly_product_requests_total", "counter",
         "Product requests for a product the content serves, by the version installed.");
  for (const auto& [product, versions] : m_asked) {
    for (const auto& [version, count] : versions) {
      // `version` needs no escaping: it is digits or "other".
      out += "tumbly_product_requests_total{project=\"" + Escaped(product.first) + "\",product=\"" +
             Escaped(product.second) + "\",installed=\"" + version + "\"} " +
             std::to_string(count) + "\n";
    }
  }
  Family(out, "tumbly_refused_total", "counter",
         "Connections and requests refused: over --max-connections, bad requests, over "
         "--max-requests.");
  for (const auto& [reason, count] : m_refused) {
    out += "tumbly_refused_total{reason=\"" + reason + "\"} " + std::to_string(count) + "\n";
  }
  Family(out, "tumbly_reloads_total", "counter", "Reloads of the content folder, by outcome.");
  // Both outcomes are written even at 0, unlike the families above, whose labelled samples appear
  // with their first count.
  out += "tumbly_reloads_total{result=\"failed\"} " + std::to_string(m_reloads_failed) + "\n";
  out += "tumbly_reloads_total{result=\"ok\"} " + std::to_string(m_reloads_ok) + "\n";
  return out;
}

namespace {

// Also the size of each Exchange's buffer.
constexpr std::size_t kMaxRequestBytes = 4096;
constexpr auto kRequestTime = std::chrono::seconds(5);
constexpr std::size_t kMaxOpen = 16;

std::string Response(const char* status, const std::string& type, const std::string& body) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

}  // namespace

struct MetricsEndpoint::State {
  // Before the context: its handlers, destroyed with it, still use them.
  std::shared_ptr<const Metrics> metrics;
  std::size_t open = 0;  // only the endpoint's thread touches it
  std::string address;
  std::uint16_t port = 0;
  // The hint 1 tells asio that a single thread runs this context.
  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor{io};
  // Declared last and so destroyed first; it must be joined by then, because destroying a joinable
  // std::thread ends the process.
  std::thread thread;

  struct Exchange : std::enable_shared_from_this<Exchange> {
    Exchange(State& s, asio::ip::tcp::socket sock)
        : state(s), socket(std::move(sock)), timer(s.io) {}
    // Gives the slot back that Accept took, once no handler holds the exchange any more.
    ~Exchange() { --state.open; }

    // Kept out of the constructor because shared_from_this needs a shared_ptr that already owns
    // the object.
    void Start() {
      timer.expires_after(kRequestTime);
      // One deadline covers reading and writing together, so a client that sends a byte now and
      // then cannot stretch it. Closing the socket makes the pending operation fail, which ends
      // the exchange.
      timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) self->Close();
      });
      Read();
    }
    void Read() {
      // The free space is never empty here: OnRead answers 431 when the buffer is full without a
      // blank line.
      socket.async_read_some(
          asio::buffer(buffer.data() + used, buffer.size() - used),
          [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
            if (ec) return self->Close();
            self->used += n;
            self->OnRead();
          });
    }
    void OnRead() {
      const std::string_view text(buffer.data(), used);
      // Searches from the start each time, since the blank line may be split between two reads.
      const std::size_t end = text.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (used == buffer.size()) {
          return Reply(Response("431 Request Header Fields Too Large", "text/plain", "too long\n"));
        }
        return Read();
      }
      const std::string_view line = text.substr(0, text.find("\r\n"));
      if (!line.starts_with("GET ")) {
        return Reply(Response("405 Method Not Allowed", "text/plain", "GET /metrics only\n"));
      }
      // In "GET /metrics HTTP/1.1" the second space is at 12, so 8 characters are taken. Without a
      // second space the count is huge and substr stops at the end of the line. A query string is
      // part of the target and gives 404.
      const std::string_view target = line.substr(4, line.find(' ', 4) - 4);
      if (target != "/metrics") {
        return Reply(Response("404 Not Found", "text/plain", "GET /metrics only\n"));
      }
      Reply(
          Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", state.metrics->Render()));
    }
    void Reply(std::string text) {
      // Kept in a member because asio::buffer only points at the text, which must live until the
      // write is done.
      out = std::move(text);
      asio::async_write(
          socket, asio::buffer(out),
          [self = shared_from_this()](const asio::error_code&, std::size_t) { self->Close(); });
    }
    // May run twice, after the deadline and again from the operation it broke off, so socket
    // errors are ignored. Cancelling the timer makes its handler let go of the exchange.
    void Close() {
      asio::error_code ignored;
      timer.cancel();
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }

    State& state;
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    std::array<char, kMaxRequestBytes> buffer{};
    std::size_t used = 0;
    std::string out;
  };

  void Accept() {
    acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
      // Ends the chain of accepts; after other errors it goes on.
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        // Over the limit the socket is closed without an answer, and accepting continues.
        if (open >= kMaxOpen) {
          asio::error_code ignored;
          socket.close(ignored);
        } else {
          ++open;
          std::make_shared<Exchange>(*this, std::move(socket))->Start();
        }
      }
      Accept();
    });
  }
};

platform::Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::Start(
    const std::string& where, std::shared_ptr<const Metrics> metrics) {
  // The last colon is taken because an IPv6 address has its own: "[::1]:9100" gives "[::1]", then
  // "::1", and port 9100.
  const std::size_t colon = where.rfind(':');
  if (colon == std::string::npos || colon + 1 == where.size()) {
    return platform::Status::Error("--metrics " + where + ": not ADDRESS:PORT");
  }
  std::string host = where.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long port = 0;
  const std::string digits = where.substr(colon + 1);
  // The order matters: stoul runs only on one to five digits, so it can neither throw nor accept a
  // sign or a space.
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5 ||
      (port = std::stoul(digits)) > 65535) {
    return platform::Status::Error("--metrics " + where + ": the port is 0 to 65535");
  }
  asio::error_code ec;
  // Parses numeric addresses only; a host name is refused, not looked up.
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return platform::Status::Error("--metrics " + where + ": bad address \"" + host + "\"");
  auto state = std::make_unique<State>();
  state->metrics = std::move(metrics);
  const asio::ip::tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
  if (state->acceptor.open(endpoint.protocol(), ec) ||
      state->acceptor.set_option(asio::socket_base::reuse_address(true), ec) ||
      state->acceptor.bind(endpoint, ec) ||
      state->acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    return platform::Status::Error("--metrics: cannot listen on " + where + ": " + ec.message());
  }
  // Read back from the socket because port 0 lets the system choose.
  state->port = state->acceptor.local_endpoint().port();
  state->address = host;
  // Must be queued before the thread starts: run() returns at once when it has no work.
  state->Accept();
  // The State stays where it is when its unique_ptr moves into the endpoint, so the thread can
  // keep this pointer.
  State* s = state.get();
  state->thread = std::thread([s] { s->io.run(); });
  return std::make_unique<MetricsEndpoint>(std::move(state));
}

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<State> state) : m_state(std::move(state)) {}

// The thread has to be gone before m_state is destroyed, as its handlers use it. Exchanges still
// under way are dropped unanswered.
MetricsEndpoint::~MetricsEndpoint() {
  m_state->io.stop();
  if (m_state->thread.joinable()) m_state->thread.join();
}

std::uint16_t MetricsEndpoint::port() const { return m_state->port; }

const std::string& MetricsEndpoint::address() const { return m_state->address; }

}  // namespace server
