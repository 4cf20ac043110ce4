// Patch installation against the common extractors, each side timed as a
// whole process the way a user runs it. (a) A patch of N files (10,000,
// about 300 MiB, mixed sizes) extracted to disk by the install step
// (bench_install_extract: CFileWriter::ExtractZips, exactly as an install
// run calls it), then `sync`, against `unzip -o -q && sync` and `bsdtar -xf
// && sync`: once on every CPU (the install runs one worker a CPU, at most
// 8; unzip and bsdtar run one thread either way), once confined to two
// CPUs (two workers), and on request on one (one worker: the thread counts
// match). (b) A patch of 1,000 files routed into a 256 MiB game archive
// under ./resource (extraction into the archive and its write-back)
// against `unzip -o -q && sync` of the same ZIP.
//
//   bench_install [--work DIR] [--files N] [--runs R] [--case a|b]
//                 [--cpus LIST] [--help]
//
// The data are made once under DIR (default: a folder in /tmp) with zip and
// packtool. Every run starts from an empty target (a fresh game folder for
// (b)) and a fresh copy of the ZIP, flushed with `sync` before it is timed.
// Each side runs once untimed first, and that run's tree is compared file
// by file with the tree the ZIP was made from. Then R rounds (5), the order
// of the sides reversed every other round. Each figure is the median of R
// runs with min and max: wall, CPU (user plus system of the process and its
// children, from wait4) and peak memory (the largest single process).
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/compiler_warnings.h"

#include "support/bench_stats.h"
#include "support/game_data.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::RunOrExit;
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

// One timed whole process: `sh -c command` on `cpus`.
struct Sample {
  double wall = 0;
  double cpu = 0;
  double sys = 0;
  double peak_mib = 0;
};

Sample Timed(const std::string& command, const cpu_set_t& cpus) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("bench_install: fork");
    std::exit(1);
  }
  if (pid == 0) {
    ::sched_setaffinity(0, sizeof cpus, &cpus);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  Sample sample;
  sample.wall = SecondsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_install: failed: %s\n", command.c_str());
    std::exit(1);
  }
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  sample.sys = seconds(usage.ru_stime);
  sample.cpu = seconds(usage.ru_utime) + sample.sys;
  sample.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return sample;
}

// Built by appends: GCC 12 warns (-Wrestrict, falsely) on "'" + std::string&&.
std::string Quote(const fs::path& path) {
  std::string quoted = "'";
  quoted += path.string();
  quoted += '\'';
  return quoted;
}

bool SameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream in_a(a, std::ios::binary);
  std::ifstream in_b(b, std::ios::binary);
  std::vector<char> buffer_a(1 << 16);
  std::vector<char> buffer_b(1 << 16);
  while (in_a && in_b) {
    in_a.read(buffer_a.data(), static_cast<std::streamsize>(buffer_a.size()));
    in_b.read(buffer_b.data(), static_cast<std::streamsize>(buffer_b.size()));
    if (in_a.gcount() != in_b.gcount() ||
        !std::equal(buffer_a.begin(), buffer_a.begin() + in_a.gcount(), buffer_b.begin())) {
      return false;
    }
  }
  return in_a.eof() && in_b.eof();
}

// Every file of `expected` is in `actual` with the same bytes, and `actual`
// holds no other file; exits naming the first difference.
void CheckTree(const char* side, const fs::path& expected, const fs::path& actual) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(expected)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), expected);
    if (!SameBytes(entry.path(), actual / relative)) {
      std::fprintf(stderr, "bench_install: %s: %s differs or is missing\n", side, relative.c_str());
      std::exit(1);
    }
    ++files;
  }
  std::size_t found = 0;
  for (const auto& entry : fs::recursive_directory_iterator(actual)) {
    if (!entry.is_directory()) ++found;
  }
  if (found != files) {
    std::fprintf(stderr, "bench_install: %s: %zu entries where %zu files were expected\n", side,
                 found, files);
    std::exit(1);
  }
}

// One side of a comparison: how it is run into an empty `out`.
struct Side {
  std::string name;
  std::function<std::string(const fs::path& zip, const fs::path& out)> command;
  // Untimed, into the empty `out` before each run.
  std::function<void(const fs::path& out)> prepare = [](const fs::path&) {};
};

std::string OursCommand(const fs::path& zip, const fs::path& out) {
  return std::string(EXTRACT) + " " + Quote(zip) + " " + Quote(out) + " && sync";
}
std::string UnzipCommand(const fs::path& zip, const fs::path& out) {
  return "unzip -o -q " + Quote(zip) + " -d " + Quote(out) + " && sync";
}
std::string BsdtarCommand(const fs::path& zip, const fs::path& out) {
  return "bsdtar -xf " + Quote(zip) + " -C " + Quote(out) + " && sync";
}

struct Series {
  std::vector<double> wall, cpu, sys, peak;
  void Add(const Sample& sample) {
    wall.push_back(sample.wall);
    cpu.push_back(sample.cpu);
    sys.push_back(sample.sys);
    peak.push_back(sample.peak_mib);
  }
};

void PrintSeries(const std::string& name, const Series& series) {
  const Spread wall = SpreadOf(series.wall);
  const Spread cpu = SpreadOf(series.cpu);
  const Spread sys = SpreadOf(series.sys);
  const Spread peak = SpreadOf(series.peak);
  std::printf(
      "  %-26s wall %6.2f s (%.2f-%.2f)  CPU %6.2f s (%.2f-%.2f), sys %.2f  peak %5.1f MiB "
      "(%.1f-%.1f)\n",
      name.c_str(), wall.median, wall.min, wall.max, cpu.median, cpu.min, cpu.max, sys.median,
      peak.median, peak.min, peak.max);
}

void PrintRatio(const char* peer, const Series& ours, const Series& theirs, double goal) {
  const double ratio = SpreadOf(ours.wall).median / SpreadOf(theirs.wall).median;
  if (goal > 0) {
    std::printf("  ratio to %-16s %.2fx of the median walls (goal <= %.2fx: %s)\n", peer, ratio,
                goal, ratio <= goal ? "met" : "not met");
  } else {
    std::printf("  ratio to %-16s %.2fx of the median walls (no goal)\n", peer, ratio);
  }
}

double Load() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : 0;
}

// The first `count` CPUs this process may use (0: every one).
cpu_set_t FirstCpus(unsigned count) {
  cpu_set_t all;
  CPU_ZERO(&all);
  sched_getaffinity(0, sizeof all, &all);
  if (count == 0) return all;
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &set);
      ++taken;
    }
  }
  return set;
}

// Runs `sides` into empty folders under `work`: once each untimed, its
// tree checked against `expected` (when not empty), then `runs` rounds in
// alternating order.
std::vector<Series> Compare(const std::vector<Side>& sides, const fs::path& zip,
                            const fs::path& work, const fs::path& expected, int runs,
                            const cpu_set_t& cpus) {
  std::vector<Series> series(sides.size());
  const fs::path copy = work / "download";
  auto run_one = [&](std::size_t i, bool check) {
    const fs::path out = work / ("out_" + std::to_string(i));
    fs::remove_all(out);
    fs::create_directories(out);
    sides[i].prepare(out);
    // The install deletes the ZIP it installed, as it deletes a download;
    // every side reads a fresh copy.
    fs::copy_file(zip, copy, fs::copy_options::overwrite_existing);
    RunOrExit("bench_install", "sync");
    Sample sample = Timed(sides[i].command(copy, out), cpus);
    if (check && !expected.empty()) CheckTree(sides[i].name.c_str(), expected, out);
    fs::remove_all(out);
    return sample;
  };
  for (std::size_t i = 0; i < sides.size(); ++i) (void)run_one(i, true);
  for (int round = 0; round < runs; ++round) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t i = round % 2 == 0 ? k : sides.size() - 1 - k;
      series[i].Add(run_one(i, false));
    }
  }
  fs::remove_all(copy);
  return series;
}

// (a) on `cpus` CPUs (0: every one): ours against both peers.
void DiskCase(const fs::path& work, int files, int runs, unsigned cpus) {
  const cpu_set_t set = FirstCpus(cpus);
  const unsigned count = static_cast<unsigned>(CPU_COUNT(&set));
  const std::size_t workers = std::clamp<std::size_t>(count, 1, 8);
  const std::vector<Side> sides = {
      {"install (" + std::to_string(workers) + " workers) + sync", OursCommand},
      {"unzip -o -q && sync", UnzipCommand},
      {"bsdtar -xf && sync", BsdtarCommand}};
  std::vector<Series> series =
      Compare(sides, work / "disk.zip", work / "disk_runs", work / "disk_src", runs, set);
  std::printf(
      "(a) %d-file patch to disk on %u CPUs (peers: one thread), median of %d runs (min-max), "
      "load %.1f\n",
      files, count, runs, Load());
  for (std::size_t i = 0; i < sides.size(); ++i) PrintSeries(sides[i].name, series[i]);
  const double unzip_goal = cpus == 0 ? 0.5 : count == 2 ? 0.9 : 0;
  PrintRatio("unzip", series[0], series[1], unzip_goal);
  PrintRatio("bsdtar", series[0], series[2], 0);
  std::printf("  system time a file: install %.1f us, unzip %.1f us, bsdtar %.1f us\n",
              SpreadOf(series[0].sys).median / files * 1e6,
              SpreadOf(series[1].sys).median / files * 1e6,
              SpreadOf(series[2].sys).median / files * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = fs::temp_directory_path() / "bench_install";
  int files = 10000;
  int runs = 5;
  std::string only;
  std::vector<unsigned> cpu_rows = {0, 2};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      std::printf(
          "bench_install [--work DIR] [--files N] [--runs R] [--case a|b] [--cpus LIST]\n"
          "  Times the install step (bench_install_extract) with its sync against\n"
          "  unzip -o -q && sync and bsdtar -xf && sync, each a whole process: (a) a patch\n"
          "  of N files (10000, about 300 MiB) to disk, on each CPU count of LIST (0,2;\n"
          "  0: every CPU); (b) 1000 files into a 256 MiB game archive, on every CPU.\n"
          "  Each side runs once first, its tree checked; then R rounds (5) in\n"
          "  alternating order. Medians with min and max of wall, CPU and peak memory.\n");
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
    } else if (arg == "--cpus" && i + 1 < argc) {
      cpu_rows.clear();
      std::string list = argv[++i];
      for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        cpu_rows.push_back(static_cast<unsigned>(std::atoi(list.substr(at, comma - at).c_str())));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr, "bench_install: unknown argument %s (see --help)\n", arg.c_str());
      return 2;
    }
  }
  fs::create_directories(work);

  // (a) to disk; the data are made again when the file count differs.
  const fs::path disk_zip = work / "disk.zip";
  const fs::path disk_count = work / "disk.count";
  std::string made;
  std::ifstream(disk_count) >> made;
  if (only != "b" && (!fs::exists(disk_zip) || made != std::to_string(files))) {
    fs::remove_all(work / "disk_src");
    fs::remove(disk_zip);
    std::uint64_t bytes = MakeTree(work / "disk_src", "data", files, 300ull << 20, 1);
    RunOrExit("bench_install", "cd '" + (work / "disk_src").string() + "' && zip -q -r '" +
                                   disk_zip.string() + "' data");
    std::ofstream(disk_count) << files;
    std::printf("made %s: %d files, %.0f MiB\n", disk_zip.c_str(), files, bytes / 1048576.0);
  }
  if (only != "b") {
    for (unsigned cpus : cpu_rows) DiskCase(work, files, runs, cpus);
  }
  if (only == "a") return 0;

  // (b) into a game archive: every run of ours starts from a fresh copy of
  // the game folder, its archive as packtool made it.
  const fs::path pristine = work / "game";
  const fs::path archive_zip = work / "archive.zip";
  if (!fs::exists(archive_zip)) {
    fs::remove_all(work / "pack_src");
    MakeTree(work / "pack_src", "data", 4000, 256ull << 20, 2);
    fs::remove_all(pristine);
    fs::create_directories(pristine / "resource");
    RunOrExit("bench_install", std::string(PACKTOOL) + " create '" +
                                   (pristine / "resource/data.pack").string() + "' '" +
                                   (work / "pack_src/data").string() + "' > /dev/null");
    fs::remove_all(work / "patch_src");
    MakeTree(work / "patch_src", "resource/data", 1000, 32ull << 20, 3);
    RunOrExit("bench_install", "cd '" + (work / "patch_src").string() + "' && zip -q -r '" +
                                   archive_zip.string() + "' resource");
  }
  // Ours runs in a fresh copy of the game folder, its out folder.
  Side ours_b{"install into archive + sync", [](const fs::path& zip, const fs::path& out) {
                return "cd " + Quote(out) + " && " + std::string(EXTRACT) + " " + Quote(zip) + " " +
                       Quote(out) + " && sync";
              }};
  ours_b.prepare = [&pristine](const fs::path& out) {
    fs::copy(pristine, out, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  };
  const cpu_set_t all = FirstCpus(0);
  const std::vector<Side> sides = {ours_b, {"unzip -o -q && sync", UnzipCommand}};
  std::vector<Series> series =
      Compare(sides, archive_zip, work / "archive_runs", fs::path(), runs, all);
  std::printf(
      "(b) 1,000 files into a 256 MiB game archive on %d CPUs, median of %d runs (min-max), "
      "load %.1f\n",
      CPU_COUNT(&all), runs, Load());
  for (std::size_t i = 0; i < sides.size(); ++i) PrintSeries(sides[i].name, series[i]);
  PrintRatio("unzip", series[0], series[1], 1.2);
  return 0;
}
