// The update server: answers both exchanges of the update protocol on one
// TCP port from a loaded Content, on one or more threads. Every connection
// is asynchronous, has an idle timeout, and ends with one access-log line.
// Nothing is kept between connections.
//
// The content can be replaced while serving (Reload): a connection keeps
// the content it started with to its end, new connections get the new one.
//
// Creating a server ignores SIGPIPE for the process: file bytes go out with
// sendfile(2), which has no per-call way to suppress it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"
#include "server/content.h"
#include "server/metrics.h"

namespace server {

struct ServerConfig {
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 8000;         // 0: any free port; see UpdateServer::port()
  std::size_t max_connections = 64;  // over all threads
  // Requests one connection may make; the next one closes it. A product
  // exchange needs at most 9.
  std::size_t max_requests = 64;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  // Answer the protocol's extension (hello, range requests). Off, the
  // server answers it as a server without it does: by closing.
  bool ranges = true;
  // After a stop request, connections still sending get this long to finish.
  std::chrono::milliseconds drain_timeout = std::chrono::seconds(10);
  // Each thread runs an io_context of its own and accepts from the one
  // listening socket when it has time for a new connection; a connection
  // stays on the thread that accepted it.
  unsigned threads = 1;
  // Stop on SIGTERM and SIGINT; reload on SIGHUP.
  bool handle_signals = false;
  // Receives each access-log line (no newline), one call at a time whatever
  // the thread; default: stdout, flushed.
  std::function<void(std::string_view)> log;
  // Receives the server's own messages (reloads, stopping); default: stderr.
  std::function<void(std::string_view)> notice;
  // Reads and checks the content again, for Reload. Unset: Reload fails.
  std::function<platform::Result<Content>()> load;
  // Counts connections, exchanges, bytes, requests and reloads; null: none.
  std::shared_ptr<Metrics> metrics;
};

class UpdateServer {
 public:
  // Binds and listens; the error names the address.
  static platform::Result<std::unique_ptr<UpdateServer>> Create(Content content,
                                                                ServerConfig config);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // The port actually bound.
  std::uint16_t port() const;

  // Serves on config.threads threads (this one among them) until stopped;
  // returns when the last connection has closed.
  void Run();

  // Stops accepting, closes connections waiting for a request, lets those
  // sending finish (at most drain_timeout). Safe from any thread.
  void Stop();

  // Loads the content again with config.load; when every check passes the
  // new content replaces the old one for new connections. On failure the
  // old content keeps serving. Either way one notice says what happened.
  // Safe from any thread; reloads run one at a time.
  platform::Status Reload();

  struct State;  // defined in the .cc file; only Create can make one
  explicit UpdateServer(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> m_state;
};

}  // namespace server
