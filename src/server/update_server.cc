#include "server/update_server.h"

#include <csignal>
#include <cstdio>
#include <map>
#include <vector>

#include "server/connection.h"

namespace server {

struct UpdateServer::State : ConnectionHost {
  State(Content c, ServerConfig cfg)
      : content_(std::move(c)),
        config_(std::move(cfg)),
        acceptor(io),
        signals(io),
        drain(io),
        retry(io) {}

  const Content& content() const override { return content_; }
  const ServerConfig& config() const override { return config_; }
  void Log(std::string_view line) override { config_.log(line); }
  void OnClosed(Connection* connection) override {
    live.erase(connection);
    if (stopping && live.empty()) drain.cancel();
  }

  void Accept();
  void OnAccept(const asio::error_code& ec, asio::ip::tcp::socket socket);
  void BeginStop();

  Content content_;
  ServerConfig config_;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  asio::signal_set signals;
  asio::steady_timer drain;
  asio::steady_timer retry;
  std::map<Connection*, std::weak_ptr<Connection>> live;
  std::uint16_t port = 0;
  bool stopping = false;
};

void UpdateServer::State::Accept() {
  acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void UpdateServer::State::OnAccept(const asio::error_code& ec, asio::ip::tcp::socket socket) {
  if (stopping || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly instead of spinning.
    std::fprintf(stderr, "update-server: accept: %s\n", ec.message().c_str());
    retry.expires_after(std::chrono::milliseconds(100));
    retry.async_wait([this](const asio::error_code& e) {
      if (!e && !stopping) Accept();
    });
    return;
  }
  if (live.size() >= config_.max_connections) {
    asio::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    std::string who =
        peer_ec ? "?" : peer.address().to_string() + ":" + std::to_string(peer.port());
    Log(AccessLogLine(who, "-", {}, 0,
                      "refused: " + std::to_string(config_.max_connections) + " connections"));
    socket.close(peer_ec);
  } else {
    auto connection = std::make_shared<Connection>(std::move(socket), *this);
    live[connection.get()] = connection;
    connection->Start();
  }
  Accept();
}

void UpdateServer::State::BeginStop() {
  if (stopping) return;
  stopping = true;
  asio::error_code ignored;
  acceptor.close(ignored);
  signals.cancel(ignored);
  retry.cancel();
  std::vector<std::shared_ptr<Connection>> connections;
  for (auto& [_, weak] : live) {
    if (auto c = weak.lock()) connections.push_back(std::move(c));
  }
  for (auto& c : connections) c->Stop();
  if (live.empty()) return;
  drain.expires_after(config_.drain_timeout);
  drain.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    std::vector<std::shared_ptr<Connection>> left;
    for (auto& [_, weak] : live) {
      if (auto c = weak.lock()) left.push_back(std::move(c));
    }
    for (auto& c : left) c->Finish("stopped while sending");
  });
}

platform::Result<std::unique_ptr<UpdateServer>> UpdateServer::Create(Content content,
                                                                     ServerConfig config) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!config.log) {
    config.log = [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    };
  }
  if (config.max_connections == 0) return platform::Status::Error("--max-connections must be >= 1");
  if (config.max_requests == 0) return platform::Status::Error("--max-requests must be >= 1");
  auto state = std::make_unique<State>(std::move(content), std::move(config));
  const ServerConfig& cfg = state->config_;
  std::string where = cfg.bind_address + ":" + std::to_string(cfg.port);
  asio::error_code ec;
  auto address = asio::ip::make_address(cfg.bind_address, ec);
  if (ec) return platform::Status::Error("bad bind address \"" + cfg.bind_address + "\"");
  asio::ip::tcp::endpoint endpoint(address, cfg.port);
  if (state->acceptor.open(endpoint.protocol(), ec) ||
      state->acceptor.set_option(asio::socket_base::reuse_address(true), ec) ||
      state->acceptor.bind(endpoint, ec) ||
      state->acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    return platform::Status::Error("cannot listen on " + where + ": " + ec.message());
  }
  state->port = state->acceptor.local_endpoint().port();
  if (cfg.handle_signals) {
    state->signals.add(SIGTERM);
    state->signals.add(SIGINT);
    State* s = state.get();
    state->signals.async_wait([s](const asio::error_code& e, int signal) {
      if (e) return;
      std::fprintf(stderr, "update-server: %s, stopping\n",
                   signal == SIGTERM ? "SIGTERM" : "SIGINT");
      s->BeginStop();
    });
  }
  state->Accept();
  return std::make_unique<UpdateServer>(std::move(state));
}

UpdateServer::UpdateServer(std::unique_ptr<State> state) : m_state(std::move(state)) {}

UpdateServer::~UpdateServer() = default;

std::uint16_t UpdateServer::port() const { return m_state->port; }

void UpdateServer::Run() { m_state->io.run(); }

void UpdateServer::Stop() {
  State* s = m_state.get();
  asio::post(s->io, [s] { s->BeginStop(); });
}

}  // namespace server
