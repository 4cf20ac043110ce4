// The start-of-run sweep of temporary files over a large installation
// against `find`: a tree of FILES files (100,000 by default) in folders of
// 100, three levels deep, walked by platform::TempFileSweep::Tree once with
// nothing to remove and once with 100 stale temporary files among them,
// beside `find ROOT -type f -name '.*.tmp.*'` (one walk, names only).
//
//   bench_sweep [--work DIR] [--files N] [--runs R] [--help]
//
// Warm cache: one untimed pass of each before the timed runs. Each figure is
// the median of R runs (5) with min and max, wall and CPU seconds; find's
// peak memory beside them.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/temp_file.h"
#include "support/bench_stats.h"
#include "support/child_runs.h"
#include "support/launcher.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::CpuSeconds;
using bench::RunOrExit;
using bench::SecondsSince;
using bench::SpreadOf;

constexpr const char* kProgram = "bench_sweep";

void Touch(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, path.c_str(),
                 std::strerror(errno));
    std::exit(1);
  }
  ::close(fd);
}

// Folders of 100 files: 10 at the top, each with sub-folders of sub-folders.
std::vector<fs::path> MakeTree(const fs::path& root, std::size_t files) {
  std::vector<fs::path> folders;
  for (std::size_t made = 0, n = 0; made < files; ++n) {
    char relative[64];
    std::snprintf(relative, sizeof relative, "d%zu/e%zu/f%zu", n % 10, n / 10 % 10, n / 100);
    const fs::path folder = root / relative;
    fs::create_directories(folder);
    folders.push_back(folder);
    for (int i = 0; i < 100 && made < files; ++i, ++made) {
      char name[32];
      std::snprintf(name, sizeof name, "file%d.dat", i);
      Touch(folder / name);
    }
  }
  return folders;
}

pid_t GonePid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

void PlantStale(const std::vector<fs::path>& folders, pid_t gone) {
  for (std::size_t i = 0; i < 100; ++i) {
    const fs::path& folder = folders[i * folders.size() / 100];
    Touch(folder /
          (".file" + std::to_string(i) + ".dat.tmp." + std::to_string(gone) + ".0123456789abcdef"));
  }
}

struct Figures {
  std::vector<double> wall, cpu, peak_mib;
};

void Print(const char* what, const Figures& f) {
  const auto wall = SpreadOf(f.wall);
  const auto cpu = SpreadOf(f.cpu);
  std::printf("%-34s wall %7.1f ms (%.1f-%.1f)  cpu %7.1f ms", what, wall.median * 1e3,
              wall.min * 1e3, wall.max * 1e3, cpu.median * 1e3);
  if (!f.peak_mib.empty()) {
    const auto peak = SpreadOf(f.peak_mib);
    std::printf("  peak %.1f MiB (%.1f-%.1f)", peak.median, peak.min, peak.max);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  bench::Launcher launcher;  // before this process holds any data
  std::string work;
  std::size_t files = 100000;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::printf("usage: %s [--work DIR] [--files N] [--runs R]\n", kProgram);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s: %s needs a value (see %s --help)\n", kProgram, arg.c_str(),
                   kProgram);
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--work") {
      work = value;
    } else if (arg == "--files") {
      files = std::strtoull(value.c_str(), nullptr, 10);
    } else if (arg == "--runs") {
      runs = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "%s: unknown option %s (see %s --help)\n", kProgram, arg.c_str(),
                   kProgram);
      return 2;
    }
  }
  if (files == 0 || runs <= 0) {
    std::fprintf(stderr, "%s: --files and --runs take a number above 0\n", kProgram);
    return 2;
  }
  const fs::path root = (work.empty() ? fs::temp_directory_path() : fs::path(work)) /
                        ("bench_sweep_" + std::to_string(::getpid()));
  std::printf("making %zu files under %s\n", files, root.c_str());
  const std::vector<fs::path> folders = MakeTree(root, files);
  const pid_t gone = GonePid();
  const std::vector<std::string> find = {"find", root.string(), "-type", "f", "-name", ".*.tmp.*"};

  Figures clean, stale, peer;
  for (int run = -1; run < runs; ++run) {
    auto start = Clock::now();
    double cpu = CpuSeconds();
    platform::TempFileSweep().Tree(root.string());
    if (run >= 0) {
      clean.wall.push_back(SecondsSince(start));
      clean.cpu.push_back(CpuSeconds() - cpu);
    }

    PlantStale(folders, gone);
    start = Clock::now();
    cpu = CpuSeconds();
    platform::TempFileSweep sweep;
    sweep.Tree(root.string());
    if (sweep.removed() != 100) {
      std::fprintf(stderr, "%s: removed %zu of 100 stale files\n", kProgram, sweep.removed());
      return 1;
    }
    if (run >= 0) {
      stale.wall.push_back(SecondsSince(start));
      stale.cpu.push_back(CpuSeconds() - cpu);
    }

    const bench::ChildRun found = RunOrExit(launcher, find);
    if (run >= 0) {
      peer.wall.push_back(found.wall);
      peer.cpu.push_back(found.cpu);
      peer.peak_mib.push_back(static_cast<double>(found.peak_kib) / 1024);
    }
  }
  std::printf("%zu files in %zu folders, median of %d warm runs\n", files, folders.size(), runs);
  Print("sweep, nothing to remove", clean);
  Print("sweep, 100 stale files removed", stale);
  Print("find -name '.*.tmp.*'", peer);
  std::printf("sweep / find: %.2f\n", SpreadOf(clean.wall).median / SpreadOf(peer.wall).median);
  fs::remove_all(root);
  return 0;
}
