#include "server/update_server.h"

#include <fcntl.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "server/connection.h"

namespace server {
namespace {

// The newline is joined on first so that the whole line goes out in one fwrite; the flush shows it
// at once even when the stream is a pipe.
void WriteLine(std::FILE* stream, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

// One thread's io_context and its own descriptor of the one listening
// socket. Only that thread runs it (the hint lets asio keep what it posts to
// itself in a private queue); other threads only post to it.
struct Unit {
  // Declared first: the acceptor and the timer are built on it and must be destroyed before it.
  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor{io};
  asio::ip::tcp::endpoint peer;  // of the connection being accepted
  asio::steady_timer retry{io};
  ThreadLoad load;
};

struct UpdateServer::State : ConnectionHost {
  State(Content c, ServerConfig cfg)
      : m_config(std::move(cfg)), m_content(std::make_shared<const Content>(std::move(c))) {}

  ~State() override {
    {
      // Setting the flag under the lock keeps the reloader from missing it between testing its
      // condition and going to sleep. The join then waits for a reload already running.
      std::lock_guard lock(reload_mutex);
      reload_quit = true;
    }
    reload_wanted.notify_all();
    if (reloader.joinable()) reloader.join();
  }

  const ServerConfig& config() const override { return m_config; }
  void Log(std::string_view line) override {
    std::lock_guard lock(log_mutex);
    m_config.log(line);
  }
  void OnClosed(Connection* connection) override {
    std::lock_guard lock(mutex);
    live.erase(connection);
    if (stopping && live.empty()) {
      asio::post(control, [this] { drain->cancel(); });
    }
  }

  std::shared_ptr<const Content> CurrentContent() {
    std::lock_guard lock(mutex);
    return m_content;
  }

  void Accept(Unit& unit);
  void OnAccept(Unit& unit, const asio::error_code& ec, asio::ip::tcp::socket socket);
  bool Admit(Unit& unit, asio::ip::tcp::socket socket);
  void BeginStop();
  void WaitForSignal();
  platform::Status Reload();
  platform::Status ReloadOnce();
  void RunReloader();

  ServerConfig m_config;
  std::vector<std::unique_ptr<Unit>> units;  // one per thread
  std::uint16_t port = 0;

  // Signals and the drain timer live on the first unit's context.
  asio::any_io_executor control;
  // Both come after units, so they are destroyed before the io_context they use.
  std::optional<asio::signal_set> signals;
  std::optional<asio::steady_timer> drain;

  std::mutex mutex;  // guards the three below
  std::shared_ptr<const Content> m_content;
  std::map<Connection*, std::weak_ptr<Connection>> live;
  bool stopping = false;

  std::mutex log_mutex;  // one line at a time, whole

  // SIGHUP wakes this thread, so a long signature check never holds up
  // the serving threads.
  std::mutex reload_mutex;
  std::condition_variable reload_wanted;
  bool reload_pending = false;
  bool reload_quit = false;
  std::mutex reload_run;  // one reload at a time
  std::thread reloader;
};

// Keeps one asynchronous accept outstanding per unit. OnAccept queues the next one, so two never
// write to unit.peer at once.
void UpdateServer::State::Accept(Unit& unit) {
  unit.acceptor.async_accept(
      unit.io, unit.peer, [this, &unit](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        OnAccept(unit, ec, std::move(socket));
      });
}

void UpdateServer::State::OnAccept(Unit& unit, const asio::error_code& ec,
                                   asio::ip::tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
    }
    // Out of descriptors and the like: try again shortly instead of spinning.
    std::fprintf(stderr, "update-server: accept: %s\n", ec.message().c_str());
    unit.retry.expires_after(std::chrono::milliseconds(100));
    unit.retry.async_wait([this, &unit](const asio::error_code& e) {
      if (!e) Accept(unit);
    });
    return;
  }
  if (!Admit(unit, std::move(socket))) return;
  // One connection per turn of this thread's loop: a thread waiting for
  // work takes the next one at once, a busy one only after a turn of its
  // transfers, so the queue goes to the threads with time for it.
  Accept(unit);
}

// False when the server is stopping.
bool UpdateServer::State::Admit(Unit& unit, asio::ip::tcp::socket socket) {
  std::string address = unit.peer.address().to_string();
  std::string who = address + ":" + std::to_string(unit.peer.port());
  std::unique_lock lock(mutex);
  if (stopping) return false;
  if (live.size() >= m_config.max_connections) {
    lock.unlock();
    if (m_config.metrics) m_config.metrics->ConnectionRefused();
    Log(AccessLogLine(who, "-", {}, 0,
                      "refused: " + std::to_string(m_config.max_connections) + " connections"));
    asio::error_code ignored;
    socket.close(ignored);
    return true;
  }
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(who),
                                                 std::move(address), *this, unit.load, m_content);
  live[connection.get()] = connection;
  lock.unlock();
  asio::dispatch(connection->executor(), [connection] { connection->Start(); });
  return true;
}

void UpdateServer::State::BeginStop() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    stopping = true;
    for (auto& [_, weak] : live) {
      if (auto c = weak.lock()) connections.push_back(std::move(c));
    }
  }
  asio::error_code ignored;
  if (signals) signals->cancel(ignored);
  for (auto& unit : units) {
    asio::post(unit->io, [u = unit.get()] {
      asio::error_code e;
      u->acceptor.close(e);
      u->retry.cancel();
    });
  }
  for (auto& c : connections) {
    asio::post(c->executor(), [c] { c->Stop(); });
  }
  if (connections.empty()) return;
  drain->expires_after(m_config.drain_timeout);
  drain->async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    std::vector<std::shared_ptr<Connection>> left;
    {
      std::lock_guard lock(mutex);
      for (auto& [_, weak] : live) {
        if (auto c = weak.lock()) left.push_back(std::move(c));
      }
    }
    for (auto& c : left) {
      asio::post(c->executor(), [c] { c->Finish("stopped while sending"); });
    }
  });
}

void UpdateServer::State::WaitForSignal() {
  signals->async_wait([this](const asio::error_code& e, int signal) {
    if (e) return;
    if (signal == SIGHUP) {
      {
        std::lock_guard lock(reload_mutex);
        reload_pending = true;
      }
      reload_wanted.notify_all();
      return WaitForSignal();
    }
    m_config.notice(signal == SIGTERM ? "update-server: SIGTERM, stopping"
                                      : "update-server: SIGINT, stopping");
    BeginStop();
  });
}

void UpdateServer::State::RunReloader() {
  std::unique_lock lock(reload_mutex);
  for (;;) {
    reload_wanted.wait(lock, [this] { return reload_pending || reload_quit; });
    if (reload_quit) return;
    // Cleared before the reload, so a SIGHUP arriving during it causes one more. Several that
    // arrive together become a single reload.
    reload_pending = false;
    // Reload runs unlocked; otherwise the signal handler would block a serving thread on this
    // mutex.
    lock.unlock();
    (void)Reload();  // it says what happened
    lock.lock();
  }
}

platform::Status UpdateServer::State::Reload() {
  std::lock_guard one_at_a_time(reload_run);
  platform::Status done = ReloadOnce();
  if (m_config.metrics) m_config.metrics->Reloaded(done.ok());
  return done;
}

platform::Status UpdateServer::State::ReloadOnce() {
  if (!m_config.load) {
    m_config.notice("update-server: reload: this server has no content source");
    return platform::Status::Error("no content source");
  }
  auto loaded = m_config.load();
  if (!loaded) {
    m_config.notice("update-server: reload failed, still serving the previous content: " +
                    loaded.message());
    return loaded.status();
  }
  auto fresh = std::make_shared<const Content>(std::move(loaded).value());
  std::size_t products = fresh->products.size();
  std::string root = fresh->root;
  // Every client would get "unknown project": a half-written or stray
  // manifest, not a way to take the products down. Reloads run one at a
  // time, so what is served cannot change between this look and the swap.
  if (std::size_t served = CurrentContent()->products.size(); products == 0 && served != 0) {
    const std::string why = root + "/" + kManifestName +
                            ": names no product (the running content serves " +
                            std::to_string(served) + ")";
    m_config.notice("update-server: reload failed, still serving the previous content: " + why);
    return platform::Status::Error(why);
  }
  {
    std::lock_guard lock(mutex);
    m_content = std::move(fresh);
  }
  m_config.notice("update-server: reloaded " + root + ": " + std::to_string(products) +
                  " products" + (CurrentContent()->updater ? " and an updater build" : ""));
  return platform::Status::Ok();
}

platform::Result<std::unique_ptr<UpdateServer>> UpdateServer::Create(Content content,
                                                                     ServerConfig config) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!config.log) config.log = [](std::string_view line) { WriteLine(stdout, line); };
  if (!config.notice) config.notice = [](std::string_view line) { WriteLine(stderr, line); };
  if (config.max_connections == 0) return platform::Status::Error("--max-connections must be >= 1");
  if (config.max_requests == 0) return platform::Status::Error("--max-requests must be >= 1");
  if (config.threads == 0) return platform::Status::Error("--threads must be >= 1");
  auto state = std::make_unique<State>(std::move(content), std::move(config));
  const ServerConfig& cfg = state->m_config;
  std::string where = cfg.bind_address + ":" + std::to_string(cfg.port);
  asio::error_code ec;
  auto address = asio::ip::make_address(cfg.bind_address, ec);
  if (ec) return platform::Status::Error("bad bind address \"" + cfg.bind_address + "\"");
  // All threads accept from one listening socket: each new connection goes
  // to a thread that is free to take it, and stays there. Listeners of
  // their own (SO_REUSEPORT) would get the connections by a hash of the
  // addresses, busy or not, and a connection waiting for a busy thread
  // could not go to an idle one.
  asio::ip::tcp::endpoint endpoint(address, cfg.port);
  auto first = std::make_unique<Unit>();
  if (first->acceptor.open(endpoint.protocol(), ec) ||
      first->acceptor.set_option(asio::socket_base::reuse_address(true), ec) ||
      first->acceptor.bind(endpoint, ec) ||
      first->acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    return platform::Status::Error("cannot listen on " + where + ": " + ec.message());
  }
  const int listening = first->acceptor.native_handle();
  const std::uint16_t port = first->acceptor.local_endpoint().port();
  state->units.push_back(std::move(first));
  for (unsigned i = 1; i < cfg.threads; ++i) {
    auto unit = std::make_unique<Unit>();
    platform::UniqueFd fd(::fcntl(listening, F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) {
      return platform::Status::Error("cannot listen on " + where + ": " + std::strerror(errno));
    }
    if (unit->acceptor.assign(endpoint.protocol(), fd.get(), ec)) {
      return platform::Status::Error("cannot listen on " + where + ": " + ec.message());
    }
    fd.release();
    state->units.push_back(std::move(unit));
  }
  state->port = port;
  State* s = state.get();
  s->control = s->units[0]->io.get_executor();
  s->drain.emplace(s->control);
  if (cfg.handle_signals) {
    s->signals.emplace(s->control, SIGTERM, SIGINT, SIGHUP);
    s->WaitForSignal();
    s->reloader = std::thread([s] { s->RunReloader(); });
  }
  for (auto& unit : s->units) s->Accept(*unit);
  return std::make_unique<UpdateServer>(std::move(state));
}

UpdateServer::UpdateServer(std::unique_ptr<State> state) : m_state(std::move(state)) {}

UpdateServer::~UpdateServer() = default;

std::uint16_t UpdateServer::port() const { return m_state->port; }

void UpdateServer::Run() {
  State* s = m_state.get();
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread runs unit 0: with 4 threads, three are created here.
  for (std::size_t i = 1; i < s->units.size(); ++i) {
    threads.emplace_back([&io = s->units[i]->io] { io.run(); });
  }
  s->units[0]->io.run();
  for (auto& t : threads) t.join();
}

void UpdateServer::Stop() {
  State* s = m_state.get();
  // Posted rather than called, so a stop requested before Run takes effect once Run starts.
  asio::post(s->control, [s] { s->BeginStop(); });
}

platform::Status UpdateServer::Reload() { return m_state->Reload(); }

}  // namespace server
