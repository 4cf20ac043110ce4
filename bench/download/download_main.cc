// Download speed of the updater's product exchange on loopback, against
// curl fetching the same file from nginx (sendfile on):
//   1. one exchange that downloads a 1 GiB patch into a new file, against
//      one curl of it; --runs times each;
//   2. 200 client processes at once on each side, each a whole exchange of
//      a 16 MiB patch (this program in its client mode) against one curl
//      each, both servers with the same number of workers (2 and the
//      cores), every file checked byte for byte, with the servers' CPU and
//      peak memory; --runs times each;
//   3. the speed cap (network.max_rate): one exchange at each cap from
//      100 KiB/s to 100 MiB/s, sized to take about 8 s, and the 64 MiB
//      patch at 8 MiB/s and uncapped; --runs each, the achieved rate
//      against the cap (one client, one thread: the loop's);
//   4. --mirrors alone: 200 client processes fetch a 64 MiB patch that the
//      server hands to two nginx mirrors of its content: the server's
//      bytes and CPU against the mirrors', then the same with the first
//      mirror killed part-way; with a paper estimate of what patch day
//      needs, from those figures.
// Timed runs print the median, min and max, wall and CPU time.
// Everything runs on 127.0.0.1 with free ports in a temporary folder that
// is removed at the end; every wait has a deadline.
#include <glib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "filesys/download_writer.h"
#include "platform/event_loop.h"
#include "platform/file_system.h"
#include "platform/settings.h"
#include "platform/wide_string.h"
#include "support/bench_stats.h"
#include "support/child_runs.h"
#include "support/files.h"
#include "support/launcher.h"
#include "support/ports.h"
#include "support/run.h"
#include "support/temp_folder.h"
#include "update/product_network.h"
#include "update/update_module.h"
#include "wire/signature.h"

using filesys::CDownloadWriter;
using update::CProductNetwork;
using update::CProductNetworkEvent;
using update::CUpdateModule;
using update::CUpdateModuleEvent;
using update::DOWNLOAD_CLOSED;
using update::DOWNLOAD_COMPLETE;
using update::FileProcInfo;
using update::UpdateAction;

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::CpuSeconds;
using bench::Sample;
using bench::SecondsSince;
using bench::Spread;
using bench::SpreadOf;
using platform::EventLoop;

// Whether the file holds `bytes` and nothing more.
bool HoldsExactly(const fs::path& path, const std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::size_t at = 0;
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    const std::streamsize n = in.gcount();
    const auto size = static_cast<std::size_t>(n);
    if (size > bytes.size() - at || !std::equal(block.begin(), block.begin() + n,
                                                bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
      return false;
    }
    at += size;
  }
  return in.eof() && at == bytes.size();
}

// Writes `size` bytes of a cheap pattern, then signs the file.
void MakeSignedFile(const fs::path& path, std::uint64_t size, const wire::SecretKey& key,
                    const std::string& name, std::uint32_t version) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t x = size;
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : block) w = x = x * 6364136223846793005ull + 1442695040888963407ull;
    std::uint64_t n = std::min<std::uint64_t>(size - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  out.close();
  auto status = wire::SignFile(path.string(), key, name, version);
  if (!status.ok()) std::fprintf(stderr, "sign: %s\n", status.message().c_str());
}

// The two servers of a section; stopped (SIGTERM, then SIGKILL) when it goes.
struct Servers {
  std::unique_ptr<support::Child> update_server;
  std::unique_ptr<support::Child> nginx;
  std::uint16_t update_port = 0;
  std::uint16_t nginx_port = 0;
  ~Servers() {
    for (auto* child : {update_server.get(), nginx.get()}) {
      if (child != nullptr) (void)child->Stop(std::chrono::seconds(5));
    }
  }
};

// The port update-server prints once it listens; 0 when it did not.
std::uint16_t ListeningPort(support::Child& server) {
  const std::string marker = "listening on 127.0.0.1:";
  while (auto line = server.ReadLine(std::chrono::seconds(20))) {
    const auto at = line->find(marker);
    if (at != std::string::npos) {
      return static_cast<std::uint16_t>(std::stoi(line->substr(at + marker.size())));
    }
  }
  return 0;
}

// nginx in `dir` serving `content` on 127.0.0.1:`port` with `workers`
// worker processes, logging each request's status and bytes sent.
std::unique_ptr<support::Child> StartNginx(const fs::path& dir, const fs::path& content,
                                           int workers, std::uint16_t port) {
  fs::create_directories(dir / "logs");
  std::string user;
  if (::geteuid() == 0) user = "user root;\n";
  std::ofstream(dir / "nginx.conf")
      << user << "worker_processes " << workers << ";\ndaemon off;\npid "
      << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "logs/error.log").string()
      << ";\nevents { worker_connections 4096; }\n"
         "http {\n  log_format sent '$status $bytes_sent';\n  access_log "
      << (dir / "logs/access.log").string() << " sent;\n  sendfile on;\n  tcp_nopush on;\n"
      << "  client_body_temp_path " << (dir / "body").string() << ";\n"
      << "  server {\n    listen 127.0.0.1:" << port << " backlog=1024"
      << ";\n    root " << content.string() << ";\n  }\n}\n";
  support::RunOptions logged;
  logged.log = dir.string();
  return std::make_unique<support::Child>(
      std::vector<std::string>{"nginx", "-p", dir.string(), "-e", (dir / "logs/error.log").string(),
                               "-c", (dir / "nginx.conf").string()},
      logged);
}

// update-server with `workers` threads and nginx with as many worker
// processes. Both share one listening socket among their workers and both
// write an access log line per connection.
bool StartServers(const fs::path& work, const fs::path& content, int workers, Servers& s) {
  fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
  support::RunOptions logged;
  logged.log = (work / "update-server").string();
  s.update_server = std::make_unique<support::Child>(
      std::vector<std::string>{(self / "update-server").string(), "serve", "--root",
                               content.string(), "--port", "0", "--max-connections", "1000",
                               "--threads", std::to_string(workers)},
      logged);
  s.update_port = ListeningPort(*s.update_server);
  s.nginx_port = support::UnusedPort();
  s.nginx = StartNginx(work / "nginx", content, workers, s.nginx_port);
  return s.update_port != 0 && s.nginx->start_error().empty() &&
         support::WaitListening(s.nginx_port, std::chrono::seconds(10));
}

// Dispatches until `done` or the deadline; a ticking timer keeps the
// blocking iteration from sleeping past it.
class Ticker : public platform::MessageTarget {
 public:
  void OnMessage(const platform::Message&) override {}
};

bool RunUntil(const std::function<bool()>& done, int seconds) {
  Ticker ticker;
  platform::WindowHandle hwnd = EventLoop::Get().AddTarget(&ticker);
  EventLoop::Get().SetTimer(hwnd, 1, 100);
  auto until = Clock::now() + std::chrono::seconds(seconds);
  // A failure the reporter ends the program for ends the wait too.
  while (!done() && !EventLoop::Get().QuitPending() && Clock::now() < until) {
    g_main_context_iteration(EventLoop::Get().Context(), TRUE);
  }
  EventLoop::Get().RemoveTarget(hwnd);
  return done();
}

// The window's side of one product update: routes the socket messages and
// waits for the end of the download.
class BenchWindow : public platform::MessageTarget, public CUpdateModuleEvent {
 public:
  BenchWindow() { m_hwnd = EventLoop::Get().AddTarget(this); }
  ~BenchWindow() override { EventLoop::Get().RemoveTarget(m_hwnd); }
  void OnMessage(const platform::Message& m) override {
    std::intptr_t result = 0;
    if (module != nullptr)
      module->OnSocketNotify(m.hwnd, m.message, m.wparam, m.lparam, &result, 0);
  }
  void OnReserved() override {}
  void OnDownloadEvent(FileProcInfo* pInfo) override {
    if (pInfo->Cmd == DOWNLOAD_COMPLETE || pInfo->Cmd == DOWNLOAD_CLOSED) {
      if (!done) ok = pInfo->Cmd == DOWNLOAD_COMPLETE;
      done = true;
    }
  }
  void OnFileProcEvent(FileProcInfo*) override {}
  std::uint32_t OnNeedGetVersion(const char16_t*) override { return 0; }
  void OnNeedSetVersion(const char16_t*, std::uint32_t) override {}
  platform::WindowHandle hwnd() const { return m_hwnd; }

  CUpdateModule* module = nullptr;
  bool done = false;
  bool ok = false;

 private:
  platform::WindowHandle m_hwnd = platform::kNoWindow;
};

// One of many concurrent clients: the product exchange's client with a
// download writer behind it, as the product module runs it.
class BenchClient : public platform::MessageTarget, public CProductNetworkEvent {
 public:
  BenchClient(fs::path path, bool mirrors) : m_path(std::move(path)), m_net(nullptr, false) {
    m_hwnd = EventLoop::Get().AddTarget(this);
    m_net.Init(m_hwnd, this);
    // Mirrors are offered in range requests, which the greeting opens.
    m_net.UseExtension(mirrors);
    m_net.UseMirrors(mirrors);
  }
  ~BenchClient() override { EventLoop::Get().RemoveTarget(m_hwnd); }
  bool Connect(std::uint16_t port) { return m_net.Connect(u"127.0.0.1", port); }
  void OnMessage(const platform::Message& m) override {
    std::intptr_t result = 0;
    m_net.OnSocketNotify(m.hwnd, m.message, m.wparam, m.lparam, &result, 0);
  }
  void OnConnect() override { m_net.SendProductUpdate(u"TumblyNL", u"main", 0); }
  void OnClose(bool bSuccess) override {
    if (!done) ok = bSuccess;
    done = true;
  }
  void OnFileStart(const char16_t*, std::uint32_t) override {
    m_writer.StartFileWrite(platform::Utf8ToUtf16(m_path.string()).c_str());
  }
  void OnFileData(const std::uint8_t* pBuf, int nSize) override { m_writer.FileWrite(pBuf, nSize); }
  void OnProgress(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                  const char16_t*) override {}
  void OnFileEnd() override { m_writer.EndFileWrite(); }
  void OnProductInfo(const wire::ProductInfoAns&) override {}
  void GetProductVersion(const char16_t*, std::uint32_t*) override {}

  bool done = false;
  bool ok = false;

 private:
  fs::path m_path;
  platform::WindowHandle m_hwnd = platform::kNoWindow;
  CDownloadWriter m_writer;
  CProductNetwork m_net;
};

// One curl of `url` into `out`, a whole process: its wall and CPU seconds
// and peak memory.
bench::ChildRun TimeCurl(bench::Launcher& launcher, const std::string& url, const fs::path& out,
                         bool* ok) {
  const bench::ChildRun run =
      launcher.Run({"curl", "-s", "-f", "-o", out.string(), url}, {}, std::chrono::minutes(10));
  *ok = run.status == 0;
  return run;
}

// One product exchange into a new file at the cap `rate` (0: none), as the
// product module runs it: wall and CPU seconds, and whether the file is the
// served one byte for byte (checked after the clock stops).
struct Download {
  Sample time;
  bool exact = false;
};

Download DownloadOnce(const fs::path& work, const Servers& s, std::uint64_t rate) {
  platform::Settings settings = platform::CurrentSettings();
  (void)settings.Set(platform::setting::kMaxRate, std::to_string(rate));
  platform::InstallSettings(std::move(settings));
  fs::path temp = work / "appdata";
  fs::remove_all(temp);
  BenchWindow window;
  CUpdateModule module(&window);
  window.module = &module;
  module.Init(window.hwnd());
  UpdateAction action;
  action.dwMode = 1;
  action.szTempPath = platform::Utf8ToUtf16(temp.string());
  action.szProjectName = u"TumblyNL";
  action.szProductName = u"main";
  action.szInstallPath = platform::Utf8ToUtf16((work / "install").string());
  module.SetAction(&action);
  Download download;
  const double cpu_start = CpuSeconds();
  const auto start = Clock::now();
  module.Connect(u"127.0.0.1", s.update_port);
  RunUntil([&] { return window.done; }, 600);
  download.time = {SecondsSince(start), CpuSeconds() - cpu_start};
  download.exact = window.ok && platform::SameContents((work / "content/main/full.zip").string(),
                                                       (temp / "main").string());
  fs::remove_all(temp);
  return download;
}

// "median s (min, max)" of one figure.
std::string Text(const std::vector<double>& values) {
  const Spread spread = SpreadOf(values);
  char text[96];
  std::snprintf(text, sizeof text, "%7.3f s (min %7.3f, max %7.3f)", spread.median, spread.min,
                spread.max);
  return text;
}

int RunSingle(bench::Launcher& launcher, const fs::path& work, const Servers& s, std::uint64_t mib,
              int runs) {
  const fs::path served = work / "content/main/full.zip";
  std::vector<double> walls, cpus, curl_walls, curl_cpus, curl_peaks;
  bool exact = true, curl_ok = true;
  for (int i = 0; i < runs; ++i) {
    const Download download = DownloadOnce(work, s, 0);
    exact = exact && download.exact;
    walls.push_back(download.time.wall);
    cpus.push_back(download.time.cpu);
    bool fetched = false;
    const fs::path curl_out = work / "curl-main.zip";
    const bench::ChildRun curl =
        TimeCurl(launcher, "http://127.0.0.1:" + std::to_string(s.nginx_port) + "/main/full.zip",
                 curl_out, &fetched);
    curl_walls.push_back(curl.wall);
    curl_cpus.push_back(curl.cpu);
    curl_peaks.push_back(static_cast<double>(curl.peak_kib) / 1024);
    curl_ok = curl_ok && fetched && platform::SameContents(served.string(), curl_out.string());
    fs::remove(curl_out);
  }
  std::printf("single download of %llu MiB into a new file, %d runs\n",
              static_cast<unsigned long long>(mib), runs);
  std::printf("  updater (product exchange, update-server): wall %s, cpu %s  %s\n",
              Text(walls).c_str(), Text(cpus).c_str(), exact ? "byte-exact" : "WRONG");
  const Spread curl_peak = SpreadOf(curl_peaks);
  std::printf(
      "  curl -o (nginx, sendfile on):              wall %s, cpu %s  %s, peak %.1f MiB "
      "(%.1f-%.1f)\n",
      Text(curl_walls).c_str(), Text(curl_cpus).c_str(), curl_ok ? "byte-exact" : "WRONG",
      curl_peak.median, curl_peak.min, curl_peak.max);
  std::printf("  servers: update-server --threads 1; nginx worker_processes 1\n");
  std::printf("  ratio of the medians, updater / curl: wall %.2f, cpu %.2f  (goal: near 1, keep)\n",
              SpreadOf(walls).median / SpreadOf(curl_walls).median,
              SpreadOf(cpus).median / SpreadOf(curl_cpus).median);
  return exact && curl_ok ? 0 : 1;
}

// Median, min and max of `runs` downloads of the served file at `rate`.
bool RunCapped(const fs::path& work, const Servers& s, std::uint64_t rate, std::uint64_t bytes,
               int runs) {
  std::vector<double> walls, cpus;
  for (int i = 0; i < runs; ++i) {
    const Download download = DownloadOnce(work, s, rate);
    const double wall = download.time.wall, cpu = download.time.cpu;
    if (!download.exact) {
      std::printf("  cap %llu B/s: download FAILED\n", static_cast<unsigned long long>(rate));
      return false;
    }
    walls.push_back(wall);
    cpus.push_back(cpu);
  }
  const Spread wall = SpreadOf(walls), cpu = SpreadOf(cpus);
  const double achieved = static_cast<double>(bytes) / wall.median;
  std::printf(
      "  %-9s %7.1f MiB: wall median %7.3f s (min %7.3f, max %7.3f), cpu median %6.3f s,"
      " %9.3f MiB/s",
      rate == 0 ? "no cap" : (std::to_string(rate >> 10) + " KiB/s").c_str(),
      static_cast<double>(bytes) / (1 << 20), wall.median, wall.min, wall.max, cpu.median,
      achieved / (1 << 20));
  if (rate != 0) std::printf(", %.3f of the cap", achieved / static_cast<double>(rate));
  std::printf("\n");
  return true;
}

// "a / b" to two places; "-" when b is too small to measure (CPU seconds
// come in clock ticks).
std::string Ratio(double a, double b) {
  if (b < 0.005) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", a / b);
  return text;
}

// One side of the concurrent section: every client process started at once,
// timed until the last has ended; CPU of the clients (reaped children) and
// of the server (its threads, or an nginx master and its workers), and the
// server's peak memory in this round.
struct Round {
  double wall = 0;
  double client_cpu = 0;
  double server_cpu = 0;
  std::uint64_t server_peak_kib = 0;
  int exact = 0;
};

// The server's processes: update-server alone, or nginx's master and workers.
std::vector<pid_t> ServerPids(pid_t server, bool with_workers) {
  std::vector<pid_t> pids{server};
  if (with_workers) {
    for (pid_t worker : bench::ChildPids(server)) pids.push_back(worker);
  }
  return pids;
}

Round RunClients(const std::vector<std::vector<std::string>>& commands,
                 const std::vector<fs::path>& outputs, const std::string& served, pid_t server,
                 bool with_workers) {
  for (pid_t pid : ServerPids(server, with_workers)) bench::ResetPeak(pid);
  const double server_cpu = bench::ProcessCpuSeconds(server, with_workers);
  const double client_cpu = CpuSeconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  std::vector<std::unique_ptr<support::Child>> children;
  children.reserve(commands.size());
  for (const auto& command : commands) {
    children.push_back(std::make_unique<support::Child>(command));
  }
  std::vector<bool> ended;
  ended.reserve(children.size());
  for (auto& child : children) ended.push_back(child->WaitOrKill(std::chrono::minutes(10)) == 0);
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (!ended[i]) {
      std::fprintf(stderr, "bench_download: %s failed: %s\n", commands[i][0].c_str(),
                   children[i]->err().c_str());
      break;
    }
  }
  Round round;
  round.wall = SecondsSince(start);
  round.client_cpu = CpuSeconds(RUSAGE_CHILDREN) - client_cpu;
  round.server_cpu = bench::ProcessCpuSeconds(server, with_workers) - server_cpu;
  for (pid_t pid : ServerPids(server, with_workers))
    round.server_peak_kib += bench::PeakRssKiB(pid);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    round.exact += ended[i] && HoldsExactly(outputs[i], served) ? 1 : 0;
  }
  for (const auto& out : outputs) fs::remove(out);
  // The next round starts with nothing of this one left to commit.
  ::sync();
  return round;
}

// The rounds of one side, as printed.
void PrintSide(const char* name, const std::vector<Round>& rounds, double mib, int clients) {
  std::vector<double> walls, clients_cpu, servers_cpu;
  std::uint64_t peak = 0;
  int exact = 0;
  for (const Round& r : rounds) {
    walls.push_back(r.wall);
    clients_cpu.push_back(r.client_cpu);
    servers_cpu.push_back(r.server_cpu);
    peak = std::max(peak, r.server_peak_kib);
    exact += r.exact;
  }
  std::printf("  %s\n    wall        %s  %6.0f MiB/s\n", name, Text(walls).c_str(),
              mib / SpreadOf(walls).median);
  std::printf("    client cpu  %s\n    server cpu  %s\n", Text(clients_cpu).c_str(),
              Text(servers_cpu).c_str());
  std::printf("    server peak memory (VmHWM) %llu KiB; %d/%d files byte-exact\n",
              static_cast<unsigned long long>(peak), exact,
              clients * static_cast<int>(rounds.size()));
}

// `clients` processes on each side at once, each one whole download into a
// new file: the updater's product exchange (this program in its client mode)
// against update-server, curl against nginx, both servers with `workers`
// threads or worker processes. Neither side syncs what it writes (curl
// does not, nor does the download writer: the install syncs later), so
// both leave their files in the page cache; between rounds the removed
// files are committed, and the sides take turns going first.
int RunConcurrent(const fs::path& work, const Servers& s, int clients, std::uint64_t mib, int runs,
                  int workers) {
  const std::string served = support::ReadFile(work / "content/main/full.zip");
  const fs::path out = work / "concurrent";
  fs::create_directories(out);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::vector<std::string>> updaters, curls;
  std::vector<fs::path> updater_files, curl_files;
  for (int i = 0; i < clients; ++i) {
    updater_files.push_back(out / ("u" + std::to_string(i)));
    curl_files.push_back(out / ("c" + std::to_string(i)));
    updaters.push_back({self, "--exchange-port", std::to_string(s.update_port), "--exchange-into",
                        updater_files.back().string()});
    curls.push_back({"curl", "-s", "-f", "-o", curl_files.back().string(),
                     "http://127.0.0.1:" + std::to_string(s.nginx_port) + "/main/full.zip"});
  }
  std::vector<Round> updater, curl;
  for (int i = 0; i < runs; ++i) {
    auto run_updater = [&] {
      updater.push_back(RunClients(updaters, updater_files, served, s.update_server->pid(), false));
    };
    auto run_curl = [&] {
      curl.push_back(RunClients(curls, curl_files, served, s.nginx->pid(), true));
    };
    if (i % 2 == 0) {
      run_updater();
      run_curl();
    } else {
      run_curl();
      run_updater();
    }
  }
  fs::remove_all(out);

  const double total_mib = static_cast<double>(served.size()) * clients / (1 << 20);
  std::printf(
      "%d client processes at once, each one whole download of %llu MiB into a new file, "
      "%d runs each side\n",
      clients, static_cast<unsigned long long>(mib), runs);
  std::printf(
      "  servers: update-server --threads %d; nginx worker_processes %d (sendfile on); each "
      "shares one listening socket among its workers and logs every connection\n",
      workers, workers);
  std::printf("  files: both sides write into %s through the page cache, neither syncs\n",
              out.string().c_str());
  PrintSide("updater client processes (product exchange), update-server:", updater, total_mib,
            clients);
  PrintSide("curl -o processes, nginx:", curl, total_mib, clients);
  auto median = [](const std::vector<Round>& rounds, double Round::*field) {
    std::vector<double> values;
    values.reserve(rounds.size());
    for (const Round& r : rounds) values.push_back(r.*field);
    return SpreadOf(values).median;
  };
  // On loopback the receiving side's TCP work often runs in the sender's
  // softirq, so client and server CPU shift between each other; their sum
  // does not.
  auto total_cpu = [&](const std::vector<Round>& rounds) {
    return median(rounds, &Round::client_cpu) + median(rounds, &Round::server_cpu);
  };
  std::printf(
      "  ratio of the medians, updater / curl: wall %s  (goal: near 1, keep); cpu: clients %s, "
      "server %s, both %s\n",
      Ratio(median(updater, &Round::wall), median(curl, &Round::wall)).c_str(),
      Ratio(median(updater, &Round::client_cpu), median(curl, &Round::client_cpu)).c_str(),
      Ratio(median(updater, &Round::server_cpu), median(curl, &Round::server_cpu)).c_str(),
      Ratio(total_cpu(updater), total_cpu(curl)).c_str());
  int exact = 0;
  for (const auto* side : {&updater, &curl}) {
    for (const Round& r : *side) exact += r.exact;
  }
  return exact == 2 * clients * runs ? 0 : 1;
}

int ServersFailed(const fs::path& work);

// The sum of the `bytes=N` (update-server) or second field (nginx) of
// every line of an access log: the bytes it sent so far.
std::uint64_t LoggedBytes(const fs::path& log, bool nginx) {
  std::ifstream in(log);
  std::uint64_t sum = 0;
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = nginx ? line.find(' ') : line.find(" bytes=");
    if (at == std::string::npos) continue;
    sum += std::strtoull(line.c_str() + at + (nginx ? 1 : 7), nullptr, 10);
  }
  return sum;
}

// The mirror section's processes: update-server naming two nginx mirrors of
// a copy of its content folder, mirror 0 first.
struct MirrorServers {
  fs::path work;
  fs::path copy;
  int workers = 2;
  std::unique_ptr<support::Child> update_server;
  std::uint16_t update_port = 0;
  std::unique_ptr<support::Child> mirror[2];
  std::uint16_t mirror_port[2] = {0, 0};
  ~MirrorServers() {
    for (int i = 0; i < 2; ++i) Kill(i);
    if (update_server) (void)update_server->Stop(std::chrono::seconds(5));
  }
  fs::path Dir(int i) const { return work / ("mirror" + std::to_string(i)); }
  bool StartMirror(int i) {
    mirror[i] = StartNginx(Dir(i), copy, workers, mirror_port[i]);
    return mirror[i]->start_error().empty() &&
           support::WaitListening(mirror_port[i], std::chrono::seconds(10));
  }
  // Master and workers at once: a master killed alone leaves its workers
  // serving.
  void Kill(int i) {
    if (!mirror[i]) return;
    for (pid_t pid : ServerPids(mirror[i]->pid(), true)) ::kill(pid, SIGKILL);
    (void)mirror[i]->WaitOrKill(std::chrono::seconds(5));
    mirror[i].reset();
  }
  double MirrorCpu(int i) const {
    return mirror[i] ? bench::ProcessCpuSeconds(mirror[i]->pid(), true) : 0;
  }
  // The peak memory (VmHWM) of a mirror's master and workers, summed.
  std::uint64_t MirrorPeakKiB(int i) const {
    std::uint64_t kib = 0;
    if (mirror[i]) {
      for (pid_t pid : ServerPids(mirror[i]->pid(), true)) kib += bench::PeakRssKiB(pid);
    }
    return kib;
  }
  void ResetPeaks() {
    bench::ResetPeak(update_server->pid());
    for (const auto& child : mirror) {
      if (child) {
        for (pid_t pid : ServerPids(child->pid(), true)) bench::ResetPeak(pid);
      }
    }
  }
};

bool StartMirrorServers(const fs::path& work, const fs::path& content, int workers,
                        MirrorServers& m) {
  m.work = work;
  m.workers = workers;
  m.copy = work / "mirror-content";
  fs::remove_all(m.copy);
  fs::copy(content, m.copy, fs::copy_options::recursive);
  for (int i = 0; i < 2; ++i) {
    m.mirror_port[i] = support::UnusedPort();
    if (!m.StartMirror(i)) return false;
  }
  std::ofstream(content / "manifest.ini", std::ios::app)
      << "\n[mirrors]\nurls=http://127.0.0.1:" << m.mirror_port[0]
      << "/;http://127.0.0.1:" << m.mirror_port[1] << "/\n";
  fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
  support::RunOptions logged;
  logged.log = (work / "update-server").string();
  m.update_server = std::make_unique<support::Child>(
      std::vector<std::string>{(self / "update-server").string(), "serve", "--root",
                               content.string(), "--port", "0", "--max-connections", "1000",
                               "--threads", std::to_string(workers)},
      logged);
  m.update_port = ListeningPort(*m.update_server);
  return m.update_port != 0;
}

// One round of the mirror section: every client at once; with `kill_after`
// above 0, mirror 0 is killed that many seconds in.
struct MirrorRound {
  double wall = 0;
  double server_cpu = 0;
  double mirrors_cpu = 0;
  std::uint64_t server_bytes = 0;
  int exact = 0;
  std::uint64_t second_bytes = 0;  // what mirror 1 sent
  std::uint64_t server_peak_kib = 0;
  std::uint64_t mirrors_peak_kib = 0;
};

MirrorRound RunMirrorClients(MirrorServers& m,
                             const std::vector<std::vector<std::string>>& commands,
                             const std::vector<fs::path>& outputs, const std::string& served,
                             double kill_after) {
  const fs::path server_log = m.work / "update-server.out";
  const std::uint64_t bytes_before = LoggedBytes(server_log, false);
  const fs::path second_log = m.Dir(1) / "logs/access.log";
  const std::uint64_t second_before = LoggedBytes(second_log, true);
  const double server_before = bench::ProcessCpuSeconds(m.update_server->pid());
  const double mirrors_before = m.MirrorCpu(0) + m.MirrorCpu(1);
  m.ResetPeaks();
  const auto start = Clock::now();
  std::vector<std::unique_ptr<support::Child>> children;
  children.reserve(commands.size());
  for (const auto& command : commands) {
    children.push_back(std::make_unique<support::Child>(command));
  }
  double killed_cpu = 0;
  std::uint64_t killed_peak = 0;
  if (kill_after > 0) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(kill_after));
    killed_cpu = m.MirrorCpu(0);
    killed_peak = m.MirrorPeakKiB(0);
    m.Kill(0);
  }
  std::vector<bool> ended;
  ended.reserve(children.size());
  for (auto& child : children) ended.push_back(child->WaitOrKill(std::chrono::minutes(10)) == 0);
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (!ended[i]) {
      std::fprintf(stderr, "bench_download: a mirror client failed: %s\n",
                   children[i]->err().c_str());
      break;
    }
  }
  MirrorRound round;
  round.wall = SecondsSince(start);
  round.server_cpu = bench::ProcessCpuSeconds(m.update_server->pid()) - server_before;
  round.mirrors_cpu = killed_cpu + m.MirrorCpu(0) + m.MirrorCpu(1) - mirrors_before;
  round.server_peak_kib = bench::PeakRssKiB(m.update_server->pid());
  round.mirrors_peak_kib = killed_peak + m.MirrorPeakKiB(0) + m.MirrorPeakKiB(1);
  // The server writes a connection's line as it closes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  round.server_bytes = LoggedBytes(server_log, false) - bytes_before;
  round.second_bytes = LoggedBytes(second_log, true) - second_before;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    round.exact += ended[i] && HoldsExactly(outputs[i], served) ? 1 : 0;
  }
  for (const auto& out : outputs) fs::remove(out);
  ::sync();
  return round;
}

struct MirrorFigures {
  Spread wall, server_cpu, mirrors_cpu, server_bytes, second_bytes;
  int exact = 0;
  std::uint64_t server_peak_kib = 0;
  std::uint64_t mirrors_peak_kib = 0;
};

MirrorFigures Summarise(const std::vector<MirrorRound>& rounds) {
  std::vector<double> walls, server, mirrors, bytes, second;
  MirrorFigures f;
  for (const MirrorRound& r : rounds) {
    walls.push_back(r.wall);
    server.push_back(r.server_cpu);
    mirrors.push_back(r.mirrors_cpu);
    bytes.push_back(static_cast<double>(r.server_bytes));
    f.exact += r.exact;
    second.push_back(static_cast<double>(r.second_bytes));
    f.server_peak_kib = std::max(f.server_peak_kib, r.server_peak_kib);
    f.mirrors_peak_kib = std::max(f.mirrors_peak_kib, r.mirrors_peak_kib);
  }
  f.wall = SpreadOf(walls);
  f.server_cpu = SpreadOf(server);
  f.mirrors_cpu = SpreadOf(mirrors);
  f.server_bytes = SpreadOf(bytes);
  f.second_bytes = SpreadOf(second);
  return f;
}

void PrintMirrorCase(const char* name, const MirrorFigures& f, double delivered, int expected) {
  std::printf("  %s\n", name);
  std::printf("    wall        median %7.3f s (min %7.3f, max %7.3f)\n", f.wall.median, f.wall.min,
              f.wall.max);
  std::printf(
      "    update-server sent %.0f bytes (min %.0f, max %.0f) of %.0f delivered: %.4f %%  "
      "(goal < 1 %%)\n",
      f.server_bytes.median, f.server_bytes.min, f.server_bytes.max, delivered,
      100 * f.server_bytes.median / delivered);
  std::printf(
      "    cpu: update-server %.3f s (min %.3f, max %.3f), the two nginx %.3f s (min %.3f, max "
      "%.3f): %.2f %%  (goal < 5 %%)\n",
      f.server_cpu.median, f.server_cpu.min, f.server_cpu.max, f.mirrors_cpu.median,
      f.mirrors_cpu.min, f.mirrors_cpu.max,
      f.mirrors_cpu.median > 0 ? 100 * f.server_cpu.median / f.mirrors_cpu.median : 0.0);
  std::printf(
      "    peak memory (VmHWM, the largest of the runs): update-server %llu KiB, the two "
      "nginx %llu KiB\n",
      static_cast<unsigned long long>(f.server_peak_kib),
      static_cast<unsigned long long>(f.mirrors_peak_kib));
  std::printf(
      "    mirror 1 sent %.1f %% of the bytes delivered (min %.1f, max %.1f)\n"
      "    %d/%d clients current (their file byte-exact)\n",
      100 * f.second_bytes.median / delivered, 100 * f.second_bytes.min / delivered,
      100 * f.second_bytes.max / delivered, f.exact, expected);
}

// `clients` updater processes at once fetch a `mib` MiB patch that the
// server hands to two nginx mirrors; then the same with mirror 0 killed
// part-way, which sends every client on to mirror 1 from where it was.
int RunMirrors(const fs::path& work, const fs::path& content, int clients, std::uint64_t mib,
               int runs, int workers) {
  MirrorServers m;
  if (!StartMirrorServers(work, content, workers, m)) return ServersFailed(work);
  const std::string served = support::ReadFile(content / "main/full.zip");
  const fs::path out = work / "mirror-clients";
  fs::create_directories(out);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::vector<std::string>> commands;
  std::vector<fs::path> outputs;
  for (int i = 0; i < clients; ++i) {
    outputs.push_back(out / ("m" + std::to_string(i)));
    commands.push_back({self, "--exchange-port", std::to_string(m.update_port), "--exchange-into",
                        outputs.back().string(), "--exchange-mirrors"});
  }
  std::printf(
      "%d updater client processes at once, each one whole %llu MiB patch through mirrors, %d "
      "runs each case; load average %s\n",
      clients, static_cast<unsigned long long>(mib), runs, bench::LoadAverage().c_str());
  std::printf(
      "  servers: update-server --threads %d; two nginx mirrors, worker_processes %d each "
      "(sendfile on), named in that order\n",
      workers, workers);
  std::vector<MirrorRound> healthy, killed;
  for (int i = 0; i < runs; ++i)
    healthy.push_back(RunMirrorClients(m, commands, outputs, served, 0));
  const MirrorFigures h = Summarise(healthy);
  const double kill_after = std::max(0.2, h.wall.median * 0.4);
  for (int i = 0; i < runs; ++i) {
    if (!m.mirror[0] && !m.StartMirror(0)) return ServersFailed(work);
    killed.push_back(RunMirrorClients(m, commands, outputs, served, kill_after));
  }
  const MirrorFigures k = Summarise(killed);
  fs::remove_all(out);
  const double delivered = static_cast<double>(served.size()) * clients;
  PrintMirrorCase("both mirrors up:", h, delivered, clients * runs);
  char name[96];
  std::snprintf(name, sizeof name, "mirror 0 killed (master and workers) %.2f s in:", kill_after);
  PrintMirrorCase(name, k, delivered, clients * runs);
  std::printf("  load average after: %s\n", bench::LoadAverage().c_str());

  // The paper estimate, from the figures above.
  const double per_exchange = h.server_cpu.median / clients;
  const double players = 1e6, patch_gib = 1, peak_share = 0.3, nic_gbit = 10, core_use = 0.5;
  const double peak_per_s = players * peak_share / 3600;
  const double gib_per_s = peak_per_s * patch_gib;
  const double gbit_per_s = gib_per_s * 8 * 1.073741824;
  std::printf("paper estimate, from the median of 'both mirrors up'\n");
  std::printf(
      "  assumptions: %.0f players, a %.0f GiB patch, %.0f %% of them in the peak hour, "
      "evenly; a server's cores used to %.0f %%; a %.0f Gbit/s network port per machine; "
      "the control work per exchange as measured here (loopback, a %llu MiB patch: a bigger "
      "one costs the server no more)\n",
      players, patch_gib, peak_share * 100, core_use * 100, nic_gbit,
      static_cast<unsigned long long>(mib));
  if (per_exchange > 0) {
    std::printf(
        "  control work: %.6f server cpu s per client exchange -> %.0f clients per core-second\n",
        per_exchange, 1 / per_exchange);
    std::printf(
        "  players per update server (16 cores at %.0f %%), control work alone: %.0f per "
        "second, %.0f per hour\n",
        core_use * 100, 16 * core_use / per_exchange, 3600 * 16 * core_use / per_exchange);
    std::printf(
        "  with mirrors: %.1f exchanges/s at the peak need %.3f cores (%.0f players per core "
        "per peak hour): one update server; the mirrors deliver %.1f GiB/s = %.0f Gbit/s "
        "(%.0f ports of %.0f Gbit/s), %.0f TiB that day\n",
        peak_per_s, peak_per_s * per_exchange / core_use, 3600 * core_use / per_exchange, gib_per_s,
        gbit_per_s, std::ceil(gbit_per_s / nic_gbit), nic_gbit, players * patch_gib / 1024);
  }
  std::printf(
      "  without mirrors: the update servers send all of it themselves: %.0f Gbit/s, at least "
      "%.0f machines by their network ports alone\n",
      gbit_per_s, std::ceil(gbit_per_s / nic_gbit));
  return h.exact == clients * runs && k.exact == clients * runs ? 0 : 1;
}

// The client mode the concurrent section starts: one whole product exchange
// into `into`; exit status 0 when it completed.
int RunOneClient(std::uint16_t port, const fs::path& into, bool mirrors) {
  BenchClient client(into, mirrors);
  if (!client.Connect(port)) return 1;
  RunUntil([&] { return client.done; }, 600);
  return client.done && client.ok ? 0 : 1;
}

// The servers' logs, which go with the temporary folder.
int ServersFailed(const fs::path& work) {
  std::fprintf(stderr, "bench_download: the servers did not start\n");
  for (const char* log :
       {"update-server.out", "update-server.err", "nginx.err", "nginx/logs/error.log"}) {
    std::fprintf(stderr, "--- %s\n%s", log, support::ReadFile(work / log).c_str());
  }
  return 1;
}

int Run(int argc, char** argv) {
  CLI::App app("bench_download: the updater's download against curl and nginx on loopback");
  std::uint64_t big_mib = 1024;
  int clients = 200;
  std::uint64_t small_mib = 16;
  app.add_option("--big-mib", big_mib, "size of the single download")->capture_default_str();
  app.add_option("--clients", clients, "client processes at once on each side")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000));
  app.add_option("--small-mib", small_mib, "size of each concurrent download")
      ->capture_default_str();
  std::vector<int> workers = {2,
                              static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))};
  app.add_option("--workers", workers,
                 "server threads (update-server) and worker processes (nginx) of the concurrent "
                 "section, one figure each")
      ->capture_default_str()
      ->check(CLI::Range(1, 256));
  int runs = 5;
  app.add_option("--runs", runs, "runs of each timed case")
      ->capture_default_str()
      ->check(CLI::Range(1, 100));
  bool cap_only = false;
  bool concurrent_only = false;
  app.add_flag("--cap-only", cap_only, "only the speed cap section");
  bool mirrors = false;
  std::uint64_t mirror_mib = 64;
  bool quick = false;
  app.add_flag("--mirrors", mirrors,
               "only the mirror section: the clients fetch through two nginx mirrors")
      ->excludes("--cap-only");
  app.add_option("--mirror-mib", mirror_mib, "size of the mirror section's patch")
      ->capture_default_str();
  app.add_flag("--quick", quick, "the mirror section with 3 runs per case in place of --runs");
  app.add_flag("--concurrent-only", concurrent_only, "only the concurrent section")
      ->excludes("--cap-only");
  // The concurrent section's client processes: one exchange each.
  std::uint16_t exchange_port = 0;
  std::string exchange_into;
  app.add_option("--exchange-port", exchange_port)->group("");
  app.add_option("--exchange-into", exchange_into)->group("")->needs("--exchange-port");
  bool exchange_mirrors = false;
  app.add_flag("--exchange-mirrors", exchange_mirrors)->group("")->needs("--exchange-into");
  CLI11_PARSE(app, argc, argv);
  if (!exchange_into.empty()) return RunOneClient(exchange_port, exchange_into, exchange_mirrors);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::Launcher launcher;  // before this process holds any data

  support::TempFolder folder("bench_download");
  const fs::path& work = folder.path();
  fs::permissions(work, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  wire::KeyPair keys = wire::GenerateKeyPair();
  platform::Settings settings = platform::Settings::Defaults();
  (void)settings.Set(platform::setting::kPublisherKey, wire::PublicKeyToHex(keys.public_key));
  platform::InstallSettings(std::move(settings));
  std::ofstream(work / "manifest.tmp") << "";
  fs::path content = work / "content";
  auto publish = [&](std::uint64_t bytes) {
    fs::remove_all(content);
    MakeSignedFile(content / "main/full.zip", bytes, keys.secret_key, "main", 1);
    std::ofstream(content / "manifest.ini")
        << "[product TumblyNL/main]\nversion=1\npatch.0=main/full.zip\n";
  };
  int rc = 0;
  if (mirrors) {
    publish(mirror_mib << 20);
    return RunMirrors(work, content, clients, mirror_mib, quick ? std::min(runs, 3) : runs, 2);
  }
  if (!cap_only && !concurrent_only) {
    // One connection: one server thread, one nginx worker.
    publish(big_mib << 20);
    Servers s;
    if (!StartServers(work, content, 1, s)) return ServersFailed(work);
    rc |= RunSingle(launcher, work, s, big_mib, runs);
  }
  if (!cap_only) {
    publish(small_mib << 20);
    for (int n : workers) {
      Servers s;
      if (!StartServers(work, content, n, s)) return ServersFailed(work);
      rc |= RunConcurrent(work, s, clients, small_mib, runs, n);
    }
  }
  if (concurrent_only) return rc;
  // The cap: each size takes about 8 s at its cap; then the 64 MiB patch at
  // 8 MiB/s and with no cap.
  std::printf("speed cap, one exchange into a new file, %d runs each\n", runs);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> caps = {
      {100ULL << 10, 800ULL << 10}, {1ULL << 20, 8ULL << 20},     {8ULL << 20, 64ULL << 20},
      {32ULL << 20, 256ULL << 20},  {100ULL << 20, 800ULL << 20}, {0, 64ULL << 20}};
  for (auto [rate, bytes] : caps) {
    publish(bytes);
    Servers s;
    if (!StartServers(work, content, 1, s)) return ServersFailed(work);
    if (!RunCapped(work, s, rate, bytes, runs)) rc = 1;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_download: %s\n", e.what());
    return 1;
  }
}
