// Patch installation against the common extractors. (a) A patch of 10,000
// files (about 300 MiB, mixed sizes) extracted to disk through
// CFileWriter::ExtractZips, then `sync`, against `unzip -o -q && sync` and
// `bsdtar -xf && sync`, once on every CPU and once confined to two (the
// install then runs two workers; unzip and bsdtar run on one thread
// either way). (b) A patch of 1,000 files routed into a 256 MiB game
// archive under ./resource (extraction into the archive and its
// write-back) against `unzip -o -q && sync` of the same ZIP. Its figure on
// two CPUs: `taskset -c 0,1 bench_install --case b` (the archive code's
// worker pool is sized once per process, to the CPUs it may use then).
//
//   bench_install [--work DIR] [--files N] [--runs R] [--case a|b]
//                 [--threads N] [--profile] [--help]
//
// The data are made once under DIR (default: a folder in /tmp) with zip and
// packtool; every measured run of ours starts from a fresh copy of the ZIP,
// which the install deletes when it is done, as it deletes a download.
// The runs of each side alternate. Each figure is the median of R runs (5)
// with min and max; CPU is user plus system time: of the process (all its
// threads) during ExtractZips for ours, of the child for a peer.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "install/file_writer.h"
#include "install/uninstall_log.h"
#include "install/zip_workers.h"
#include "platform/compiler_warnings.h"
#include "platform/wide_string.h"

#include "support/bench_stats.h"
#include "support/game_data.h"

using install::CFileWriter;
using install::UninstallLog;

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::CpuSeconds;
using bench::RunOrExit;
using bench::Sample;
using bench::SecondsSince;
using bench::Spread;
using bench::SpreadOf;

std::size_t PickSize(std::mt19937_64& rng) {
  const unsigned roll = static_cast<unsigned>(rng() % 100);
  if (roll < 60) return 1024 + rng() % (8 * 1024);                  // small
  if (roll < 95) return 16 * 1024 + rng() % (96 * 1024);            // medium
  return 256 * 1024 + rng() % (static_cast<std::size_t>(1) << 21);  // large
}

// Writes `count` files under root/prefix totalling about `total` bytes.
std::uint64_t MakeTree(const fs::path& root, const std::string& prefix, int count,
                       std::uint64_t total, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::size_t> sizes;
  std::uint64_t sum = 0;
  for (int i = 0; i < count; ++i) sum += sizes.emplace_back(PickSize(rng));
  std::uint64_t written = 0;
  for (int i = 0; i < count; ++i) {
    std::size_t size = static_cast<std::size_t>(static_cast<double>(sizes[i]) * total / sum) + 1;
    UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
    fs::path file = root / prefix / ("d" + std::to_string(i % 40)) / ("s" + std::to_string(i % 7)) /
                    ("f" + std::to_string(i) + ".dat");
    UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bench::GameLikeContent(rng, size);
    written += size;
  }
  return written;
}

// A command run through the shell: its wall and CPU time.
Sample Timed(const std::string& command) {
  const double cpu_start = CpuSeconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  RunOrExit("bench_install", command);
  return {SecondsSince(start), CpuSeconds(RUSAGE_CHILDREN) - cpu_start};
}

// Built by appends: GCC 12 warns (-Wrestrict, falsely) on "'" + std::string&&.
std::string Quote(const fs::path& path) {
  std::string quoted = "'";
  quoted += path.string();
  quoted += '\'';
  return quoted;
}

struct Peer {
  const char* name;
  std::string (*command)(const fs::path& zip, const fs::path& out);
};

const Peer kUnzip = {"unzip -o -q && sync", [](const fs::path& zip, const fs::path& out) {
                       return "unzip -o -q " + Quote(zip) + " -d " + Quote(out) + " && sync";
                     }};
const Peer kBsdtar = {"bsdtar -xf && sync", [](const fs::path& zip, const fs::path& out) {
                        return "bsdtar -xf " + Quote(zip) + " -C " + Quote(out) + " && sync";
                      }};

// The peer into an empty folder; the folder of the run before is removed
// and flushed first, so its discards are not timed.
Sample RunPeer(const Peer& peer, const fs::path& zip, const fs::path& out) {
  fs::remove_all(out);
  fs::create_directories(out);
  RunOrExit("bench_install", "sync");
  Sample sample = Timed(peer.command(zip, out));
  fs::remove_all(out);
  return sample;
}

// ExtractZips of a fresh copy of `zip` into `target`, run inside `cwd`,
// then sync.
Sample Extract(const fs::path& zip, const fs::path& target, const fs::path& cwd) {
  fs::path copy = zip.parent_path() / "download";
  fs::copy_file(zip, copy, fs::copy_options::overwrite_existing);
  fs::create_directories(target);
  RunOrExit("bench_install", "sync");
  fs::path previous = fs::current_path();
  fs::current_path(cwd);
  CFileWriter writer(nullptr);
  UninstallLog log;
  std::u16string zips[] = {platform::Utf8ToUtf16(copy.string())};
  std::u16string targets[] = {platform::Utf8ToUtf16(target.string())};
  auto start = Clock::now();
  const double cpu_start = CpuSeconds();
  bool ok = writer.ExtractZips(zips, targets, &log, 1);
  const double cpu = CpuSeconds() - cpu_start;
  RunOrExit("bench_install", "sync");
  double seconds = SecondsSince(start);
  fs::current_path(previous);
  if (!ok) {
    std::fprintf(stderr, "bench_install: ExtractZips failed\n");
    std::exit(1);
  }
  return {seconds, cpu};
}

struct Series {
  std::vector<double> wall;
  std::vector<double> cpu;
  void Add(const Sample& sample) {
    wall.push_back(sample.wall);
    cpu.push_back(sample.cpu);
  }
};

void PrintSeries(const char* name, const Series& series) {
  const Spread wall = SpreadOf(series.wall);
  const Spread cpu = SpreadOf(series.cpu);
  std::printf("  %-22s wall %6.2f s (%.2f-%.2f)  CPU %6.2f s (%.2f-%.2f)\n", name, wall.median,
              wall.min, wall.max, cpu.median, cpu.min, cpu.max);
}

void PrintRatio(const char* peer, const Series& ours, const Series& theirs, double goal) {
  const double ratio = SpreadOf(ours.wall).median / SpreadOf(theirs.wall).median;
  std::printf("  ratio to %-12s %.2fx of the median walls (goal <= %.2fx: %s)\n", peer, ratio, goal,
              ratio <= goal ? "met" : "not met");
}

double Load() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : 0;
}

// Confines this thread, and the threads and children it starts from now
// on, to the first `cpus` CPUs it may use (0: every one it started with).
void UseCpus(unsigned cpus) {
  static cpu_set_t all = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return set;
  }();
  cpu_set_t set = all;
  if (cpus != 0) {
    CPU_ZERO(&set);
    unsigned taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &set);
        ++taken;
      }
    }
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("bench_install: sched_setaffinity");
    std::exit(1);
  }
}

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 0;
}

// (a) on `cpus` CPUs (0: every one): ours against both peers.
void DiskCase(const fs::path& work, int files, int runs, unsigned cpus, double unzip_goal,
              double bsdtar_goal) {
  UseCpus(cpus);
  const fs::path zip = work / "disk.zip";
  Series ours, unzip, bsdtar;
  for (int run = 0; run < runs; ++run) {
    unzip.Add(RunPeer(kUnzip, zip, work / "peer_a"));
    bsdtar.Add(RunPeer(kBsdtar, zip, work / "peer_a"));
    ours.Add(Extract(zip, work / "ours_a", work));
    fs::remove_all(work / "ours_a");
  }
  std::printf(
      "(a) %d-file patch to disk on %u CPUs (install workers %zu), median of %d runs (min-max), "
      "load %.1f\n",
      files, UsableCpus(), install::ZipWorkers::DefaultThreads(), runs, Load());
  PrintSeries("ExtractZips + sync", ours);
  PrintSeries(kUnzip.name, unzip);
  PrintSeries(kBsdtar.name, bsdtar);
  PrintRatio("unzip", ours, unzip, unzip_goal);
  if (bsdtar_goal > 0) {
    PrintRatio("bsdtar", ours, bsdtar, bsdtar_goal);
  } else {
    std::printf("  ratio to bsdtar       %.2fx of the median walls (no goal)\n",
                SpreadOf(ours.wall).median / SpreadOf(bsdtar.wall).median);
  }
  UseCpus(0);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = fs::temp_directory_path() / "bench_install";
  int files = 10000;
  int runs = 5;
  std::string only;
  unsigned threads = 2;
  bool profile = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      std::printf(
          "bench_install [--work DIR] [--files N] [--runs R] [--case a|b] [--threads N]\n"
          "              [--profile]\n"
          "  Times CFileWriter::ExtractZips with its sync against unzip -o -q && sync and\n"
          "  bsdtar -xf && sync: (a) a patch of N files (10000, about 300 MiB) to disk, on\n"
          "  every CPU and on N CPUs (--threads, 2); (b) 1000 files into a 256 MiB game\n"
          "  archive. Medians of R runs (5) with min and max, CPU beside wall.\n"
          "  --profile runs only ExtractZips of (a), R times, for a profiler.\n");
      return 0;
    }
    if (arg == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else if (arg == "--files" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      files = std::atoi(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--case" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "a" || std::string(argv[i + 1]) == "b")) {
      only = argv[++i];
    } else if (arg == "--threads" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      threads = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (arg == "--profile") {
      profile = true;
    } else {
      std::fprintf(stderr, "bench_install: unknown argument %s (see --help)\n", arg.c_str());
      return 2;
    }
  }
  fs::create_directories(work);

  // (a) to disk.
  const fs::path disk_zip = work / "disk.zip";
  if (only != "b" && !fs::exists(disk_zip)) {
    fs::remove_all(work / "disk_src");
    std::uint64_t bytes = MakeTree(work / "disk_src", "data", files, 300ull << 20, 1);
    RunOrExit("bench_install", "cd '" + (work / "disk_src").string() + "' && zip -q -r '" +
                                   disk_zip.string() + "' data");
    std::printf("made %s: %d files, %.0f MiB\n", disk_zip.c_str(), files, bytes / 1048576.0);
  }
  if (profile) {
    Series ours;
    for (int run = 0; run < runs; ++run) {
      ours.Add(Extract(disk_zip, work / "ours_a", work));
      fs::remove_all(work / "ours_a");
      RunOrExit("bench_install", "sync");
    }
    PrintSeries("ExtractZips + sync", ours);
    return 0;
  }
  if (only != "b") {
    DiskCase(work, files, runs, 0, 0.5, 0.6);
    if (threads < UsableCpus()) DiskCase(work, files, runs, threads, 0.9, 0);
  }
  if (only == "a") return 0;

  // (b) into a game archive.
  const fs::path game = work / "game";
  const fs::path archive_zip = work / "archive.zip";
  if (!fs::exists(archive_zip)) {
    fs::remove_all(work / "pack_src");
    MakeTree(work / "pack_src", "data", 4000, 256ull << 20, 2);
    fs::create_directories(game / "resource");
    RunOrExit("bench_install", std::string(PACKTOOL) + " create '" +
                                   (game / "resource/data.pack").string() + "' '" +
                                   (work / "pack_src/data").string() + "' > /dev/null");
    fs::remove_all(work / "patch_src");
    MakeTree(work / "patch_src", "resource/data", 1000, 32ull << 20, 3);
    RunOrExit("bench_install", "cd '" + (work / "patch_src").string() + "' && zip -q -r '" +
                                   archive_zip.string() + "' resource");
  }
  Series ours_b, unzip_b;
  for (int run = 0; run < runs; ++run) {
    unzip_b.Add(RunPeer(kUnzip, archive_zip, work / "peer_b"));
    ours_b.Add(Extract(archive_zip, game, game));
  }
  std::printf(
      "(b) 1,000 files into a 256 MiB game archive, median of %d runs (min-max), load %.1f\n", runs,
      Load());
  PrintSeries("ExtractZips + sync", ours_b);
  PrintSeries(kUnzip.name, unzip_b);
  PrintRatio("unzip", ours_b, unzip_b, 1.2);
  return 0;
}
