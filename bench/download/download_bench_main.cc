// Download speed of the updater's product exchange on loopback, against
// curl fetching the same file from nginx (sendfile on):
//   1. one exchange that downloads a 1 GiB patch into a new file, against
//      one curl of it; --runs times each;
//   2. 200 clients at once, each a whole exchange of a 16 MiB patch, every
//      file checked byte for byte, with the server's peak memory;
//   3. the speed cap (network.max_rate): one exchange at each cap from
//      100 KiB/s to 100 MiB/s, sized to take about 8 s, and the 64 MiB
//      patch at 8 MiB/s and uncapped; --runs each, the achieved rate
//      against the cap (one client, one thread: the loop's).
// Timed runs print the median, min and max, wall and CPU time.
// Everything runs on 127.0.0.1 with free ports in a temporary folder that
// is removed at the end; every wait has a deadline.
#include <glib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filesys/download_writer.h"
#include "platform/event_loop.h"
#include "platform/settings.h"
#include "platform/wide_string.h"
#include "support/bench_stats.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/run.h"
#include "support/temp_folder.h"
#include "update/product_network.h"
#include "update/signature.h"
#include "update/update_module.h"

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

// Reads both files in 1 MiB blocks, so a comparison of a GiB needs 2 MiB of memory. Two files of
// equal length reach their end in the same pass, which sets eof on both streams. A file that
// cannot be opened fails the loop condition at once without eof being set, so a missing download
// counts as different.
bool SameFiles(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // The counts are compared before the bytes: a shorter last read leaves old bytes in the rest
    // of the buffer, and those must not take part.
    if (fa.gcount() != fb.gcount() ||
        !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) {
      return false;
    }
  }
  return fa.eof() && fb.eof();
}

// Writes `size` bytes of a cheap pattern, then signs the file.
void MakeSignedFile(const fs::path& path, std::uint64_t size, const update::SecretKey& key,
                    const std::string& name, std::uint32_t version) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  // 131072 words of 8 bytes make a block of 1 MiB.
  std::vector<std::uint64_t> block(1 << 17);
  // The size is the seed, so the same size gives the same bytes on each run.
  std::uint64_t x = size;
  for (std::uint64_t done = 0; done < size;) {
    // x carries over from one block to the next, so the generator goes on instead of repeating the
    // first block through the file.
    for (auto& w : block) w = x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The last block is cut to what remains: a file of 800 KiB is one write of 819200 bytes out of
    // the 1048576 generated.
    std::uint64_t n = std::min<std::uint64_t>(size - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  // The stream must be flushed and closed before SignFile opens the same path, or the signature
  // would cover an incomplete file.
  out.close();
  auto status = update::SignFile(path.string(), key, name, version);
  if (!status.ok()) std::fprintf(stderr, "sign: %s\n", status.message().c_str());
}

// The two servers of a section; stopped (SIGTERM, then SIGKILL) when it goes.
struct Servers {
  // Both pointers are null and both ports 0 until StartServers fills them in.
  std::unique_ptr<support::Child> update_server;
  std::unique_ptr<support::Child> nginx;
  std::uint16_t update_port = 0;
  std::uint16_t nginx_port = 0;
  ~Servers() {
    for (auto* child : {update_server.get(), nginx.get()}) {
      // A pointer is still null when StartServers did not get as far as that server. Each one that
      // exists gets up to 5 s to stop, update-server first.
      if (child != nullptr) (void)child->Stop(std::chrono::seconds(5));
    }
  }
};

// The port update-server prints once it listens; 0 when it did not.
std::uint16_t ListeningPort(support::Child& server) {
  const std::string marker = "listening on 127.0.0.1:";
  // The 20 s apply to each line, not to the whole wait, so a server that keeps printing other
  // lines extends it.
  while (auto line = server.ReadLine(std::chrono::seconds(20))) {
    const auto at = line->find(marker);
    if (at != std::string::npos) {
      return static_cast<std::uint16_t>(std::stoi(line->substr(at + marker.size())));
    }
  }
  return 0;
}

// Returns true once both servers accept connections. On false, s may hold one running server,
// which its destructor stops.
bool StartServers(const fs::path& work, const fs::path& content, Servers& s) {
  // update-server is looked for in the folder of this executable, whatever the working directory
  // is.
  fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
  support::RunOptions logged;
  // This is a prefix, not a file name: ServersFailed reads the same path with .out and .err added.
  logged.log = (work / "update-server").string();
  s.update_server = std::make_unique<support::Child>(
      std::vector<std::string>{(self / "update-server").string(), "serve", "--root",
                               content.string(), "--port", "0", "--max-connections", "1000"},
      logged);
  // Port 0 in the arguments lets update-server choose a free port itself, so its output is the one
  // place to learn the number.
  s.update_port = ListeningPort(*s.update_server);
  // The nginx configuration needs a fixed number, so here a free port is picked before the server
  // starts.
  s.nginx_port = support::UnusedPort();
  // nginx does not create the folder of its error log, so it has to exist before the start.
  fs::create_directories(work / "nginx/logs");
  std::string user;
  // Started as root, nginx runs its workers as an unprivileged user unless told otherwise, and
  // that user may not be able to read the temporary folder. Without root the directive has no
  // effect but a warning, so it is left out.
  if (::geteuid() == 0) user = "user root;\n";
  // The temporary stream closes at the end of this statement, so the configuration is complete on
  // disk before nginx is started. "daemon off" keeps nginx in the foreground as our direct child;
  // otherwise the process we hold would exit and Stop would miss the real server.
  std::ofstream(work / "nginx/nginx.conf")
      << user << "worker_processes 1;\ndaemon off;\npid " << (work / "nginx/nginx.pid").string()
      << ";\nerror_log " << (work / "nginx/logs/error.log").string()
      << ";\nevents { worker_connections 4096; }\n"
         "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
      << "  client_body_temp_path " << (work / "nginx/body").string() << ";\n"
      << "  server {\n    listen 127.0.0.1:" << s.nginx_port << " backlog=1024;\n    root "
      << content.string() << ";\n  }\n}\n";
  logged.log = (work / "nginx").string();
  s.nginx = std::make_unique<support::Child>(
      std::vector<std::string>{"nginx", "-p", (work / "nginx").string(), "-e",
                               (work / "nginx/logs/error.log").string(), "-c",
                               (work / "nginx/nginx.conf").string()},
      logged);
  // The order matters: when update-server gave no port or nginx did not start, the wait of up to
  // 10 s for the nginx port is skipped.
  return s.update_port != 0 && s.nginx->start_error().empty() &&
         support::WaitListening(s.nginx_port, std::chrono::seconds(10));
}

// Dispatches until `done` or the deadline; a ticking timer keeps the
// blocking iteration from sleeping past it.
class Ticker : public platform::MessageTarget {
 public:
  // Nothing to handle: the timer message has done its work by waking the loop.
  void OnMessage(const platform::Message&) override {}
};

bool RunUntil(const std::function<bool()>& done, int seconds) {
  Ticker ticker;
  platform::WindowHandle hwnd = EventLoop::Get().AddTarget(&ticker);
  // With a tick each 100 ms, a silent connection delays the check of the deadline by about that
  // much and not for good.
  EventLoop::Get().SetTimer(hwnd, 1, 100);
  auto until = Clock::now() + std::chrono::seconds(seconds);
  // A failure the reporter ends the program for ends the wait too.
  while (!done() && !EventLoop::Get().QuitPending() && Clock::now() < until) {
    g_main_context_iteration(EventLoop::Get().Context(), TRUE);
  }
  // The ticker lives in this stack frame, so the loop must let go of it before the function
  // returns.
  EventLoop::Get().RemoveTarget(hwnd);
  // Asked once more, so a condition met by the last dispatch counts even if the deadline passed
  // during it.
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
    // The window is registered with the loop before it has a module, so a message can arrive while
    // there is none to take it.
    if (module != nullptr)
      module->OnSocketNotify(m.hwnd, m.message, m.wParam, m.lParam, &result, 0);
  }
  void OnReserved() override {}
  void OnDownloadEvent(FileProcInfo* pInfo) override {
    if (pInfo->Cmd == DOWNLOAD_COMPLETE || pInfo->Cmd == DOWNLOAD_CLOSED) {
      // The first ending decides. COMPLETE followed by CLOSED leaves ok true, while CLOSED first
      // leaves it false whatever follows.
      if (!done) ok = pInfo->Cmd == DOWNLOAD_COMPLETE;
      done = true;
    }
  }
  void OnFileProcEvent(FileProcInfo*) override {}
  // No version is kept between runs: the answer stays 0, and OnNeedSetVersion drops what it is
  // given, so one download does not affect the next.
  std::uint32_t OnNeedGetVersion(const char16_t*) override { return 0; }
  void OnNeedSetVersion(const char16_t*, std::uint32_t) override {}
  platform::WindowHandle hwnd() const { return m_hwnd; }

  // Borrowed. The module's constructor needs the window, so the window comes first and
  // DownloadOnce sets this pointer afterwards.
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
  explicit BenchClient(fs::path path) : m_path(std::move(path)), m_net(nullptr, false) {
    // The handle has to exist before Init, which ties the socket messages of m_net to it.
    m_hwnd = EventLoop::Get().AddTarget(this);
    m_net.Init(m_hwnd, this);
  }
  ~BenchClient() override { EventLoop::Get().RemoveTarget(m_hwnd); }
  bool Connect(std::uint16_t port) { return m_net.Connect(u"127.0.0.1", port); }
  void OnMessage(const platform::Message& m) override {
    std::intptr_t result = 0;
    m_net.OnSocketNotify(m.hwnd, m.message, m.wParam, m.lParam, &result, 0);
  }
  // The request goes out as soon as the connection stands; the remaining steps are driven by the
  // callbacks below, from OnFileStart to OnClose.
  void OnConnect() override { m_net.SendProductUpdate(u"TumblyNL", u"main", 0); }
  void OnClose(bool bSuccess) override {
    // As in BenchWindow, the first close fixes the result and later ones cannot change it.
    if (!done) ok = bSuccess;
    done = true;
  }
  void OnFileStart(const char16_t*, std::uint32_t) override {
    // The name and size sent by the server are ignored. Each client writes to the path it was
    // given, so many clients can fetch the same product without sharing a file.
    m_writer.StartFileWrite(platform::Utf8ToUtf16(m_path.string()).c_str());
  }
  void OnFileData(const std::uint8_t* pBuf, int nSize) override { m_writer.FileWrite(pBuf, nSize); }
  void OnProgress(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                  const char16_t*) override {}
  void OnFileEnd() override { m_writer.EndFileWrite(); }
  void OnProductInfo(const update::ProductInfoAns&) override {}
  void GetProductVersion(const char16_t*, std::uint32_t*) override {}

  bool done = false;
  bool ok = false;

 private:
  fs::path m_path;
  platform::WindowHandle m_hwnd = platform::kNoWindow;
  CDownloadWriter m_writer;
  // Declared after m_writer, so it is destroyed first and the writer outlives the network object
  // whose callbacks use it.
  CProductNetwork m_net;
};

// Returns the kernel's own text, such as "20480 kB", or "?" when the line cannot be read, for
// example because the process is gone. The figure is a high-water mark: it does not fall when
// memory is released.
std::string PeakMemory(const support::Child& child) {
  const pid_t pid = child.pid();
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      std::size_t at = line.find_first_not_of(" \t", 6);
      return at == std::string::npos ? "?" : line.substr(at);
    }
  }
  return "?";
}

// Every fetch at once; the wall time until the last has ended.
double TimeCurl(const std::vector<std::pair<std::string, fs::path>>& fetches, bool* all_ok) {
  const auto start = Clock::now();
  std::vector<std::unique_ptr<support::Child>> curls;
  // The processes are all started before the first wait, so the fetches overlap. The -f option
  // makes curl exit with an error on an HTTP failure instead of saving the error page as if it
  // were the file.
  for (const auto& [url, out] : fetches) {
    curls.push_back(std::make_unique<support::Child>(
        std::vector<std::string>{"curl", "-s", "-f", "-o", out.string(), url}));
  }
  *all_ok = true;
  // The wait stands left of &&, so each curl is reaped even after an earlier one failed; the other
  // way round, the first failure would skip the remaining waits and cut the time short.
  for (auto& curl : curls) *all_ok = curl->WaitOrKill(std::chrono::minutes(10)) == 0 && *all_ok;
  return SecondsSince(start);
}

// One product exchange into a new file at the cap `rate` (0: none), as the
// product module runs it: wall and CPU seconds, and whether the file is the
// served one byte for byte (checked after the clock stops).
struct Download {
  Sample time;
  bool exact = false;
};

Download DownloadOnce(const fs::path& work, const Servers& s, std::uint64_t rate) {
  // Starts from the installed settings, so the publisher key set in main is kept and the rate
  // alone changes. This must come before the module is built and connected, and each call
  // overwrites the rate of the call before.
  platform::Settings settings = platform::CurrentSettings();
  (void)settings.Set(platform::setting::kMaxRate, std::to_string(rate));
  platform::InstallSettings(std::move(settings));
  fs::path temp = work / "appdata";
  // Removes what an earlier run may have left, so the download starts with no file in place.
  fs::remove_all(temp);
  // The window is declared before the module and so is destroyed after it; the module holds a
  // pointer to it.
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
  // Both clocks start after the setup and just before the connect, so the figures include the
  // connection and the request but not the settings or the removal of old files.
  const double cpu_start = CpuSeconds();
  const auto start = Clock::now();
  module.Connect(u"127.0.0.1", s.update_port);
  RunUntil([&] { return window.done; }, 600);
  download.time = {SecondsSince(start), CpuSeconds() - cpu_start};
  // The module stores the download in the temporary path under the product's name, "main". After a
  // failure or a timeout ok is false and the comparison is skipped.
  download.exact = window.ok && SameFiles(work / "content/main/full.zip", temp / "main");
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

// The updater and curl take turns within each run, so a slow spell of the machine falls on both.
// The result is 0 when each file was exact; speed does not affect it.
int RunSingle(const fs::path& work, const Servers& s, std::uint64_t mib, int runs) {
  const fs::path served = work / "content/main/full.zip";
  std::vector<double> walls, cpus, curls;
  bool exact = true, curl_ok = true;
  for (int i = 0; i < runs; ++i) {
    const Download download = DownloadOnce(work, s, 0);
    exact = exact && download.exact;
    walls.push_back(download.time.wall);
    cpus.push_back(download.time.cpu);
    bool fetched = false;
    const fs::path curl_out = work / "curl-main.zip";
    curls.push_back(TimeCurl(
        {{"http://127.0.0.1:" + std::to_string(s.nginx_port) + "/main/full.zip", curl_out}},
        &fetched));
    curl_ok = curl_ok && fetched && SameFiles(served, curl_out);
    // Removed after each fetch, so that curl creates a new file each time, as the updater does.
    fs::remove(curl_out);
  }
  std::printf("single download of %llu MiB into a new file, %d runs\n",
              static_cast<unsigned long long>(mib), runs);
  std::printf("  updater (product exchange, update-server): wall %s, cpu %s  %s\n",
              Text(walls).c_str(), Text(cpus).c_str(), exact ? "byte-exact" : "WRONG");
  std::printf("  curl -o (nginx, sendfile on):              wall %s  %s\n", Text(curls).c_str(),
              curl_ok ? "byte-exact" : "WRONG");
  // Above 1 means the updater was slower: medians of 0.900 s and 0.600 s print 1.50.
  std::printf("  ratio of the medians, updater / curl: %.2f\n",
              SpreadOf(walls).median / SpreadOf(curls).median);
  return exact && curl_ok ? 0 : 1;
}

// Median, min and max of `runs` downloads of the served file at `rate`.
bool RunCapped(const fs::path& work, const Servers& s, std::uint64_t rate, std::uint64_t bytes,
               int runs) {
  std::vector<double> walls, cpus;
  for (int i = 0; i < runs; ++i) {
    const Download download = DownloadOnce(work, s, rate);
    const double wall = download.time.wall, cpu = download.time.cpu;
    // One bad download gives up this cap without figures, since a median that includes a failed
    // transfer would mean nothing.
    if (!download.exact) {
      std::printf("  cap %llu B/s: download FAILED\n", static_cast<unsigned long long>(rate));
      return false;
    }
    walls.push_back(wall);
    cpus.push_back(cpu);
  }
  const Spread wall = SpreadOf(walls), cpu = SpreadOf(cpus);
  // The rate comes from the wall time of the whole exchange, connecting included. 64 MiB in a
  // median of 8.2 s is 7.805 MiB/s, which at a cap of 8 MiB/s prints as 0.976 of the cap.
  const double achieved = static_cast<double>(bytes) / wall.median;
  std::printf(
      "  %-9s %7.1f MiB: wall median %7.3f s (min %7.3f, max %7.3f), cpu median %6.3f s,"
      " %9.3f MiB/s",
      rate == 0 ? "no cap" : (std::to_string(rate >> 10) + " KiB/s").c_str(),
      static_cast<double>(bytes) / (1 << 20), wall.median, wall.min, wall.max, cpu.median,
      achieved / (1 << 20));
  // A rate of 0 stands for no cap, so there is nothing to divide by.
  if (rate != 0) std::printf(", %.3f of the cap", achieved / static_cast<double>(rate));
  std::printf("\n");
  return true;
}

int RunConcurrent(const fs::path& work, const Servers& s, int clients, std::uint64_t mib) {
  fs::path served = work / "content/main/full.zip";
  fs::path out = work / "concurrent";
  fs::create_directories(out);
  // VmHWM counts from the start of the process, so this value shows how much of the later peak was
  // there before any client connected.
  std::string before = PeakMemory(*s.update_server);
  std::vector<std::unique_ptr<BenchClient>> all;
  for (int i = 0; i < clients; ++i) {
    // Clients are held by pointer because the loop and the network object keep the address of each
    // one, which must not move when the vector grows.
    all.push_back(std::make_unique<BenchClient>(out / ("u" + std::to_string(i))));
  }
  auto start = Clock::now();
  int started = 0;
  for (auto& c : all) started += c->Connect(s.update_port) ? 1 : 0;
  // One thread runs all the clients through the shared loop, and the 600 s are for the whole
  // group. The scan stops at the first client that is not done.
  RunUntil(
      [&] {
        for (auto& c : all) {
          if (!c->done) return false;
        }
        return true;
      },
      600);
  // The clock stops here, before the files are compared.
  double updater = SecondsSince(start);
  int exact = 0;
  for (int i = 0; i < clients; ++i) {
    exact +=
        all[static_cast<std::size_t>(i)]->ok && SameFiles(served, out / ("u" + std::to_string(i)))
            ? 1
            : 0;
  }
  // Ends the clients and their connections. The server's peak can still be read afterwards,
  // because it does not fall.
  all.clear();
  std::string peak = PeakMemory(*s.update_server);
  // Frees the disk before curl writes as much again: with the defaults, 200 files of 16 MiB are
  // about 3200 MiB.
  fs::remove_all(out);
  fs::create_directories(out);

  std::vector<std::pair<std::string, fs::path>> fetches;
  for (int i = 0; i < clients; ++i) {
    fetches.emplace_back("http://127.0.0.1:" + std::to_string(s.nginx_port) + "/main/full.zip",
                         out / ("c" + std::to_string(i)));
  }
  bool curl_ok = false;
  double curl = TimeCurl(fetches, &curl_ok);
  std::uint64_t curl_bytes = 0;
  // A failed fetch may leave no file, and file_size throws on a missing one. Counting what is on
  // disk keeps failed fetches from raising curl's rate.
  for (const auto& f : fetches) curl_bytes += fs::exists(f.second) ? fs::file_size(f.second) : 0;
  fs::remove_all(out);

  // Takes each client as complete, so the updater's rate printed below holds when the count of
  // exact files equals the number of clients.
  double total_mib = static_cast<double>(fs::file_size(served)) * clients / (1 << 20);
  std::printf("%d clients at once, %llu MiB each\n", clients, static_cast<unsigned long long>(mib));
  std::printf("  updater clients, update-server: %7.3f s  %8.0f MiB/s  %d/%d byte-exact\n", updater,
              total_mib / updater, exact, clients);
  std::printf("  update-server peak memory (VmHWM): %s (before this phase: %s)\n", peak.c_str(),
              before.c_str());
  std::printf("  curl, nginx:                    %7.3f s  %8.0f MiB/s  %s\n", curl,
              static_cast<double>(curl_bytes) / (1 << 20) / curl,
              curl_ok ? "all complete" : "SOME FAILED");
  std::printf("  ratio updater / nginx time: %.2f\n", updater / curl);
  (void)started;
  return exact == clients ? 0 : 1;
}

// The servers' logs, which go with the temporary folder.
int ServersFailed(const fs::path& work) {
  std::fprintf(stderr, "bench_download: the servers did not start\n");
  // Has to run while the temporary folder still exists; main returns this function's result
  // directly, so the logs are read before the folder is removed.
  for (const char* log :
       {"update-server.out", "update-server.err", "nginx.err", "nginx/logs/error.log"}) {
    std::fprintf(stderr, "--- %s\n%s", log, support::ReadFile(work / log).c_str());
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("bench_download: the updater's download against curl and nginx on loopback");
  std::uint64_t big_mib = 1024;
  int clients = 200;
  std::uint64_t small_mib = 16;
  app.add_option("--big-mib", big_mib, "size of the single download")->capture_default_str();
  // The upper limit equals the --max-connections that StartServers passes to update-server.
  app.add_option("--clients", clients, "clients at once")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000));
  app.add_option("--small-mib", small_mib, "size of each concurrent download")
      ->capture_default_str();
  int runs = 5;
  app.add_option("--runs", runs, "runs of the single download and of each capped one")
      ->capture_default_str()
      ->check(CLI::Range(1, 100));
  bool cap_only = false;
  app.add_flag("--cap-only", cap_only, "only the speed cap section");
  CLI11_PARSE(app, argc, argv);
  // Line buffering shows each result as it is printed even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Declared before any Servers object, so the folder is removed after the servers that work in it
  // have stopped.
  support::TempFolder folder("bench_download");
  const fs::path work = folder.path();
  // Execute permission lets other users pass through to paths inside the folder without being able
  // to list it.
  fs::permissions(work, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The secret half signs the served files and the public half goes into the settings, so both
  // must come from this one pair.
  update::KeyPair keys = update::GenerateKeyPair();
  platform::Settings settings = platform::Settings::Defaults();
  (void)settings.Set(platform::setting::kPublisherKey, update::PublicKeyToHex(keys.public_key));
  platform::InstallSettings(std::move(settings));
  std::ofstream(work / "manifest.tmp") << "";
  fs::path content = work / "content";
  int rc = 0;
  // Each entry is a patch size in MiB and the section to run with it: 0 for the single download, 1
  // for the concurrent one. With --cap-only the list stays empty.
  std::vector<std::pair<std::uint64_t, int>> sections;
  if (!cap_only) sections = {{big_mib, 0}, {small_mib, 1}};
  for (auto [mib, run] : sections) {
    fs::remove_all(content);
    // The shift turns MiB into bytes: 16 becomes 16777216. The product name and version signed
    // here are the ones the manifest below announces.
    MakeSignedFile(content / "main/full.zip", mib << 20, keys.secret_key, "main", 1);
    std::ofstream(content / "manifest.ini")
        << "[product TumblyNL/main]\nversion=1\npatch.0=main/full.zip\n";
    // New servers for each section, so the peak memory of the concurrent one does not include the
    // single big download. They stop at the end of the pass, before the next one removes the
    // content folder.
    Servers s;
    if (!StartServers(work, content, s)) return ServersFailed(work);
    // Or-ing keeps an earlier failure, so a later section that succeeds cannot hide it.
    rc |= run == 0 ? RunSingle(work, s, mib, runs) : RunConcurrent(work, s, clients, mib);
  }
  // The cap: each size takes about 8 s at its cap; then the 64 MiB patch at
  // 8 MiB/s and with no cap.
  std::printf("speed cap, one exchange into a new file, %d runs each\n", runs);
  // Each pair is a cap in bytes per second and a patch size in bytes: 800 KiB at 100 KiB/s takes 8
  // s. The last pair has no cap and the same 64 MiB as the 8 MiB/s pair, so those two can be
  // compared directly.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> caps = {
      {100ULL << 10, 800ULL << 10}, {1ULL << 20, 8ULL << 20},     {8ULL << 20, 64ULL << 20},
      {32ULL << 20, 256ULL << 20},  {100ULL << 20, 800ULL << 20}, {0, 64ULL << 20}};
  for (auto [rate, bytes] : caps) {
    fs::remove_all(content);
    MakeSignedFile(content / "main/full.zip", bytes, keys.secret_key, "main", 1);
    std::ofstream(content / "manifest.ini")
        << "[product TumblyNL/main]\nversion=1\npatch.0=main/full.zip\n";
    Servers s;
    if (!StartServers(work, content, s)) return ServersFailed(work);
    // A failed cap marks the run as failed but the remaining caps are still measured, whereas
    // servers that do not start end the program.
    if (!RunCapped(work, s, rate, bytes, runs)) rc = 1;
  }
  return rc;
}
