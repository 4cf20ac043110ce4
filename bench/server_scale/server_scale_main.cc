// Three update-server processes on one content folder behind HAProxy in
// TCP mode, on loopback. 1,000 product exchanges (a product and its
// sub-product, every byte checked) start at once through the proxy; when a
// tenth have ended one server is killed. The exchanges that fail are
// matched against the proxy's log (they must all have been on the killed
// server) and retried. Reports completed, failed, retried, throughput and
// each server's peak memory.
//
// The client is ours (bench/exchange_client): the protocol on epoll, four
// threads, no updater event loop.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "exchange_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Resolving the /proc/self/exe link gives the folder of the running binary, so update-server is
// found beside it whatever the working directory is.
fs::path OwnFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The sets sit behind unique_ptr, so an ExchangeSet keeps its address while the vector grows.
// Exchanges fills `sets` before its threads start and the totals after they are joined, so a
// `during` callback can use only `sets`.
struct Run {
  std::vector<std::unique_ptr<bench::ExchangeSet>> sets;
  double wall = 0;
  std::uint64_t bytes = 0;
  std::size_t ok = 0;
  std::vector<bench::Outcome> failed;
};

// `count` exchanges over `threads` client threads; `during` runs beside them.
Run Exchanges(std::uint16_t port, const bench::Catalog& catalog, int count, int threads,
              const std::function<void(const Run&)>& during) {
  Run run;
  for (int t = 0; t < threads; ++t) {
    run.sets.push_back(std::make_unique<bench::ExchangeSet>(Loopback(port), u"Scale", u"scale"));
  }
  // Exchanges are dealt out in turn: 1,000 over 4 threads puts 250 in each set. All are started
  // before the clock and the workers, so `wall` leaves out the time spent in Start.
  for (int i = 0; i < count; ++i)
    run.sets[static_cast<std::size_t>(i % threads)]->Start(1, &catalog);
  auto begin = Clock::now();
  std::vector<std::thread> workers;
  for (auto& set : run.sets) {
    // The lambda holds a reference to an element of run.sets, so that vector must not change until
    // the joins below.
    workers.emplace_back([&set] { set->Run(Clock::now() + std::chrono::seconds(180)); });
  }
  // This runs on the calling thread between start and join. The joins wait for it, so a callback
  // that does not return would hang the run.
  if (during) during(run);
  for (auto& w : workers) w.join();
  run.wall = std::chrono::duration<double>(Clock::now() - begin).count();
  // Outcomes are read only once all workers are joined. The bytes of failed exchanges count
  // towards the total too.
  for (auto& set : run.sets) {
    for (std::size_t i = 0; i < set->size(); ++i) {
      const bench::Outcome& o = set->outcome(i);
      run.bytes += o.bytes;
      if (o.ok) {
        ++run.ok;
      } else {
        run.failed.push_back(o);
      }
    }
  }
  return run;
}

// Called from the `during` callback while the workers are still running, so ended() is read from a
// thread other than the one driving the set.
std::size_t Ended(const Run& run) {
  std::size_t n = 0;
  for (const auto& set : run.sets) n += set->ended();
  return n;
}

// Client port -> backend server name, from HAProxy's TCP log lines
// ("... 127.0.0.1:PORT [date] fe be/s2 ...").
std::map<std::uint16_t, std::string> ServersByClientPort(const fs::path& log) {
  std::map<std::uint16_t, std::string> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // Lines lacking either the client address or the backend field, such as the proxy's own
    // notices, are skipped.
    auto at = line.find("127.0.0.1:");
    auto slash = line.find(" be/");
    if (at == std::string::npos || slash == std::string::npos) continue;
    std::uint16_t port = static_cast<std::uint16_t>(std::stoul(line.substr(at + 10)));
    // The 4 is the length of " be/". With that found at 50 and the next space at 56, the length is
    // 56 - 50 - 4 = 2, which yields "s2".
    std::string server = line.substr(slash + 4, line.find(' ', slash + 4) - slash - 4);
    out[port] = server;
  }
  return out;
}

}  // namespace

// An exception ends the benchmark through std::terminate, which prints it.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  CLI::App app("bench_server_scale: three update servers behind HAProxy, one killed mid-run");
  // The lower limit of 10 keeps exchanges / 10, the point at which the server is killed, at one or
  // more. The upper limit of 5000 stays under the proxy's maxconn of 6000.
  int exchanges = 1000;
  int main_mb = 4;
  unsigned threads = 2;
  app.add_option("--exchanges", exchanges, "concurrent exchanges")
      ->capture_default_str()
      ->check(CLI::Range(10, 5000));
  app.add_option("--size-mb", main_mb, "size of the product's file (its sub-product: a quarter)")
      ->capture_default_str()
      ->check(CLI::Range(1, 256));
  app.add_option("--threads", threads, "threads of each server")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
  CLI11_PARSE(app, argc, argv);
  const std::string haproxy = "/usr/sbin/haproxy";
  if (!fs::exists(haproxy)) {
    std::fprintf(stderr, "bench_server_scale: %s is missing (scripts/setup installs it)\n",
                 haproxy.c_str());
    return 1;
  }
  const fs::path server_program = OwnFolder() / "update-server";

  fs::path dir = fs::temp_directory_path() / ("bench_server_scale_" + std::to_string(::getpid()));
  fs::create_directories(dir / "content");
  wire::KeyPair keys = wire::GenerateKeyPair();
  bench::Catalog catalog;
  // Shifting by 20 turns MiB into bytes and shifting by 18 gives a quarter of that: 4 becomes
  // 4,194,304 bytes here and 1,048,576 for the sub-product.
  catalog[u"scale"] = {2, bench::WriteSignedFile((dir / "content/scale.bin").string(),
                                                 static_cast<std::size_t>(main_mb) << 20, 1,
                                                 keys.secret_key, "scale", 2)};
  catalog[u"scalesub"] = {2, bench::WriteSignedFile((dir / "content/scalesub.bin").string(),
                                                    static_cast<std::size_t>(main_mb) << 18, 2,
                                                    keys.secret_key, "scalesub", 2)};
  // The temporary stream closes at the end of this statement, so the manifest is complete on disk
  // before a server starts.
  std::ofstream(dir / "content/manifest.ini")
      << "[product Scale/scale]\nversion=2\nsub_products=scalesub\npatch.0=scale.bin\n"
         "[product Scale/scalesub]\nversion=2\npatch.0=scalesub.bin\n";

  // Three servers on one content folder.
  std::vector<pid_t> servers;
  std::vector<std::uint16_t> ports;
  pid_t proxy = -1;
  // Whatever happens, nothing started here outlives the benchmark.
  struct Cleanup {
    // References, not copies: the destructor sees pids added after this point, and the -1 that
    // replaces the killed server. The folder is removed last, after the processes using it were
    // told to stop.
    std::vector<pid_t>& servers;
    pid_t& proxy;
    fs::path dir;
    ~Cleanup() {
      bench::StopChild(proxy, SIGTERM);
      for (pid_t pid : servers) bench::StopChild(pid, SIGTERM);
      fs::remove_all(dir);
    }
  } cleanup{servers, proxy, dir};
  for (int i = 0; i < 3; ++i) {
    std::uint16_t port = bench::UnusedPort();
    pid_t pid = bench::Spawn(
        {server_program.string(), "serve", "--root", (dir / "content").string(), "--port",
         std::to_string(port), "--threads", std::to_string(threads), "--max-connections", "4000"},
        (dir / ("server" + std::to_string(i + 1) + ".log")).string());
    if (pid < 0 || !bench::WaitListening(port, std::chrono::seconds(10))) {
      std::fprintf(stderr, "bench_server_scale: %s did not start\n", server_program.c_str());
      return 1;
    }
    servers.push_back(pid);
    ports.push_back(port);
  }
  const std::uint16_t front = bench::UnusedPort();
  {
    // The enclosing block closes the file before haproxy is started on it.
    std::ofstream cfg(dir / "haproxy.cfg");
    // The names fe and be and the tcplog format are what ServersByClientPort searches for, so
    // change them together. Redispatch lets a connection that cannot reach its server go to
    // another one; a connection already established on the killed server is lost.
    cfg << "global\n  maxconn 6000\n  nbthread 4\n  log stdout format raw local0\n"
        << "defaults\n  mode tcp\n  log global\n  option tcplog\n  timeout connect 2s\n"
        << "  timeout client 60s\n  timeout server 60s\n  retries 3\n  option redispatch\n"
        << "frontend fe\n  bind 127.0.0.1:" << front << "\n  default_backend be\n"
        << "backend be\n  balance roundrobin\n";
    for (int i = 0; i < 3; ++i) {
      cfg << "  server s" << i + 1 << " 127.0.0.1:" << ports[static_cast<std::size_t>(i)]
          << " check inter 200ms fall 1 rise 2 maxconn 4000\n";
    }
  }
  // With -db haproxy stays in the foreground, so the pid returned is the proxy itself and its log
  // on stdout can go to haproxy.log.
  proxy = bench::Spawn({haproxy, "-db", "-f", (dir / "haproxy.cfg").string()},
                       (dir / "haproxy.log").string());
  if (proxy < 0 || !bench::WaitListening(front, std::chrono::seconds(10))) {
    std::fprintf(stderr, "bench_server_scale: haproxy did not start; see %s\n",
                 (dir / "haproxy.log").c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // health checks up
  // Resetting here keeps start-up out of the peak figures.
  for (pid_t pid : servers) bench::ResetPeak(pid);

  std::uint64_t killed_peak_kib = 0;
  Run first = Exchanges(front, catalog, exchanges, 4, [&](const Run& run) {
    while (Ended(run) < static_cast<std::size_t>(exchanges) / 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The peak has to be read before the kill, since the process's figures go with it. Index 1 is
    // the server the configuration calls s2.
    killed_peak_kib = bench::PeakRssKiB(servers[1]);
    ::kill(servers[1], SIGKILL);
  });
  ::waitpid(servers[1], nullptr, 0);
  // The pid is reaped and could be reused, so it must not be signalled again. The -1 also tells
  // the report below to use the saved peak.
  servers[1] = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the proxy logs its lines
  auto by_port = ServersByClientPort(dir / "haproxy.log");
  std::size_t failed_on_killed = 0;
  std::map<std::string, std::pair<std::size_t, std::string>> errors;  // kind -> count, example
  for (const auto& o : first.failed) {
    auto it = by_port.find(o.local_port);
    // The exchange's local port is the client port the proxy logged. A failure with no log line is
    // not counted here, which makes the exit status 1.
    failed_on_killed += it != by_port.end() && it->second == "s2";
    // Messages are grouped by the text before " after ", so those differing only in what follows
    // share one count. Without that text, find returns npos and the whole message is the key.
    auto& [count, example] = errors[o.error.substr(0, o.error.find(" after "))];
    if (count++ == 0) example = o.error;
  }
  std::size_t on_killed = 0;
  for (const auto& [port, name] : by_port) on_killed += name == "s2";

  // The log was read before this, so ports used by the retries cannot overwrite the entries of the
  // first run.
  Run retry = Exchanges(front, catalog, static_cast<int>(first.failed.size()), 4, nullptr);

  std::printf(
      "3 update-servers (%u threads each) behind HAProxy (TCP mode, 4 threads, "
      "roundrobin, health checks every 200 ms), loopback\n",
      threads);
  std::printf(
      "%d concurrent product exchanges (%d MiB product + %d KiB sub-product, every byte "
      "checked), server s2 killed (SIGKILL) after %d had ended\n",
      exchanges, main_mb, main_mb * 256, exchanges / 10);
  std::printf("  completed:            %zu\n", first.ok);
  std::printf(
      "  failed:               %zu (%zu of them on the killed server, which had %zu "
      "connections in all)\n",
      first.failed.size(), failed_on_killed, on_killed);
  for (const auto& [kind, seen] : errors) {
    std::printf("    %4zu  like \"%s\"\n", seen.first, seen.second.c_str());
  }
  std::printf("  retried, completed:   %zu of %zu\n", retry.ok, first.failed.size());
  for (const auto& o : retry.failed) std::printf("    retry failed: %s\n", o.error.c_str());
  // Only the first run is measured here, with GB meaning 1e9 bytes.
  std::printf("  throughput:           %.2f GB/s (%.2f GB in %.2f s, client bytes)\n",
              static_cast<double>(first.bytes) / first.wall / 1e9,
              static_cast<double>(first.bytes) / 1e9, first.wall);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::uint64_t kib = servers[i] < 0 ? killed_peak_kib : bench::PeakRssKiB(servers[i]);
    std::printf("  s%zu peak memory:       %.1f MiB%s\n", i + 1, static_cast<double>(kib) / 1024.0,
                servers[i] < 0 ? " (until killed)" : "");
  }
  // The status is 0 only if each failure was on s2 and each retry completed.
  return first.failed.size() == failed_on_killed && retry.failed.empty() ? 0 : 1;
}
