// Download throughput of update-server on loopback, against nginx serving
// the same file with sendfile. Both are driven by the same raw-socket
// client threads and both run one worker, so the figures compare servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "server/content.h"
#include "server/update_server.h"
#include "update/protocol.h"
#include "update/signature.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int buffer = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `limit` bytes or the peer closes; returns the count.
std::uint64_t Drain(int fd, std::uint64_t limit) {
  std::vector<char> buffer(1 << 16);
  std::uint64_t total = 0;
  while (total < limit) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

void SendAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::uint64_t FetchProduct(std::uint16_t port) {
  int fd = Connect(port);
  if (fd < 0) return 0;
  auto request = update::BuildProductUpdate({u"Bench", u"big", 0});
  SendAll(fd, request.data(), request.size());
  std::uint8_t head[update::kHeaderSize + update::kProductInfoAnsSize];
  std::size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  auto ans = update::DecodeProductInfoAns(std::span(head).subspan(update::kHeaderSize));
  std::uint64_t bytes = Drain(fd, ans.dwFileSize);
  ::close(fd);
  return bytes;
}

std::uint64_t FetchHttp(std::uint16_t port) {
  int fd = Connect(port);
  if (fd < 0) return 0;
  std::string request = "GET /big.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  SendAll(fd, request.data(), request.size());
  std::uint64_t bytes = Drain(fd, UINT64_MAX);
  ::close(fd);
  return bytes;
}

// GB/s of `clients` threads each running `fetch` once.
template <typename Fetch>
double Measure(int clients, std::uint64_t expected, Fetch fetch) {
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> bytes(static_cast<std::size_t>(clients));
  auto begin = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] { bytes[static_cast<std::size_t>(i)] = fetch(); });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::uint64_t total = 0;
  for (auto b : bytes) {
    if (b < expected)
      std::fprintf(stderr, "short download: %llu of %llu\n", static_cast<unsigned long long>(b),
                   static_cast<unsigned long long>(expected));
    total += b;
  }
  return static_cast<double>(total) / seconds / 1e9;
}

std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// nginx with one worker and sendfile, in the foreground; -1 when absent.
pid_t StartNginx(const fs::path& dir, std::uint16_t port) {
  fs::create_directories(dir / "nginx");
  std::ofstream(dir / "nginx.conf")
      << "daemon off; master_process off; worker_processes 1; error_log stderr error;\n"
      << "pid " << (dir / "nginx.pid").string() << ";\n"
      << "events { worker_connections 256; }\n"
      << "http { access_log off; sendfile on; tcp_nopush on;\n"
      << "  client_body_temp_path " << (dir / "nginx").string() << ";\n"
      << "  proxy_temp_path " << (dir / "nginx").string() << ";\n"
      << "  fastcgi_temp_path " << (dir / "nginx").string() << ";\n"
      << "  uwsgi_temp_path " << (dir / "nginx").string() << ";\n"
      << "  scgi_temp_path " << (dir / "nginx").string() << ";\n"
      << "  server { listen 127.0.0.1:" << port << "; root " << (dir / "content").string()
      << "; } }\n";
  std::vector<std::string> args = {"/usr/sbin/nginx", "-p", dir.string(), "-c",
                                   (dir / "nginx.conf").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (!fs::exists(args[0]) || posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ)) {
    return -1;
  }
  for (int i = 0; i < 100; ++i) {  // up to 2 s for it to listen
    int fd = Connect(port);
    if (fd >= 0) {
      ::close(fd);
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("bench_server_throughput: update-server download speed on loopback, vs nginx");
  int size_mb = 256;
  int clients = 4;
  int rounds = 3;
  app.add_option("--size-mb", size_mb, "size of the served file")
      ->capture_default_str()
      ->check(CLI::Range(1, 4000));
  app.add_option("--clients", clients, "concurrent downloads")
      ->capture_default_str()
      ->check(CLI::Range(1, 256));
  app.add_option("--rounds", rounds, "rounds; the best is reported")
      ->capture_default_str()
      ->check(CLI::Range(1, 20));
  CLI11_PARSE(app, argc, argv);

  fs::path dir = fs::temp_directory_path() / ("bench_server_" + std::to_string(::getpid()));
  fs::create_directories(dir / "content");
  const std::uint64_t payload = static_cast<std::uint64_t>(size_mb) << 20;
  {
    std::ofstream out(dir / "content/big.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < size_mb; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  update::KeyPair keys = update::GenerateKeyPair();
  if (auto s = update::SignFile((dir / "content/big.bin").string(), keys.secret_key, "big", 2);
      !s) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }
  std::ofstream(dir / "content/manifest.ini")
      << "[product Bench/big]\nversion=2\npatch.0=big.bin\n";
  const std::uint64_t served = payload + update::kSignatureBlockSize;

  auto content = server::LoadContent((dir / "content").string());
  if (!content) {
    std::fprintf(stderr, "%s\n", content.message().c_str());
    return 1;
  }
  server::ServerConfig config;
  config.port = 0;
  config.max_connections = 1024;
  config.log = [](std::string_view) {};
  auto srv = server::UpdateServer::Create(std::move(content).value(), config);
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.message().c_str());
    return 1;
  }
  std::thread runner([&] { (*srv)->Run(); });
  const std::uint16_t port = (*srv)->port();
  FetchProduct(port);  // warm the page cache
  double ours = 0;
  for (int r = 0; r < rounds; ++r) {
    ours = std::max(ours, Measure(clients, served, [&] { return FetchProduct(port); }));
  }
  (*srv)->Stop();
  runner.join();

  std::printf("file %d MiB, %d concurrent downloads, best of %d, one server thread\n", size_mb,
              clients, rounds);
  std::printf("update-server  %.2f GB/s\n", ours);
  const std::uint16_t nginx_port = FreePort();
  pid_t nginx = StartNginx(dir, nginx_port);
  if (nginx > 0) {
    double theirs = 0;
    for (int r = 0; r < rounds; ++r) {
      theirs = std::max(theirs, Measure(clients, payload, [&] { return FetchHttp(nginx_port); }));
    }
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
    std::printf("nginx          %.2f GB/s (HTTP/1.0, sendfile on, 1 worker)\n", theirs);
    std::printf("ratio          %.2f (update-server / nginx)\n", ours / theirs);
  } else {
    std::printf("nginx          not available\n");
  }
  fs::remove_all(dir);
  return 0;
}
