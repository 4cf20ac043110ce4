// mkpatch making a full package of a game tree against `tar -c | pigz -6`
// of the same tree, both at deflate level 6 (mkpatch --level 6; its default
// is 9, the smallest download) and on the same N CPUs (taskset; pigz -p N): mkpatch
// deflates every file on a worker per CPU it may use. Whole processes as a
// publisher runs them, the sides alternating, R runs each (default 5),
// with the median, min and max of wall and CPU time and the peak resident
// memory (of the whole pipeline for the peer); once on every CPU, once on
// 2. Both outputs are flushed to disk before the clock stops (mkpatch
// syncs its patch; the peer runs `sync FILE`). The outputs are checked once: the patch by `unzip
// -tq`, the tarball by `pigz -t`.
//
//   bench_mkpatch [--quick] [--runs R] [--dir FOLDER] [--threads N]
//
// The tree: 3,000 files of game-like bytes, 1 KiB to 2 MiB, about 300 MiB
// (--quick: a tenth of it).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_stats.h"
#include "support/game_data.h"
#include "support/launcher.h"

namespace {

namespace fs = std::filesystem;
using bench::SpreadOf;

const std::string kBin = UPDATER_BINARY_DIR "/bin";

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "bench_mkpatch: %s\n", message.c_str());
  std::exit(1);
}

using Measure = bench::ChildRun;

bench::Launcher* g_launcher = nullptr;

// `sh -c command`, its output appended to `log`; the figures cover the
// shell and every process it waited for.
Measure RunTimed(const std::string& command, const std::string& log) {
  const Measure m = g_launcher->Run({"/bin/sh", "-c", command},
                                    {.path = log, .append = true, .with_stderr = true});
  if (m.status != 0) Die("failed (see " + log + "): " + command);
  return m;
}

std::uint64_t MakeTree(const fs::path& root, int count, std::uint64_t total) {
  std::mt19937_64 rng(71);
  std::vector<std::size_t> sizes;
  std::uint64_t sum = 0;
  for (int i = 0; i < count; ++i) {
    const unsigned roll = static_cast<unsigned>(rng() % 100);
    std::size_t size = roll < 60   ? 1024 + rng() % (8 * 1024)
                       : roll < 95 ? 16 * 1024 + rng() % (96 * 1024)
                                   : 256 * 1024 + rng() % (std::size_t{1} << 21);
    sum += sizes.emplace_back(size);
  }
  std::uint64_t written = 0;
  for (int i = 0; i < count; ++i) {
    const auto size =
        static_cast<std::size_t>(static_cast<double>(sizes[static_cast<std::size_t>(i)]) *
                                 static_cast<double>(total) / static_cast<double>(sum)) +
        1;
    const fs::path file =
        root / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i) + ".dat");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bench::GameLikeContent(rng, size, true);
    written += size;
  }
  return written;
}

struct Series {
  std::vector<double> wall, cpu;
  std::uint64_t peak_kib = 0;
  void Add(const Measure& m) {
    wall.push_back(m.wall);
    cpu.push_back(m.cpu);
    peak_kib = std::max(peak_kib, m.peak_kib);
  }
};

void Print(const char* name, const Series& s) {
  const auto wall = SpreadOf(s.wall), cpu = SpreadOf(s.cpu);
  std::printf("  %-34s wall %6.2f s (%.2f-%.2f)  CPU %6.2f s (%.2f-%.2f)  peak %llu MiB\n", name,
              wall.median, wall.min, wall.max, cpu.median, cpu.min, cpu.max,
              static_cast<unsigned long long>(s.peak_kib / 1024));
}

double Load() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Launcher launcher;  // before this process holds any data
  g_launcher = &launcher;
  bool quick = false;
  int runs = 5;
  std::string dir = "/tmp";
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--quick") {
      quick = true;
    } else if (key == "--runs" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      runs = std::atoi(argv[++i]);
    } else if (key == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (key == "--threads" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      threads = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: bench_mkpatch [--quick] [--runs R] [--dir FOLDER] [--threads N]\n");
      return 2;
    }
  }
  for (const char* tool : {"pigz", "tar", "taskset", "unzip"}) {
    if (std::system((std::string("command -v ") + tool + " > /dev/null").c_str()) != 0)
      Die(std::string(tool) + " is not installed (scripts/setup installs it)");
  }
  const fs::path work = fs::path(dir) / ("bench_mkpatch_" + std::to_string(::getpid()));
  fs::create_directories(work);
  const std::string log = (work / "tools.log").string();
  const int files = quick ? 300 : 3000;
  const std::uint64_t bytes = MakeTree(work / "tree", files, (quick ? 30ull : 300ull) << 20);
  RunTimed(kBin + "/update-server keygen --public '" + (work / "public.key").string() +
               "' --secret '" + (work / "secret.key").string() + "'",
           log);
  std::printf("bench_mkpatch: %d files, %.0f MiB of game-like bytes, %d runs; load %.2f\n", files,
              static_cast<double>(bytes) / (1 << 20), runs, Load());
  std::fflush(stdout);

  const std::string patch = (work / "full.zip").string();
  const std::string tarball = (work / "tree.tar.gz").string();
  for (const int cpus : {threads, 2}) {
    const std::string pin = "taskset -c 0-" + std::to_string(cpus - 1) + " ";
    const std::string ours = pin + kBin + "/mkpatch --new '" + (work / "tree").string() +
                             "' --patch-version 1 --key '" + (work / "secret.key").string() +
                             "' --level 6 --out '" + patch + "'";
    const std::string peer = pin + "sh -c \"tar -cf - -C '" + (work / "tree").string() +
                             "' . | pigz -6 -p " + std::to_string(cpus) + " > '" + tarball +
                             "' && sync '" + tarball + "'\"";
    Series mine, theirs;
    for (int run = 0; run < runs; ++run) {
      // Alternate which goes first, so neither always finds the cache warm.
      for (int side = 0; side < 2; ++side) {
        if ((side + run) % 2 == 0) {
          fs::remove(patch);
          mine.Add(RunTimed(ours, log));
        } else {
          fs::remove(tarball);
          theirs.Add(RunTimed(peer, log));
        }
      }
    }
    RunTimed("unzip -tq '" + patch + "' && pigz -t '" + tarball + "'", log);
    std::printf("%d CPUs (taskset; pigz -p %d), median of %d runs (min-max), load %.2f\n", cpus,
                cpus, runs, Load());
    Print("mkpatch (full package, signed)", mine);
    Print("tar -c | pigz -6 && sync FILE", theirs);
    const double ratio = SpreadOf(mine.wall).median / SpreadOf(theirs.wall).median;
    std::printf("  mkpatch / tar|pigz %.2f (goal <= 1.50: %s); output %llu vs %llu bytes\n", ratio,
                ratio <= 1.5 ? "met" : "not met",
                static_cast<unsigned long long>(fs::file_size(patch)),
                static_cast<unsigned long long>(fs::file_size(tarball)));
    std::fflush(stdout);
  }
  fs::remove_all(work);
  return 0;
}
