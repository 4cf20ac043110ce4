// Downloads cut off and resumed, through a relay in front of update-server
// on loopback:
//   1. a --size (1 GiB) package, its one connection closed at 30, 60 and
//      90 %: the bytes the server sent against the file's size, and the
//      time against an uncut download; --runs each;
//   2. --random runs (200) of a 16 MiB package with one to three cuts at
//      random points and of random kinds (close, reset, silence), fixed
//      seed: how many ended complete with the right bytes, how many ended
//      with a failure, how many with wrong bytes (must be 0), and the
//      bytes sent over all of them against their files.
// The product module runs in this process, as the updater runs it.
#include <glib.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/settings.h"
#include "platform/wide_string.h"
#include "support/bench_stats.h"
#include "support/cutting_proxy.h"
#include "support/run.h"
#include "support/temp_folder.h"
#include "update/update_module.h"
#include "wire/signature.h"

using update::CUpdateModule;
using update::CUpdateModuleEvent;
using update::DOWNLOAD_CLOSED;
using update::DOWNLOAD_COMPLETE;
using update::DOWNLOAD_CONNECT_FAILED;
using update::FileProcInfo;
using update::UpdateAction;

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::SecondsSince;
using platform::EventLoop;
using support::CuttingProxy;

// Fills the file with a 64-bit linear congruential sequence seeded with the size, so equal sizes
// give equal bytes before signing. The signature is made for main, version 1, which must agree
// with the manifest MakeContent writes.
void MakeSignedFile(const fs::path& path, std::uint64_t size, const wire::SecretKey& key) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  // 128 Ki words of 8 bytes make a block of 1 MiB. The last write takes just what is left: a size
  // of 2.5 MiB gives writes of 1 MiB, 1 MiB and 512 KiB.
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t x = size;
  for (std::uint64_t done = 0; done < size;) {
    // x carries on from block to block, so the blocks differ and data put at a wrong offset show
    // up in SameFiles.
    for (auto& w : block) w = x = x * 6364136223846793005ull + 1442695040888963407ull;
    std::uint64_t n = std::min<std::uint64_t>(size - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  // Closing writes out the stream's buffer before SignFile goes to the file by its path; otherwise
  // the tail could still be in memory.
  out.close();
  (void)wire::SignFile(path.string(), key, "main", 1);
}

// Compares the sizes first, then the contents 1 MiB at a time, so a package of a gigabyte is not
// held in memory.
bool SameFiles(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // A short last read puts the stream in a failed state, but gcount still tells how much came.
    // For 1.5 MiB the second pass compares 512 KiB and then the loop ends; what lies behind that
    // in the buffers is left from the first pass.
    if (fa.gcount() != fb.gcount() ||
        !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) {
      return false;
    }
  }
  return true;
}

// Ignores its messages: RunUntil needs a target to own its timer, and the wake-up itself is all
// that counts.
class Ticker : public platform::MessageTarget {
 public:
  void OnMessage(const platform::Message&) override {}
};

// Runs the event loop on this thread until done() holds or the time is up. The result is done()
// asked once more at the end, so a condition met in the last pass still counts as met.
bool RunUntil(const std::function<bool()>& done, int seconds) {
  Ticker ticker;
  platform::WindowHandle hwnd = EventLoop::Get().AddTarget(&ticker);
  // The iteration below blocks until some source is ready. Without this timer a silent connection
  // could keep it asleep past the deadline.
  EventLoop::Get().SetTimer(hwnd, 1, 100);
  auto until = Clock::now() + std::chrono::seconds(seconds);
  while (!done() && Clock::now() < until) {
    g_main_context_iteration(EventLoop::Get().Context(), TRUE);
  }
  EventLoop::Get().RemoveTarget(hwnd);
  return done();
}

// Stands in for the updater's window: it passes the event loop's messages on to the module and
// keeps the outcome the module reports. It does not own the module; the pointer is null before
// Download sets it and after Download clears it.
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
  void OnDownloadEvent(FileProcInfo* info) override {
    const std::uint32_t cmd = info->Cmd;
    if (cmd == DOWNLOAD_COMPLETE || cmd == DOWNLOAD_CLOSED || cmd == DOWNLOAD_CONNECT_FAILED) {
      // The first closing event decides the outcome. A DOWNLOAD_CLOSED that follows
      // DOWNLOAD_COMPLETE does not turn ok back to false.
      if (!done) ok = cmd == DOWNLOAD_COMPLETE;
      done = true;
    }
  }
  void OnFileProcEvent(FileProcInfo*) override {}
  // Answers 0 for whatever is asked, below the version=1 of the manifest, and OnNeedSetVersion
  // drops what it is told, so no run changes the version the next one sees.
  std::uint32_t OnNeedGetVersion(const char16_t*) override { return 0; }
  void OnNeedSetVersion(const char16_t*, std::uint32_t) override {}
  platform::WindowHandle hwnd() const { return m_hwnd; }

  CUpdateModule* module = nullptr;
  bool done = false;
  bool ok = false;

 private:
  platform::WindowHandle m_hwnd = platform::kNoWindow;
};

struct Result {
  bool ok = false;
  double seconds = 0;
};

// One product update through the relay into `temp`.
Result Download(std::uint16_t port, const fs::path& temp, int attempts) {
  update::ModuleSettings settings = update::CurrentModuleSettings();
  settings.network.ranges = true;
  settings.network.retry_attempts = attempts;
  // Short waits between tries keep the measured time close to the transfer itself, and the short
  // idle timeout lets a stalled connection be given up soon.
  settings.network.retry_delay_ms = 20;
  settings.network.retry_max_delay_ms = 100;
  settings.network.idle_timeout = 1;
  BenchWindow window;
  auto module = std::make_unique<CUpdateModule>(&window, settings);
  window.module = module.get();
  UpdateAction action;
  action.dwMode = 1;
  action.szTempPath = platform::Utf8ToUtf16(temp.string());
  action.szProjectName = u"TumblyNL";
  action.szProductName = u"main";
  action.szInstallPath = platform::Utf8ToUtf16((temp / "install").string());
  module->Init(window.hwnd());
  module->SetAction(&action);
  // The clock starts after Init and SetAction, so the module's setup is not in the figure.
  const auto start = Clock::now();
  module->Connect(u"127.0.0.1", port);
  // If no closing event comes within 600 seconds, window.ok is still false and the run counts as
  // failed.
  RunUntil([&] { return window.done; }, 600);
  Result result{window.ok, SecondsSince(start)};
  // Cleared before the module is destroyed, so a message arriving meanwhile is not passed to it.
  // The explicit reset also ends the module while action and window still exist.
  window.module = nullptr;
  module.reset();
  return result;
}

struct Server {
  std::unique_ptr<support::Child> child;
  std::uint16_t port = 0;
  // Stops the process on every way out of the enclosing block, also when StartServer gave up after
  // launching it.
  ~Server() {
    if (child) (void)child->Stop(std::chrono::seconds(5));
  }
};

// Starts the update-server that lies beside this executable and learns its port from its output.
// On false the child stays in server, whose destructor stops it.
bool StartServer(const fs::path& work, const fs::path& content, Server& server) {
  fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
  support::RunOptions logged;
  logged.log = (work / "update-server").string();
  server.child = std::make_unique<support::Child>(
      std::vector<std::string>{(self / "update-server").string(), "serve", "--root",
                               content.string(), "--port", "0"},
      logged);
  const std::string marker = "listening on 127.0.0.1:";
  while (auto line = server.child->ReadLine(std::chrono::seconds(20))) {
    if (auto at = line->find(marker); at != std::string::npos) {
      server.port = static_cast<std::uint16_t>(std::stoi(line->substr(at + marker.size())));
      return true;
    }
  }
  return false;
}

// Lays out a server root with one signed package and returns the package's path. The package comes
// first because MakeSignedFile creates the folders the manifest is written into.
fs::path MakeContent(const fs::path& root, std::uint64_t size) {
  auto keys = wire::GenerateKeyPair();
  const fs::path file = root / "main/full-1.zip";
  MakeSignedFile(file, size, keys.secret_key);
  std::ofstream(root / "manifest.ini")
      << "[product TumblyNL/main]\nversion=1\npatch.0=main/full-1.zip\n";
  return file;
}

}  // namespace

// An exception ends the benchmark through std::terminate, which prints it.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  CLI::App app{"bench_resume: downloads cut off and resumed, on loopback"};
  std::uint64_t size = 1ULL << 30;
  int runs = 3;
  int random_runs = 200;
  app.add_option("--size", size, "bytes of the package of section 1")->capture_default_str();
  app.add_option("--runs", runs, "runs of each cut in section 1")->capture_default_str();
  app.add_option("--random", random_runs, "runs of section 2 (0: skip)")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  platform::InstallSettings(platform::Settings::Defaults());

  support::TempFolder work("bench_resume");
  {
    const fs::path content = work.path() / "content";
    const fs::path package = MakeContent(content, size);
    const std::uint64_t file_size = fs::file_size(package);
    // Declared before the proxy, so at the end of the block the relay goes first and the server
    // after it.
    Server server;
    if (!StartServer(work.path(), content, server)) {
      std::fprintf(stderr, "update-server did not start\n");
      return 1;
    }
    CuttingProxy proxy(server.port);
    std::printf("1. %.0f MiB package, one cut (close), %d runs each\n",
                static_cast<double>(file_size) / (1 << 20), runs);
    std::printf("   %-8s %12s %14s %10s %10s\n", "cut", "sent/size", "sent bytes", "median s",
                "ok");
    // 0.0 sets no cut and is the baseline for the other rows.
    for (double at : {0.0, 0.3, 0.6, 0.9}) {
      std::vector<double> seconds;
      std::vector<double> ratio;
      int ok = 0;
      std::uint64_t sent = 0;
      for (int run = 0; run < runs; ++run) {
        const fs::path temp = work.path() / "temp";
        // An empty folder for each run, so the bytes sent include nothing saved by an earlier one.
        fs::remove_all(temp);
        proxy.Restart(server.port);
        if (at > 0) {
          // The position is a share of the signed file's size: 0.3 of 1073741824 bytes is
          // 322122547.
          proxy.CutConnection(0, static_cast<std::uint64_t>(at * static_cast<double>(file_size)),
                              CuttingProxy::Cut::kClose);
        }
        Result result = Download(proxy.port(), temp, 5);
        const bool same = result.ok && SameFiles(temp / "main", package);
        ok += same ? 1 : 0;
        seconds.push_back(result.seconds);
        sent = proxy.BytesToClient();
        // Starting over from byte 0 after a cut at 60 % would give about 1.6; going on from the
        // cut stays near 1.
        ratio.push_back(static_cast<double>(sent) / static_cast<double>(file_size));
      }
      const auto time = bench::SpreadOf(seconds);
      const auto bytes = bench::SpreadOf(ratio);
      // The ratio shown is the largest of the runs, while the sent bytes are those of the last
      // run. The label's temporary string lives until printf returns.
      std::printf("   %-8s %12.4f %14llu %10.2f %7d/%d\n",
                  at > 0 ? (std::to_string(static_cast<int>(at * 100)) + " %").c_str() : "none",
                  bytes.max, static_cast<unsigned long long>(sent), time.median, ok, runs);
    }
  }
  // Skipping at 0 also keeps the division by random_runs below from dividing by zero.
  if (random_runs > 0) {
    const fs::path content = work.path() / "content16";
    const fs::path package = MakeContent(content, 16u << 20);
    const std::uint64_t file_size = fs::file_size(package);
    Server server;
    fs::create_directories(work.path() / "s16");
    if (!StartServer(work.path() / "s16", content, server)) {
      std::fprintf(stderr, "update-server did not start\n");
      return 1;
    }
    CuttingProxy proxy(server.port);
    std::mt19937_64 random(20270103);
    const CuttingProxy::Cut kinds[] = {CuttingProxy::Cut::kClose, CuttingProxy::Cut::kReset,
                                       CuttingProxy::Cut::kStall};
    int complete = 0, failed = 0, wrong = 0;
    std::uint64_t sent = 0;
    const auto start = Clock::now();
    for (int run = 0; run < random_runs; ++run) {
      const fs::path temp = work.path() / "temp16";
      // Half the runs start from what the last one left.
      if (run % 2 == 0) fs::remove_all(temp);
      proxy.Restart(server.port);
      const int cuts = 1 + static_cast<int>(random() % 3);
      // Cut i is set for connection i, so a later one matters just when the download tries again
      // that often.
      for (int i = 0; i < cuts; ++i) {
        proxy.CutConnection(static_cast<std::size_t>(i), random() % file_size, kinds[random() % 3]);
      }
      // 0 to 3 tries against 1 to 3 cuts: a run may rightly run out of tries, so a failure is
      // counted apart from wrong bytes.
      Result result = Download(proxy.port(), temp, static_cast<int>(random() % 4));
      sent += proxy.BytesToClient();
      if (!result.ok) {
        ++failed;
      } else if (SameFiles(temp / "main", package)) {
        ++complete;
      } else {
        ++wrong;
      }
    }
    // The divisor counts a full file for each run, though a failed run or one that starts from
    // leftovers may need less, so the factor can fall below 1.
    std::printf(
        "2. %d runs, 16 MiB package, 1-3 random cuts each, 0-3 tries again: %d complete, "
        "%d ended with a failure, %d with wrong bytes; sent %.3f x the files; %.1f s\n",
        random_runs, complete, failed, wrong,
        static_cast<double>(sent) / (static_cast<double>(file_size) * random_runs),
        SecondsSince(start));
    // Failed runs leave the exit code at 0; a download reported complete with differing bytes does
    // not.
    if (wrong != 0) return 1;
  }
  return 0;
}
