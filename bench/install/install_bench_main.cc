// Patch installation against unzip: (a) a patch of 10,000 files (about
// 300 MiB, mixed sizes) extracted to disk through CFileWriter::ExtractZips
// against `unzip -o -q`; (b) a patch of 1,000 files routed into a 256 MiB
// game archive under ./resource (extraction into the archive and its
// write-back) against `unzip -o -q` of the same ZIP.
//
//   install_bench [--work DIR] [--files N] [--runs R] [--case a|b] [--help]
//
// For the 2-thread figure run it under `taskset -c 0,1`: the worker pools
// size themselves to the CPUs the process may use.
//
// The data are made once under DIR (default: a folder in /tmp) with zip and
// packtool; every measured run starts from a fresh copy of the ZIP. Each
// figure is the median of R runs (5) with min and max; CPU is the user and
// system time of the process (all its threads) during ExtractZips, which
// decompresses on up to 8 worker threads; unzip runs on one.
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
#include "platform/compiler_warnings.h"
#include "platform/wide_string.h"

#include "support/bench_stats.h"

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

// Text-like content that deflates about 3:1, as game data do.
std::string Content(std::mt19937_64& rng, std::size_t size) {
  static const char* const kWords[] = {"mesh ",   "vertex ", "0.125 ", "texture ", "uv ",
                                       "normal ", "bone ",   "frame ", "42 ",      "index "};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += kWords[rng() % 10];
    if (rng() % 4 == 0) out += static_cast<char>('a' + rng() % 26);
  }
  out.resize(size);
  return out;
}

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
    std::ofstream(file, std::ios::binary) << Content(rng, size);
    written += size;
  }
  return written;
}

double Unzip(const fs::path& zip, const fs::path& out) {
  fs::remove_all(out);
  fs::create_directories(out);
  RunOrExit("install_bench", "sync");
  auto start = Clock::now();
  RunOrExit("install_bench", "unzip -o -q '" + zip.string() + "' -d '" + out.string() + "'");
  RunOrExit("install_bench", "sync");
  return SecondsSince(start);
}

// ExtractZips of a fresh copy of `zip` into `target`, run inside `cwd`.
Sample Extract(const fs::path& zip, const fs::path& target, const fs::path& cwd) {
  fs::path copy = zip.parent_path() / "download";
  fs::copy_file(zip, copy, fs::copy_options::overwrite_existing);
  fs::create_directories(target);
  RunOrExit("install_bench", "sync");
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
  RunOrExit("install_bench", "sync");
  double seconds = SecondsSince(start);
  fs::current_path(previous);
  if (!ok) {
    std::fprintf(stderr, "install_bench: ExtractZips failed\n");
    std::exit(1);
  }
  return {seconds, cpu};
}

void Report(const char* what, const std::vector<Sample>& ours, const std::vector<double>& unzip,
            double goal) {
  std::vector<double> walls;
  std::vector<double> cpus;
  for (const Sample& sample : ours) {
    walls.push_back(sample.wall);
    cpus.push_back(sample.cpu);
  }
  Spread wall = SpreadOf(walls);
  Spread cpu = SpreadOf(cpus);
  Spread peer = SpreadOf(unzip);
  std::printf(
      "%s, median of %zu runs (min-max)\n"
      "  ExtractZips  wall %6.2f s (%.2f-%.2f)  CPU %6.2f s (%.2f-%.2f)\n"
      "  unzip -o -q  wall %6.2f s (%.2f-%.2f)\n"
      "  ratio of the median walls %.2fx (goal <= %.2fx)\n",
      what, ours.size(), wall.median, wall.min, wall.max, cpu.median, cpu.min, cpu.max, peer.median,
      peer.min, peer.max, wall.median / peer.median, goal);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = fs::temp_directory_path() / "install_bench";
  int files = 10000;
  int runs = 5;
  std::string only;  // one case, or both
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      std::printf(
          "install_bench [--work DIR] [--files N] [--runs R] [--case a|b]\n"
          "  Times CFileWriter::ExtractZips against unzip -o -q: a patch of N files (10000,\n"
          "  about 300 MiB) to disk, and 1000 files into a 256 MiB game archive; medians\n"
          "  of R runs (5) with min and max.\n");
      return 0;
    }
    if (arg == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else if (arg == "--files" && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--case" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "a" || std::string(argv[i + 1]) == "b")) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "install_bench: unknown argument %s (see --help)\n", arg.c_str());
      return 2;
    }
  }
  fs::create_directories(work);

  // (a) to disk.
  const fs::path disk_zip = work / "disk.zip";
  if (only != "b" && !fs::exists(disk_zip)) {
    fs::remove_all(work / "disk_src");
    std::uint64_t bytes = MakeTree(work / "disk_src", "data", files, 300ull << 20, 1);
    RunOrExit("install_bench", "cd '" + (work / "disk_src").string() + "' && zip -q -r '" +
                                   disk_zip.string() + "' data");
    std::printf("made %s: %d files, %.0f MiB\n", disk_zip.c_str(), files, bytes / 1048576.0);
  }
  std::vector<double> unzip_a;
  std::vector<Sample> ours_a;
  for (int run = 0; only != "b" && run < runs; ++run) {
    unzip_a.push_back(Unzip(disk_zip, work / "unzip_a"));
    fs::remove_all(work / "unzip_a");
    ours_a.push_back(Extract(disk_zip, work / "ours_a", work));
    fs::remove_all(work / "ours_a");
  }
  if (only != "b") Report("(a) 10,000-file patch to disk", ours_a, unzip_a, 0.75);
  if (only == "a") return 0;

  // (b) into a game archive.
  const fs::path game = work / "game";
  const fs::path archive_zip = work / "archive.zip";
  if (!fs::exists(archive_zip)) {
    fs::remove_all(work / "pack_src");
    MakeTree(work / "pack_src", "data", 4000, 256ull << 20, 2);
    fs::create_directories(game / "resource");
    RunOrExit("install_bench", std::string(PACKTOOL) + " create '" +
                                   (game / "resource/data.pack").string() + "' '" +
                                   (work / "pack_src/data").string() + "' > /dev/null");
    fs::remove_all(work / "patch_src");
    MakeTree(work / "patch_src", "resource/data", 1000, 32ull << 20, 3);
    RunOrExit("install_bench", "cd '" + (work / "patch_src").string() + "' && zip -q -r '" +
                                   archive_zip.string() + "' resource");
  }
  std::vector<double> unzip_b;
  std::vector<Sample> ours_b;
  for (int run = 0; run < runs; ++run) {
    unzip_b.push_back(Unzip(archive_zip, work / "unzip_b"));
    fs::remove_all(work / "unzip_b");
    ours_b.push_back(Extract(archive_zip, game, game));
  }
  Report("(b) 1,000 files into a 256 MiB game archive", ours_b, unzip_b, 1.2);
  return 0;
}
