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
// against `unzip -o -q && sync` of the same ZIP, on the same CPU counts. (c) The updater's own run
// (`updater --ui none`, from the real update-server on 127.0.0.1: download,
// check, install, record) of the patch of (a) against `unzip -o -q &&
// sync`, and of a 1-file patch: the part of the run that does not grow
// with the patch, the waits its sequence prescribes among it.
//
//   bench_install [--work DIR] [--files N] [--runs R] [--case a|b|c]
//                 [--cpus LIST] [--help]
//
// The data are made once under DIR (default: a folder in /tmp) with zip and
// packtool. Every run starts from an empty target (a fresh game folder for
// (b), a fresh sandbox for (c)) and a fresh copy of the ZIP, flushed with `sync` before it is
// timed. Each side runs once untimed first, and that run's tree is compared file by file with the
// tree the ZIP was made from. Then R rounds (5), the order of the sides reversed every other round.
// Each figure is the median of R runs with min and max: wall, CPU (user plus system of the process
// and its children) and peak memory (the largest single process), all from wait4.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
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
#include "support/sandbox.h"

#include "support/bench_stats.h"
#include "support/child_runs.h"
#include "support/game_data.h"
#include "support/launcher.h"

namespace {

namespace fs = std::filesystem;
using bench::RunOrExit;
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

struct Sample {
  double wall = 0;
  double cpu = 0;
  double sys = 0;
  double peak_mib = 0;
};

bench::Launcher* g_launcher = nullptr;

// One timed whole process: `sh -c command` on `cpus`, started by the
// launcher so that its peak (the largest single process) is its own.
Sample Timed(const std::string& command, const cpu_set_t& cpus) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ::sched_getaffinity(0, sizeof all, &all);
  std::string list;
  if (!CPU_EQUAL(&cpus, &all)) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &cpus)) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    }
  }
  const bench::ChildRun run = RunOrExit(*g_launcher, bench::On(list, {"/bin/sh", "-c", command}));
  return {run.wall, run.cpu, run.sys, static_cast<double>(run.peak_kib) / 1024.0};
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

// One run of `side` into an empty folder under `work`, from a fresh copy
// of `zip` (the install deletes the ZIP it installed, as it deletes a
// download), its tree checked against `expected` when `check`.
Sample RunSide(const Side& side, const fs::path& zip, const fs::path& work,
               const fs::path& expected, bool check, const cpu_set_t& cpus) {
  const fs::path out = work / "out";
  const fs::path copy = work / "download";
  fs::remove_all(out);
  fs::create_directories(out);
  side.prepare(out);
  fs::copy_file(zip, copy, fs::copy_options::overwrite_existing);
  RunOrExit("bench_install", "sync");
  Sample sample = Timed(side.command(copy, out), cpus);
  if (check && !expected.empty()) CheckTree(side.name.c_str(), expected, out);
  fs::remove_all(out);
  fs::remove_all(copy);
  return sample;
}

// Runs `sides`: once each untimed, its tree checked against `expected`
// (when not empty), then `runs` rounds in alternating order.
std::vector<Series> Compare(const std::vector<Side>& sides, const fs::path& zip,
                            const fs::path& work, const fs::path& expected, int runs,
                            const cpu_set_t& cpus) {
  std::vector<Series> series(sides.size());
  for (const Side& side : sides) (void)RunSide(side, zip, work, expected, true, cpus);
  for (int round = 0; round < runs; ++round) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t i = round % 2 == 0 ? k : sides.size() - 1 - k;
      series[i].Add(RunSide(sides[i], zip, work, expected, false, cpus));
    }
  }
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

// The updater's own run, as a player starts it (`updater --ui none`),
// installing `zip` as the full package of version 2 from the real
// update-server on 127.0.0.1: download, check, install, record. A fresh
// sandbox each run; its tree is checked against `expected` on the first.
Sample UpdaterRun(const fs::path& zip, const fs::path& expected, bool check) {
  e2e::Sandbox box;
  box.RegisterGame(1);
  box.AddSignedFile(zip.string(), "main/full-2.zip", "main", 2);
  box.WriteManifest("[product TumblyNL/main]\nversion=2\npatch.0=main/full-2.zip\n");
  auto server = e2e::Server::Start(box.Path("content"), box.Path("server"));
  if (!server) {
    std::fprintf(stderr, "bench_install: update-server did not start\n");
    std::exit(1);
  }
  box.WriteSettings(server->port());
  RunOrExit("bench_install", "sync");
  Sample sample =
      Timed("cd " + Quote(box.Path(".")) + " && " + Quote(box.updater()) + " --config " +
                Quote(box.settings_file()) + " --ui none < /dev/null > updater.log 2>&1 && sync",
            FirstCpus(0));
  if (box.RegGet(e2e::kVersionList, "TumblyNL.main").find("(2)") == std::string::npos) {
    std::fprintf(stderr, "bench_install: the updater did not record version 2\n");
    std::exit(1);
  }
  if (check) CheckTree("updater", expected / "data", fs::path(box.install()) / "data");
  return sample;
}

// (c) the updater's run against unzip of the same ZIP, and a 1-file patch
// for the part of the run that does not grow with the patch.
void UpdaterCase(const fs::path& work, int files, int runs) {
  const fs::path zip = work / "disk.zip";
  const fs::path tiny_src = work / "tiny_src";
  const fs::path tiny = work / "tiny.zip";
  if (!fs::exists(tiny)) {
    fs::create_directories(tiny_src / "data");
    std::ofstream(tiny_src / "data/one.dat") << "one";
    RunOrExit("bench_install", "cd " + Quote(tiny_src) + " && zip -q -r " + Quote(tiny) + " data");
  }
  const Side unzip{"unzip -o -q && sync", UnzipCommand};
  const Side step{"install step alone + sync", OursCommand};
  const cpu_set_t all = FirstCpus(0);
  const fs::path runs_dir = work / "updater_runs";
  Series ours, peer, fixed, alone;
  (void)UpdaterRun(zip, work / "disk_src", true);
  (void)UpdaterRun(tiny, tiny_src, true);
  (void)RunSide(unzip, zip, runs_dir, work / "disk_src", true, all);
  for (int round = 0; round < runs; ++round) {
    if (round % 2 == 0) ours.Add(UpdaterRun(zip, {}, false));
    peer.Add(RunSide(unzip, zip, runs_dir, {}, false, all));
    if (round % 2 == 1) ours.Add(UpdaterRun(zip, {}, false));
    fixed.Add(UpdaterRun(tiny, {}, false));
    alone.Add(RunSide(step, zip, runs_dir, {}, false, all));
  }
  std::printf(
      "(c) the updater's own run (updater --ui none: download from update-server on 127.0.0.1, "
      "check, install, record) of the %d-file patch on %d CPUs, median of %d runs (min-max), "
      "load %.1f\n",
      files, CPU_COUNT(&all), runs, Load());
  PrintSeries("updater --ui none + sync", ours);
  PrintSeries("unzip -o -q && sync", peer);
  PrintSeries("updater, 1-file patch", fixed);
  PrintSeries(step.name, alone);
  PrintRatio("unzip", ours, peer, 0);
  const double whole = SpreadOf(ours.wall).median;
  const double base = SpreadOf(fixed.wall).median;
  std::printf(
      "  the 1-file run (%.2f s) is the part that does not grow with the patch: start, the waits\n"
      "  the run sequence prescribes (100 ms connect poll, 1 s between the phases, 100 ms after\n"
      "  the download), the version exchange: %.0f%% of the %d-file run; the rest, %.2f s, is\n"
      "  %.2fx unzip's wall\n",
      base, base / whole * 100, files, whole - base, (whole - base) / SpreadOf(peer.wall).median);
  std::printf(
      "  system time a file: updater %.1f us (less the 1-file run's: %.1f us), of which the\n"
      "  install step alone %.1f us, the download with its check the rest; unzip %.1f us\n",
      SpreadOf(ours.sys).median / files * 1e6,
      (SpreadOf(ours.sys).median - SpreadOf(fixed.sys).median) / files * 1e6,
      SpreadOf(alone.sys).median / files * 1e6, SpreadOf(peer.sys).median / files * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Launcher launcher;  // before this process holds any data
  g_launcher = &launcher;
  fs::path work = fs::temp_directory_path() / "bench_install";
  int files = 10000;
  int runs = 5;
  std::string only;
  std::vector<unsigned> cpu_rows = {0, 2};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      std::printf(
          "bench_install [--work DIR] [--files N] [--runs R] [--case a|b|c] [--cpus LIST]\n"
          "  Times the install step (bench_install_extract) with its sync against\n"
          "  unzip -o -q && sync and bsdtar -xf && sync, each a whole process: (a) a patch\n"
          "  of N files (10000, about 300 MiB) to disk, on each CPU count of LIST (0,2;\n"
          "  0: every CPU); (b) 1000 files into a 256 MiB game archive, on the same;\n"
          "  (c) the updater's own run (--ui none) of the patch of (a) from update-server\n"
          "  against unzip, and of a 1-file patch for its fixed part.\n"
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
               (std::string(argv[i + 1]) == "a" || std::string(argv[i + 1]) == "b" ||
                std::string(argv[i + 1]) == "c")) {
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
  if (only.empty() || only == "a") {
    for (unsigned cpus : cpu_rows) DiskCase(work, files, runs, cpus);
  }
  if (only.empty() || only == "c") UpdaterCase(work, files, runs);
  if (only == "a" || only == "c") return 0;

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
  const std::vector<Side> sides = {ours_b, {"unzip -o -q && sync", UnzipCommand}};
  for (unsigned cpus : cpu_rows) {
    const cpu_set_t set = FirstCpus(cpus);
    std::vector<Series> series =
        Compare(sides, archive_zip, work / "archive_runs", fs::path(), runs, set);
    std::printf(
        "(b) 1,000 files into a 256 MiB game archive on %d CPUs, median of %d runs (min-max), "
        "load %.1f\n",
        CPU_COUNT(&set), runs, Load());
    for (std::size_t i = 0; i < sides.size(); ++i) PrintSeries(sides[i].name, series[i]);
    PrintRatio("unzip", series[0], series[1], cpus == 0 ? 1.2 : 0);
  }
  return 0;
}
