// The update server's counters, and a small HTTP responder that serves them
// in Prometheus' text format (version 0.0.4) on a port of its own: GET
// /metrics and nothing else. Counts only: no address, no name a client
// sent that the content does not know.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/status.h"

namespace server {

class Metrics {
 public:
  // Installed versions counted per product; the versions past these many
  // are counted together as installed="other", so a client cannot make
  // the output grow without end.
  static constexpr std::size_t kMaxVersionsPerProduct = 64;

  void ConnectionOpened();
  // A connection ended: its exchange ("updater", "product", "-") and the
  // result its access-log line gives.
  void ConnectionClosed(std::string_view exchange, std::string_view result, std::uint64_t bytes);
  // A connection refused at once, over --max-connections.
  void ConnectionRefused();
  // A product request for a product the content has.
  void ProductAsked(const std::string& project, const std::string& product,
                    std::uint32_t installed);
  void Reloaded(bool ok);

  // The text format: HELP and TYPE for every family, samples sorted.
  std::string Render() const;

 private:
  mutable std::mutex m_mutex;
  std::uint64_t m_connections = 0;
  std::uint64_t m_open = 0;
  std::uint64_t m_bytes = 0;
  std::map<std::pair<std::string, std::string>, std::uint64_t> m_exchanges;  // exchange, result
  std::map<std::string, std::uint64_t> m_refused;                            // by reason
  // project, product -> installed version ("other" past the cap) -> count
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::uint64_t>> m_asked;
  std::uint64_t m_reloads_ok = 0;
  std::uint64_t m_reloads_failed = 0;
};

// Serves GET /metrics on its own thread. A request is at most 4 KiB and
// must arrive within 5 seconds; at most 16 are served at once; every
// response closes its connection.
class MetricsEndpoint {
 public:
  // `where` is ADDRESS:PORT ("[ADDRESS]:PORT" for IPv6); port 0 picks one.
  static platform::Result<std::unique_ptr<MetricsEndpoint>> Start(
      const std::string& where, std::shared_ptr<const Metrics> metrics);
  ~MetricsEndpoint();  // stops and joins
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  std::uint16_t port() const;
  const std::string& address() const;

  struct State;
  explicit MetricsEndpoint(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> m_state;
};

}  // namespace server
