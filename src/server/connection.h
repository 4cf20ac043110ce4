// One client connection of the update server. The first request's command
// decides the exchange; every request gets its answer packet and, behind
// it, the file it announces (sent with sendfile). The connection then waits
// for the next request or for the client to close, which is how both
// exchanges end. A connection's handlers run one at a time on its executor;
// it serves from the content it started with to its end.
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/exchange.h"
#include "server/update_server.h"
#include "wire/protocol.h"

namespace server {

class Connection;

// The connections one serving thread holds. Its connections count
// themselves in and out, and size their send turns by it.
struct ThreadLoad {
  std::atomic<std::size_t> connections{0};
};

// What a connection needs from the server that owns it.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const ServerConfig& config() const = 0;
  virtual void Log(std::string_view line) = 0;
  // Called once, when the connection has closed its socket.
  virtual void OnClosed(Connection* connection) = 0;
};

// Longest access-log line: notes past it are counted, not written.
inline constexpr std::size_t kMaxLogLine = 2048;

// The access-log line of one exchange, at most kMaxLogLine bytes.
std::string AccessLogLine(std::string_view peer, std::string_view exchange,
                          const std::vector<std::string>& notes, std::uint64_t bytes,
                          std::string_view result);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `peer` is the client's address as accept gave it; `load` is that of
  // the thread the socket's executor runs on.
  // `address`: the client's address without the port, which places a
  // client that sends no installation id in a staged rollout.
  Connection(asio::ip::tcp::socket socket, std::string peer, std::string address,
             ConnectionHost& host, ThreadLoad& load, std::shared_ptr<const Content> content);

  // Where its handlers run; calls into it from outside go through here.
  asio::any_io_executor executor() { return m_socket.get_executor(); }

  void Start();
  // The server is stopping: close now if waiting for a request, else after
  // the answer being sent.
  void Stop();
  // Closes at once, logging `result`.
  void Finish(const std::string& result);

 private:
  enum class Exchange { kNone, kUpdater, kProduct };

  void NextRequest();
  void OnReceived(const asio::error_code& ec, std::size_t n);
  void Dispatch(std::uint16_t cmd, std::span<const std::uint8_t> payload);
  const wire::ProductUpdateReq& Counted(const wire::ProductUpdateReq& request);
  void Send(Reply reply);
  void OnPacketSent(const asio::error_code& ec, std::size_t sent);
  void SendFileBytes();
  void WaitWritable();
  void SetCork(bool on);
  void AfterAnswer();
  void ArmIdle();
  void WaitIdle();
  void OnIdle(const asio::error_code& ec);

  asio::ip::tcp::socket m_socket;
  asio::steady_timer m_idle;
  std::chrono::steady_clock::time_point m_last_progress;
  ConnectionHost& m_host;
  ThreadLoad& m_load;
  std::shared_ptr<const Content> m_content;
  std::string m_peer;
  Placement m_placement;  // the live channel and the address until a hello says more

  // Requests as received: [m_in_begin, m_in_end) is not yet handled. One
  // whole packet always fits once the handled bytes are dropped.
  std::array<std::uint8_t, wire::kMaxPacketSize> m_in{};
  std::size_t m_in_begin = 0;
  std::size_t m_in_end = 0;
  Exchange m_exchange = Exchange::kNone;
  std::vector<std::uint8_t> m_packet;
  std::shared_ptr<const platform::UniqueFd> m_file;
  off_t m_file_offset = 0;
  std::uint64_t m_file_left = 0;

  std::vector<std::string> m_notes;
  std::uint64_t m_bytes = 0;
  int m_answers = 0;
  bool m_failed = false;
  bool m_extended = false;   // the client greeted and was welcomed
  bool m_list_sent = false;  // the first product answer, with the list, went out
  bool m_waiting = false;    // a read for the next request is pending
  bool m_stopping = false;
  bool m_finished = false;
  bool m_corked = false;
};

}  // namespace server
