// Download throughput of update-server on loopback against nginx serving the
// same files with sendfile, both with the same number of threads (nginx:
// worker processes), driven by the same raw-socket client threads. Then
// 1,000 concurrent product exchanges checked byte for byte with the
// server's peak memory, and a reload during 200 running exchanges.
//
// The server is the update-server program in a process of its own, so its
// CPU time and memory are its own; the clients run here. Both servers write
// an access-log line per connection to a file (nginx's default format,
// unbuffered), so both do the same work per download. Each figure is
// printed beside its goal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "exchange_client.h"
#include "support/bench_stats.h"
#include "wire/protocol.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;

// Returns a blocking socket that the caller must close, or -1 if the connection is refused or
// fails.
int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The receive buffer is set before connect because TCP agrees its window scaling during the
  // handshake; a larger buffer set later could not be fully used.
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

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Reads until `limit` bytes or the peer closes; returns the count. With
// `expected`, the bytes are compared as they come (after the HTTP head when
// `http`): a difference returns 0, which the round reports as short.
std::uint64_t Drain(int fd, std::uint64_t limit, const std::string* expected = nullptr,
                    bool http = false) {
  std::vector<char> buffer(1 << 16);
  std::uint64_t total = 0;
  std::uint64_t body = 0;  // bytes of the body compared
  std::string head;
  // The head is only looked for when there is a body to compare. Without `expected` the bytes are
  // just counted, head included.
  bool in_head = http && expected != nullptr;
  bool same = true;
  while (total < limit) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // A close and an error end the loop alike; the caller tells them from a full download by the
    // count.
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
    // After a difference the rest is still read, so the server gets to finish its transfer, but it
    // is no longer compared.
    if (expected == nullptr || !same) continue;
    std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    if (in_head) {
      // The head can arrive split over several reads, even in the middle of the blank line, so it
      // is collected until the blank line is found.
      head.append(piece);
      const std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // What follows the blank line is already body. The view points into `head`, which is not
      // changed again once in_head is false.
      piece = std::string_view(head).substr(end + 4);
      in_head = false;
    }
    // The length test comes first: it stops data longer than the file, and it keeps substr from
    // being called with a start beyond the end, which would throw.
    same = body + piece.size() <= expected->size() &&
           std::string_view(*expected).substr(body, piece.size()) == piece;
    body += piece.size();
  }
  // Equal bytes are not enough: a body that ends early, or an HTTP head that never ended, also
  // counts as a difference.
  if (expected != nullptr && (!same || in_head || body != expected->size())) return 0;
  return total;
}

// send may take only part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL turns
// a closed peer into an error instead of a SIGPIPE that would end the benchmark. An error just
// returns; the caller sees it as a short download.
void SendAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Sends one product request, reads the fixed-size answer and then as many file bytes as the answer
// announces. Returns 0 when the connection fails or, with `expected`, when the content differs.
std::uint64_t FetchProduct(std::uint16_t port, const std::u16string& name,
                           const std::string* expected = nullptr) {
  int fd = Connect(port);
  if (fd < 0) return 0;
  auto request = wire::BuildProductUpdate({u"Bench", name, 0});
  SendAll(fd, request.data(), request.size());
  std::uint8_t head[wire::kHeaderSize + wire::kProductInfoAnsSize];
  std::size_t got = 0;
  // Each read asks only for what is still missing from the answer, so the first byte of the file
  // stays in the socket for Drain.
  while (got < sizeof head) {
    ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  auto ans = wire::DecodeProductInfoAns(std::span(head).subspan(wire::kHeaderSize));
  std::uint64_t bytes = Drain(fd, ans.dwFileSize, expected);
  ::close(fd);
  return bytes;
}

std::uint64_t FetchHttp(std::uint16_t port, const std::string& path,
                        const std::string* expected = nullptr) {
  int fd = Connect(port);
  if (fd < 0) return 0;
  std::string request = "GET /" + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  SendAll(fd, request.data(), request.size());
  // An HTTP/1.0 request without keep-alive makes the server close after the body, so the close
  // ends the read and no limit is needed.
  std::uint64_t bytes = Drain(fd, UINT64_MAX, expected, true);
  ::close(fd);
  return bytes;
}

// One round of one server. short_download is set when a fetch returned less than the expected
// size, which includes the 0 of a failed connection or a differing byte.
struct Round {
  double gbps = 0;
  double cpu = 0;  // server CPU seconds
  double wall = 0;
  double peak_mib = 0;  // the server's, its processes added up
  bool short_download = false;
};

// The server's processes: update-server alone, or nginx's master and workers.
std::vector<pid_t> ServerPids(pid_t server, bool children) {
  std::vector<pid_t> pids{server};
  if (children) {
    // The children are looked up on each call, so the list holds the workers alive at that moment.
    for (pid_t child : bench::ChildPids(server)) pids.push_back(child);
  }
  return pids;
}

// `clients` threads each running `fetch` once; the server's CPU (to the
// nanosecond) and peak memory from /proc.
template <typename Fetch>
Round Measure(int clients, std::uint64_t expected, pid_t server, bool children, Fetch fetch) {
  // Without the reset, the peak of an earlier round would show up in this one.
  for (pid_t pid : ServerPids(server, children)) bench::ResetPeak(pid);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(clients));
  // Sized before the threads start and written by each thread only at its own index, so no lock is
  // needed.
  std::vector<std::uint64_t> bytes(static_cast<std::size_t>(clients));
  double cpu_before = bench::ProcessCpuSeconds(server, children);
  auto begin = Clock::now();
  for (int i = 0; i < clients; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] { bytes[static_cast<std::size_t>(i)] = fetch(); });
  }
  for (auto& t : threads) t.join();
  Round round;
  // The time runs from before the first thread is created to the last join, so it includes thread
  // start-up and connecting, for both servers alike.
  round.wall = std::chrono::duration<double>(Clock::now() - begin).count();
  round.cpu = bench::ProcessCpuSeconds(server, children) - cpu_before;
  for (pid_t pid : ServerPids(server, children)) {
    // Each process has its peak at its own time, and pages shared between them count in each, so
    // for nginx the sum can exceed what was in use at any one moment.
    round.peak_mib += static_cast<double>(bench::PeakRssKiB(pid)) / 1024.0;
  }
  std::uint64_t total = 0;
  for (auto b : bytes) {
    round.short_download = round.short_download || b < expected;
    total += b;
  }
  round.gbps = static_cast<double>(total) / round.wall / 1e9;
  return round;
}

// nginx with `workers` worker processes and sendfile, in the foreground.
pid_t StartNginx(const fs::path& dir, std::uint16_t port, unsigned workers, bool access_log) {
  fs::create_directories(dir / "nginx");
  const std::string log = access_log ? (dir / "nginx-access.log").string() : "off";
  // "daemon off" keeps the master as the spawned process, so its pid can be stopped and its
  // workers found as its children. The temp paths lie in the benchmark's folder so that nginx
  // needs no rights elsewhere. The stream closes with the statement, before nginx reads the file.
  std::ofstream(dir / "nginx.conf")
      << "daemon off; worker_processes " << workers << "; error_log stderr error;\n"
      << "pid " << (dir / "nginx.pid").string() << ";\n"
      << "events { worker_connections 4096; }\n"
      << "http { access_log " << log << "; sendfile on; tcp_nopush on;\n"
      << "  client_body_temp_path " << (dir / "nginx").string() << ";\n"
      << "  proxy_temp_path " << (dir / "nginx").string() << ";\n"
      << "  fastcgi_temp_path " << (dir / "nginx").string() << ";\n"
      << "  uwsgi_temp_path " << (dir / "nginx").string() << ";\n"
      << "  scgi_temp_path " << (dir / "nginx").string() << ";\n"
      << "  server { listen 127.0.0.1:" << port << "; root " << (dir / "content").string()
      << "; } }\n";
  // A missing nginx is not an error: main then prints the update-server figures without a ratio.
  if (!fs::exists("/usr/sbin/nginx")) return -1;
  pid_t pid =
      bench::Spawn({"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()});
  // The caller gets either a server that accepts connections or -1; one that does not listen
  // within 3 seconds is killed.
  if (pid > 0 && bench::WaitListening(port, std::chrono::seconds(3))) return pid;
  bench::StopChild(pid, SIGKILL);
  return -1;
}

// The update-server program beside this one, its access log to a file.
// SIGTERM stops it, SIGHUP reloads the content folder.
pid_t StartServer(const fs::path& dir, unsigned threads, std::uint16_t* port) {
  *port = bench::UnusedPort();
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "update-server";
  pid_t pid = bench::Spawn(
      {program.string(), "serve", "--root", (dir / "content").string(), "--port",
       std::to_string(*port), "--threads", std::to_string(threads), "--max-connections", "4096"},
      (dir / "update-server.log").string());
  // As with nginx, a pid is returned only once the port accepts connections. Main treats -1 here
  // as fatal, since there is nothing to measure without this server.
  if (pid > 0 && bench::WaitListening(*port, std::chrono::seconds(10))) return pid;
  bench::StopChild(pid, SIGKILL);
  return -1;
}

// Throughput, wall and server CPU, each median (min, max); CPU also per
// connection, the figure that load on the machine moves least.
void PrintRounds(const char* who, const std::vector<Round>& rounds, int clients) {
  std::vector<double> gbps, cpu, wall, peak;
  bool short_download = false;
  for (const Round& r : rounds) {
    gbps.push_back(r.gbps);
    cpu.push_back(r.cpu);
    wall.push_back(r.wall);
    peak.push_back(r.peak_mib);
    short_download = short_download || r.short_download;
  }
  auto g = bench::SpreadOf(gbps);
  auto c = bench::SpreadOf(cpu);
  auto w = bench::SpreadOf(wall);
  auto p = bench::SpreadOf(peak);
  // CPU per connection is the median divided by the clients, in microseconds: 0.064 s over 32
  // clients is 0.002 s, printed as 2000 us. One short round is enough to mark the whole line.
  std::printf(
      "    %-14s %6.2f GB/s (%.2f, %.2f)  wall %.3f s (%.3f, %.3f)  server CPU %.3f s "
      "(%.3f, %.3f), %.0f us per connection, peak %.1f MiB (%.1f, %.1f)%s\n",
      who, g.median, g.min, g.max, w.median, w.min, w.max, c.median, c.min, c.max,
      c.median / clients * 1e6, p.median, p.min, p.max,
      short_download ? "  SHORT OR DIFFERING DOWNLOADS" : "");
}

// Used for the CPU ratio only, which main computes when nginx ran, so `rounds` holds at least the
// five rounds that --runs enforces.
double MedianCpu(const std::vector<Round>& rounds) {
  std::vector<double> cpu;
  cpu.reserve(rounds.size());
  for (const Round& r : rounds) cpu.push_back(r.cpu);
  return bench::SpreadOf(cpu).median;
}

double MedianGbps(const std::vector<Round>& rounds) {
  std::vector<double> gbps;
  gbps.reserve(rounds.size());
  for (const Round& r : rounds) gbps.push_back(r.gbps);
  return bench::SpreadOf(gbps).median;
}

// New sockets' congestion control. Under bbr, which paces with a timer of
// its own, a one-connection round runs at one of two speeds whatever the
// server; both servers meet the same.
std::string CongestionControl() {
  std::string name;
  // The stream reads one word, leaving out the newline. If the file cannot be opened the name
  // stays empty and "unknown" is returned.
  std::ifstream("/proc/sys/net/ipv4/tcp_congestion_control") >> name;
  return name.empty() ? "unknown" : name;
}

// The CPUs this process may use, in order.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  // On failure the list is empty, and main then leaves out pinning because there are not more CPUs
  // than threads.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  }
  return out;
}

// Binds the calling thread, and what it starts from now on, to `cpus`.
void PinTo(const std::vector<int>& cpus) {
  // Threads and child processes inherit the mask of the thread that creates them. Main relies on
  // this by pinning itself just before it starts the servers, then again before it starts the
  // clients.
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

std::string CpuList(const std::vector<int>& cpus) {
  std::string out;
  for (int cpu : cpus) out += (out.empty() ? "" : ",") + std::to_string(cpu);
  return out;
}

const char* Goal(bool met) { return met ? "met" : "NOT MET"; }

// Reads "1,4,32" as 1, 4 and 32: the last number has no comma, so the end of the text serves as
// one. Empty text gives an empty list and a trailing comma is accepted, but an empty item between
// two commas makes stoul throw.
std::vector<unsigned> ParseList(const std::string& text) {
  std::vector<unsigned> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(static_cast<unsigned>(std::stoul(text.substr(at, comma - at))));
    at = comma + 1;
  }
  return out;
}

// 1,000 exchanges (product plus sub-product), every byte checked.
void ManyExchanges(std::uint16_t port, pid_t server, const bench::Catalog& catalog, int count,
                   int client_threads) {
  // The peak and the CPU time are taken from here on, so the throughput rounds before do not count
  // in this figure.
  bench::ResetPeak(server);
  double cpu_before = bench::ProcessCpuSeconds(server);
  auto begin = Clock::now();
  std::vector<std::unique_ptr<bench::ExchangeSet>> sets;
  sets.reserve(static_cast<std::size_t>(client_threads));
  for (int t = 0; t < client_threads; ++t) {
    sets.push_back(std::make_unique<bench::ExchangeSet>(Loopback(port), u"Bench", u"many"));
  }
  // All connections open before any is served to the end.
  for (int i = 0; i < count; ++i) {
    sets[static_cast<std::size_t>(i % client_threads)]->Start(1, &catalog);
  }
  std::vector<std::thread> threads;
  threads.reserve(sets.size());
  for (auto& set : sets) {
    // The deadline bounds the run, so an exchange that hangs ends up among the failures instead of
    // blocking the join.
    threads.emplace_back([&set] { set->Run(Clock::now() + std::chrono::seconds(120)); });
  }
  for (auto& t : threads) t.join();
  double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  std::size_t ok = 0;
  std::uint64_t bytes = 0;
  // Only the first failure's text is kept, as a sample beside the count.
  std::string first_error;
  for (auto& set : sets) {
    for (std::size_t i = 0; i < set->size(); ++i) {
      const auto& o = set->outcome(i);
      ok += o.ok;
      bytes += o.bytes;
      if (!o.ok && first_error.empty()) first_error = o.error;
    }
  }
  // Read while the server is still running; main stops it only after the exchange figures.
  const double peak_mib = static_cast<double>(bench::PeakRssKiB(server)) / 1024.0;
  std::printf(
      "  %d concurrent exchanges: %zu byte-exact, %zu failed%s%s; %.2f GB/s, wall %.2f s, "
      "server CPU %.2f s, server peak memory %.1f MiB\n"
      "    goal: all byte-exact (%s), peak memory below 64 MiB (%s)\n",
      count, ok, static_cast<std::size_t>(count) - ok, first_error.empty() ? "" : ": ",
      first_error.c_str(), static_cast<double>(bytes) / wall / 1e9, wall,
      bench::ProcessCpuSeconds(server) - cpu_before, peak_mib,
      Goal(ok == static_cast<std::size_t>(count)), Goal(peak_mib < 64));
}

// 200 exchanges are past their first answer when the content changes; each
// asks for its sub-product after the reload and must get the old one.
void ReloadDuringExchanges(const fs::path& dir, std::uint16_t port, pid_t server,
                           const bench::Catalog& old_catalog, const bench::Catalog& new_catalog,
                           const std::string& new_manifest) {
  // This set is driven by the calling thread alone: it runs until the exchanges are past their
  // first answer, rests during the reload, and is run to its end further down.
  bench::ExchangeSet running(Loopback(port), u"Bench", u"reload");
  running.Start(200, &old_catalog);
  // Exchanges that are no longer running are added in, so early failures cannot hold the wait
  // until its deadline: 150 past the first answer and 50 ended make 200.
  running.Run(Clock::now() + std::chrono::seconds(30),
              [&] { return running.past_first_answer() + (200 - running.running()) >= 200; });
  const std::size_t in_flight = running.past_first_answer();
  // The manifest is written under another name and renamed over the old one. A rename within a
  // folder is atomic, so the server reads either the old manifest or the new one, not a
  // half-written one.
  std::ofstream(dir / "content/manifest.ini.new") << new_manifest;
  fs::rename(dir / "content/manifest.ini.new", dir / "content/manifest.ini");
  ::kill(server, SIGHUP);
  // New connections get the new content once the reload is through.
  bool switched = false;
  // The reload happens at some time after the signal, so it is polled for. The pauses alone allow
  // 200 times 20 ms, 4 seconds, before giving up.
  for (int i = 0; i < 200 && !switched; ++i) {
    bench::ExchangeSet probe(Loopback(port), u"Bench", u"reload");
    // The probe is checked against the new catalog, so an answer with the old content counts as
    // failed and the loop tries again.
    probe.Start(1, &new_catalog);
    probe.Run(Clock::now() + std::chrono::seconds(10));
    switched = probe.outcome(0).ok;
    if (!switched) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The old files go; the running exchanges still have them open.
  fs::remove(dir / "content/reload2.bin");
  // The sub-product goes as well, so requests for it from here on can only be met from what the
  // server already holds of the old content.
  fs::remove(dir / "content/reloadsub2.bin");
  bench::ExchangeSet fresh(Loopback(port), u"Bench", u"reload");
  fresh.Start(20, &new_catalog);
  // The new connections are served while the old exchanges are still paused, so both contents are
  // in use at the same time.
  fresh.Run(Clock::now() + std::chrono::seconds(30));
  // Resumes the paused exchanges, which now fetch what remains and are checked against the old
  // catalog.
  running.Run(Clock::now() + std::chrono::seconds(60));
  std::size_t old_ok = 0, new_ok = 0;
  std::string error;
  for (std::size_t i = 0; i < running.size(); ++i) {
    old_ok += running.outcome(i).ok;
    if (!running.outcome(i).ok && error.empty()) error = running.outcome(i).error;
  }
  for (std::size_t i = 0; i < fresh.size(); ++i) new_ok += fresh.outcome(i).ok;
  // The goal needs all three parts: 200 old exchanges complete, a probe that saw the new content,
  // and all 20 new connections correct.
  std::printf(
      "  reload during 200 exchanges (%zu past their first answer at the SIGHUP): %zu of "
      "200 completed byte-exact with the old content%s%s; new connections on the new "
      "content: %s, %zu of 20 byte-exact\n"
      "    goal: all 200 on the old content, new connections on the new (%s)\n",
      in_flight, old_ok, error.empty() ? "" : ", first failure: ", error.c_str(),
      switched ? "yes" : "NO", new_ok, Goal(old_ok == 200 && switched && new_ok == 20));
}

}  // namespace

// An exception ends the benchmark through std::terminate, which prints it.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  CLI::App app(
      "bench_server_throughput: update-server download speed on loopback against nginx, "
      "1,000 exchanges with peak memory, a reload during 200 exchanges");
  std::string clients_text = "1,4,32,256";
  std::string threads_text = "2,4";
  int total_mb = 1024;
  int runs = 5;
  int exchanges = 1000;
  bool nginx_log = true;
  bool pin = true;
  std::string server_cpus_text, client_cpus_text;
  app.add_option("--clients", clients_text, "concurrent downloads, a list")->capture_default_str();
  app.add_option("--threads", threads_text,
                 "server threads (nginx: worker processes), a list; each gets its own table")
      ->capture_default_str();
  app.add_option("--total-mb", total_mb, "bytes per round, spread over the clients")
      ->capture_default_str()
      ->check(CLI::Range(16, 4000));
  // At least five rounds, so that one disturbed round cannot move the median far.
  app.add_option("--runs", runs, "rounds per figure; the median is reported")
      ->capture_default_str()
      ->check(CLI::Range(5, 50));
  app.add_option("--exchanges", exchanges,
                 "concurrent exchanges of the memory figure; 0: no exchange or reload figures")
      ->capture_default_str()
      ->check(CLI::Range(0, 3000));
  app.add_option("--nginx-access-log", nginx_log,
                 "nginx writes an access log as update-server does (false: access_log off)")
      ->capture_default_str();
  app.add_option("--pin", pin,
                 "each server on CPUs of its own, as many as its threads, the clients on the "
                 "others (false: wherever the kernel puts them)")
      ->capture_default_str();
  app.add_option("--server-cpus", server_cpus_text,
                 "with --pin, the servers' CPUs, a list (default: the first as many as threads)");
  app.add_option(
      "--client-cpus", client_cpus_text,
      "with --pin, the clients' CPUs, a list (default: the CPUs the servers do not use)");
  CLI11_PARSE(app, argc, argv);
  const std::vector<unsigned> client_counts = ParseList(clients_text);
  const std::vector<unsigned> thread_counts = ParseList(threads_text);
  // Read once, before the first PinTo: from then on this thread's own mask is only the part it was
  // pinned to.
  const std::vector<int> allowed = AllowedCpus();

  fs::path dir =
      fs::temp_directory_path() / ("bench_server_throughput_" + std::to_string(::getpid()));
  fs::create_directories(dir / "content");
  wire::KeyPair keys = wire::GenerateKeyPair();
  std::string manifest;
  std::vector<std::uint64_t> sizes;
  std::vector<std::string> contents;  // as served, for the checked rounds
  for (unsigned clients : client_counts) {
    // The total is split over the clients but a file is at least 1 MiB: 1024 MiB over 256 clients
    // gives 4 MiB each, while 16 MiB over 32 would be 512 KiB and is raised to 1 MiB. The inner
    // max avoids a division by zero.
    std::uint64_t size = std::max<std::uint64_t>(
        1 << 20, (static_cast<std::uint64_t>(total_mb) << 20) / std::max(1u, clients));
    std::string name = "c" + std::to_string(clients);
    std::string served = bench::WriteSignedFile((dir / "content" / (name + ".bin")).string(), size,
                                                clients, keys.secret_key, name, 2);
    // The size is that of the bytes returned by WriteSignedFile, not the size asked for, because
    // downloads are measured against the file as served.
    sizes.push_back(served.size());
    contents.push_back(served);
    // The product name and the file name share one stem, so update-server is asked for "c4" and
    // nginx for "c4.bin" and both send the same file.
    manifest += "[product Bench/" + name + "]\nversion=2\npatch.0=" + name + ".bin\n";
  }
  // The exchange figures: a product with a sub-product, then the same at
  // version 3 for the reload.
  bench::Catalog many, old_reload, new_reload;
  many[u"many"] = {2, bench::WriteSignedFile((dir / "content/many.bin").string(), 3 << 20, 1,
                                             keys.secret_key, "many", 2)};
  many[u"manysub"] = {2, bench::WriteSignedFile((dir / "content/manysub.bin").string(), 1 << 20, 2,
                                                keys.secret_key, "manysub", 2)};
  old_reload[u"reload"] = {2, bench::WriteSignedFile((dir / "content/reload2.bin").string(),
                                                     8 << 20, 3, keys.secret_key, "reload", 2)};
  // The version 3 files are in the folder from the start, but no manifest entry names them until
  // the reload.
  new_reload[u"reload"] = {3, bench::WriteSignedFile((dir / "content/reload3.bin").string(),
                                                     2 << 20, 4, keys.secret_key, "reload", 3)};
  old_reload[u"reloadsub"] = {
      2, bench::WriteSignedFile((dir / "content/reloadsub2.bin").string(), 1 << 20, 5,
                                keys.secret_key, "reloadsub", 2)};
  new_reload[u"reloadsub"] = {
      3, bench::WriteSignedFile((dir / "content/reloadsub3.bin").string(), 1 << 20, 6,
                                keys.secret_key, "reloadsub", 3)};
  manifest +=
      "[product Bench/many]\nversion=2\nsub_products=manysub\npatch.0=many.bin\n"
      "[product Bench/manysub]\nversion=2\npatch.0=manysub.bin\n";
  // Kept without the reload products, so that the reload can append its version 3 entries to the
  // same base rather than name the products twice.
  const std::string base_manifest = manifest;
  std::ofstream(dir / "content/manifest.ini")
      << base_manifest
      << "[product Bench/reload]\nversion=2\nsub_products=reloadsub\npatch.0=reload2.bin\n"
         "[product Bench/reloadsub]\nversion=2\npatch.0=reloadsub2.bin\n";

  std::printf(
      "loopback, %d runs per figure: median (min, max); clients are threads of this "
      "process, each server is its own process\n",
      runs);
  std::printf(
      "update-server: one io_context per thread, all accepting from one listening socket; "
      "nginx: HTTP/1.0, sendfile on, tcp_nopush on, worker processes = threads, one shared "
      "listening socket, access log %s\n"
      "rounds alternate between the servers; TCP congestion control: %s (the machine's, for "
      "both)\n"
      "goal: update-server at least equal to nginx at every client count (ratio >= 1.00)\n",
      nginx_log ? "on (as update-server's)" : "off", CongestionControl().c_str());
  for (unsigned threads : thread_counts) {
    std::printf("\n%u threads\n", threads);
    // Both servers get the same CPUs, the clients the rest, so the clients
    // never take a server's CPU and both servers see the same placement.
    std::vector<int> server_cpus, client_cpus;
    // At least one CPU has to remain for the clients; otherwise both lists stay empty and nothing
    // is pinned. With CPUs 0 to 7 and 2 threads, the servers get 0 and 1 and the clients 2 to 7.
    if (pin && allowed.size() > threads) {
      server_cpus.assign(allowed.begin(), allowed.begin() + threads);
      client_cpus.assign(allowed.begin() + threads, allowed.end());
      if (!server_cpus_text.empty()) {
        server_cpus.clear();
        for (unsigned cpu : ParseList(server_cpus_text))
          server_cpus.push_back(static_cast<int>(cpu));
      }
      if (!client_cpus_text.empty()) {
        client_cpus.clear();
        for (unsigned cpu : ParseList(client_cpus_text))
          client_cpus.push_back(static_cast<int>(cpu));
      }
      // Must come before both servers are started, since they take over this mask. On later passes
      // it also moves this thread back from the clients' CPUs.
      PinTo(server_cpus);
      std::printf("  servers on CPUs %s, clients on CPUs %s\n", CpuList(server_cpus).c_str(),
                  CpuList(client_cpus).c_str());
    }
    std::uint16_t port = 0;
    pid_t ours = StartServer(dir, threads, &port);
    if (ours < 0) {
      std::fprintf(stderr, "update-server did not start\n");
      return 1;
    }
    const std::uint16_t nginx_port = bench::UnusedPort();
    pid_t nginx = StartNginx(dir, nginx_port, threads, nginx_log);
    // The servers are running by now and keep their CPUs; the download threads created from here
    // on inherit the clients' mask.
    if (!client_cpus.empty()) PinTo(client_cpus);
    for (std::size_t k = 0; k < client_counts.size(); ++k) {
      const int clients = static_cast<int>(client_counts[k]);
      const std::string name = "c" + std::to_string(clients);
      // Widening character by character is enough because the name is only "c" and digits.
      const std::u16string wide(name.begin(), name.end());
      FetchProduct(port, wide);  // warm the page cache
      std::vector<Round> mine, theirs;
      // The first round of each side compares every byte with the file;
      // the rounds alternate which side goes first.
      for (int r = 0; r < runs; ++r) {
        // The checked round counts in the medians too, with the cost of comparing falling on both
        // sides.
        const std::string* check = r == 0 ? &contents[k] : nullptr;
        auto run_ours = [&] {
          // update-server is a single process, so its children are not counted; nginx does its
          // work in child processes and is measured with them.
          mine.push_back(Measure(clients, sizes[k], ours, false,
                                 [&] { return FetchProduct(port, wide, check); }));
        };
        auto run_nginx = [&] {
          if (nginx <= 0) return;
          theirs.push_back(Measure(clients, sizes[k], nginx, true,
                                   [&] { return FetchHttp(nginx_port, name + ".bin", check); }));
        };
        // Swapping the order keeps a steady change in the machine's load from always favouring the
        // same side.
        if (r % 2 == 0) {
          run_ours();
          run_nginx();
        } else {
          run_nginx();
          run_ours();
        }
      }
      std::printf("  %3d clients, %.0f MiB each\n", clients,
                  static_cast<double>(sizes[k]) / (1 << 20));
      PrintRounds("update-server", mine, clients);
      if (nginx > 0) {
        PrintRounds("nginx", theirs, clients);
        // Above 1 means update-server was faster. For the CPU ratio below it is the other way
        // round: lower is better, and up to 1.20 meets the goal.
        const double ratio = MedianGbps(mine) / MedianGbps(theirs);
        std::printf("    ratio          %.2f (update-server / nginx, medians; goal >= 1.00: %s)\n",
                    ratio, Goal(ratio >= 1.0));
        const double cpu_ratio = MedianCpu(mine) / MedianCpu(theirs);
        std::printf("    server CPU     %.2f (update-server / nginx, medians; goal <= 1.20: %s)\n",
                    cpu_ratio, Goal(cpu_ratio <= 1.2));
      }
    }
    if (nginx < 0) std::printf("  nginx not available\n");
    // nginx is stopped before the exchange figures so that it takes no CPU or memory from them.
    bench::StopChild(nginx, SIGTERM);
    // These figures come with the last thread count because the reload replaces the manifest and
    // deletes version 2 files, so a server started afterwards would find other content.
    if (threads == thread_counts.back() && exchanges > 0) {
      ManyExchanges(port, ours, many, exchanges, 4);
      ReloadDuringExchanges(
          dir, port, ours, old_reload, new_reload,
          base_manifest +
              "[product Bench/reload]\nversion=3\nsub_products=reloadsub\npatch.0=reload3.bin\n"
              "[product Bench/reloadsub]\nversion=3\npatch.0=reloadsub3.bin\n");
    }
    bench::StopChild(ours, SIGTERM);
  }
  // Removed only after the last server has been stopped, since the servers' content and logs are
  // in this folder.
  fs::remove_all(dir);
  return 0;
}
