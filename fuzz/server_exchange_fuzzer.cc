// The server's request parsing and exchange state machine: a real
// Connection on a loopback socket, fed the input's records as the client's
// writes, one after another, then the client's half-close. The connection
// must end by itself within the bound (no wait without end), and its
// access-log line stays one line whatever names the client sends.
#include <poll.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>

#include "fuzz_content.h"
#include "fuzz_support.h"
#include "server/connection.h"
#include "server/content.h"
#include "server/update_server.h"

namespace {

using asio::ip::tcp;

class Host : public server::ConnectionHost {
 public:
  explicit Host(server::Content content)
      : content(std::make_shared<const server::Content>(std::move(content))) {
    m_config.idle_timeout = std::chrono::seconds(1);
  }
  const server::ServerConfig& config() const override { return m_config; }
  void Log(std::string_view line) override {
    for (char c : line) {
      fuzz::Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F,
                    "an access-log line holds no control character");
    }
  }
  void OnClosed(server::Connection*) override { closed = true; }

  bool closed = false;
  std::shared_ptr<const server::Content> content;
  server::ThreadLoad load;

 private:
  server::ServerConfig m_config;
};

struct World {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::unique_ptr<Host> host;
};

World& TheWorld() {
  static World* world = [] {
    auto* w = new World;
    auto root = fuzz::FreshFolder("content");
    fuzz::MakeContentFolder(root);
    auto content = server::LoadContent(root.string(), &fuzz::TestKeys().public_key);
    fuzz::Require(content.ok(), "example content loads");
    w->host = std::make_unique<Host>(std::move(*content));
    return w;
  }();
  return *world;
}

// Reads what the server has sent so far; false once the server has closed.
bool Drain(tcp::socket& client, std::uint64_t& received) {
  std::uint8_t buffer[65536];
  for (;;) {
    asio::error_code ec;
    std::size_t n = client.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block) return true;
    if (ec) return false;
    received += n;
  }
}

// The driver's timer signal may interrupt a blocking connect, which then
// goes on in the background; a non-blocking connect and a poll that is
// simply repeated give exactly one connection.
void Connect(tcp::socket& client, const tcp::endpoint& to) {
  asio::error_code ec;
  client.open(tcp::v4(), ec);
  fuzz::Require(!ec, "client socket");
  client.non_blocking(true, ec);
  client.connect(to, ec);
  if (ec == asio::error::in_progress || ec == asio::error::would_block) {
    pollfd p{client.native_handle(), POLLOUT, 0};
    while (::poll(&p, 1, 2000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(client.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length);
    fuzz::Require(error == 0, "connected to the acceptor");
  } else {
    fuzz::Require(!ec, "connected to the acceptor");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Init();
  TheWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& world = TheWorld();
  world.host->closed = false;
  tcp::socket client(world.io);
  Connect(client, world.acceptor.local_endpoint());
  tcp::socket accepted(world.io);
  asio::error_code ec;
  do {
    world.acceptor.accept(accepted, ec);
  } while (ec == asio::error::interrupted);
  fuzz::Require(!ec, "accepted");
  auto connection =
      std::make_shared<server::Connection>(std::move(accepted), "127.0.0.1", "127.0.0.1",
                                           *world.host, world.host->load, world.host->content);
  connection->Start();

  std::uint64_t received = 0;
  bool open = true;
  for (auto record : fuzz::SplitRecords({data, size})) {
    std::size_t done = 0;
    while (open && done < record.size()) {
      asio::error_code write_error;
      done +=
          client.write_some(asio::buffer(record.data() + done, record.size() - done), write_error);
      if (write_error && write_error != asio::error::would_block) open = false;
      world.io.poll();
      open = open && Drain(client, received);
    }
    world.io.poll();
    if (!(open && Drain(client, received))) break;
  }
  asio::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
  connection.reset();

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (!world.host->closed) {
    fuzz::Require(std::chrono::steady_clock::now() < deadline,
                  "the connection ends after the client's half-close");
    world.io.run_for(std::chrono::milliseconds(1));
    Drain(client, received);
  }
  client.close(ignored);
  // Nothing of this input may stay queued for the next one.
  world.io.run_for(std::chrono::milliseconds(0));
  world.io.restart();
  return 0;
}
