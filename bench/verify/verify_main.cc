// Installation verify against the peer tools: an installation of SIZE MiB
// (1024 by default), half of it loose files and half in four game archives
// under ./resource, checked by install::VerifyInstallation (BLAKE2b-256 of
// every file and of every decoded archive member) on a pool of 16 and of 2
// threads, against, over the same files on disk (the archives as plain
// files, not decoded): `sha256sum` (one process) and `b2sum -l 256` run in
// parallel through `xargs -P 16` and `xargs -P 2`.
//
//   bench_verify [--work DIR] [--size MiB] [--runs R] [--help]
//
// Warm cache: one untimed pass of each before the timed runs. Each figure
// is the median of R runs (5) with min and max, wall and CPU time (user +
// system of our process, or of the peer's children).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/worker_pool.h"
#include "install/content_manifest.h"
#include "install/verify.h"

#include "support/bench_stats.h"
#include "support/game_data.h"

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
  if (roll < 60) return 4096 + rng() % (28 * 1024);
  if (roll < 95) return 64 * 1024 + rng() % (448 * 1024);
  return (1u << 20) + rng() % (7u << 20);
}

// Files under root/prefix of about `total` bytes, entered into the manifest.
void MakeFiles(const fs::path& root, const std::string& prefix, std::uint64_t total,
               std::uint64_t seed, install::ContentManifest& manifest) {
  std::mt19937_64 rng(seed);
  std::uint64_t written = 0;
  for (int i = 0; written < total; ++i) {
    std::size_t size = std::min<std::uint64_t>(PickSize(rng), total - written + 1);
    std::string name = prefix + "/d" + std::to_string(i % 24) + "/f" + std::to_string(i) + ".dat";
    fs::create_directories((root / name).parent_path());
    std::string bytes = bench::GameLikeContent(rng, size, true);
    std::ofstream(root / name, std::ios::binary) << bytes;
    manifest.entries.push_back(
        {name, bytes.size(), install::HashBytes(bytes.data(), bytes.size()), false});
    written += size;
  }
}

Sample Ours(const install::ContentManifest& manifest, const fs::path& root,
            Vela3D::WorkerPool& pool, bool check) {
  const double cpu_start = CpuSeconds(RUSAGE_SELF);
  auto start = Clock::now();
  install::InstallRouting routing(root.string(), root.string());
  install::VerifyReport report = install::VerifyInstallation(manifest, routing, pool);
  Sample sample{std::chrono::duration<double>(Clock::now() - start).count(),
                CpuSeconds(RUSAGE_SELF) - cpu_start};
  if (check && (!report.Whole() || report.members == 0)) {
    std::fprintf(stderr, "bench_verify: the installation does not verify (%zu faults)\n",
                 report.faults.size());
    std::exit(1);
  }
  return sample;
}

Sample Peer(const std::string& command) {
  const double cpu_start = CpuSeconds(RUSAGE_CHILDREN);
  auto start = Clock::now();
  RunOrExit("bench_verify", command);
  return {std::chrono::duration<double>(Clock::now() - start).count(),
          CpuSeconds(RUSAGE_CHILDREN) - cpu_start};
}

struct Row {
  std::string name;
  std::vector<Sample> samples;
};

void Measure(Row& row, int runs, const std::function<Sample()>& once) {
  (void)once();  // warm the cache
  for (int i = 0; i < runs; ++i) row.samples.push_back(once());
}

Spread Wall(const Row& row) {
  std::vector<double> v;
  for (const Sample& s : row.samples) v.push_back(s.wall);
  return SpreadOf(v);
}
Spread CpuOf(const Row& row) {
  std::vector<double> v;
  for (const Sample& s : row.samples) v.push_back(s.cpu);
  return SpreadOf(v);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = fs::temp_directory_path() / "bench_verify";
  std::uint64_t mib = 1024;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      std::printf("bench_verify [--work DIR] [--size MiB] [--runs R]\n");
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "bench_verify: %s needs a value (see --help)\n", arg.c_str());
      return 2;
    }
    if (arg == "--work") {
      work = argv[++i];
    } else if (arg == "--size") {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--runs") {
      runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "bench_verify: unknown option %s (see --help)\n", arg.c_str());
      return 2;
    }
  }
  if (mib < 16 || runs < 1) {
    std::fprintf(stderr, "bench_verify: --size is at least 16, --runs at least 1\n");
    return 2;
  }
  const fs::path root = work / "game";
  const std::uint64_t total = mib << 20;
  install::ContentManifest manifest;
  manifest.product = "main";
  manifest.version = 1;
  const fs::path manifest_file = work / ("manifest-" + std::to_string(mib));
  if (!fs::exists(manifest_file)) {
    std::fprintf(stderr, "bench_verify: making a %llu MiB installation under %s\n",
                 static_cast<unsigned long long>(mib), root.c_str());
    fs::remove_all(work);
    fs::create_directories(root);
    MakeFiles(root, "data", total / 2, 1, manifest);
    const char* const kArchives[] = {"mesh", "maps", "tex", "sound"};
    for (int a = 0; a < 4; ++a) {
      const std::string prefix = std::string("resource/") + kArchives[a];
      MakeFiles(root, prefix, total / 8, 10 + a, manifest);
      RunOrExit("bench_verify", std::string(PACKTOOL) + " create '" + (root / prefix).string() +
                                    ".pack' '" + (root / prefix).string() + "' > /dev/null");
      fs::remove_all(root / prefix);
    }
    std::sort(manifest.entries.begin(), manifest.entries.end(),
              [](const auto& x, const auto& y) { return x.name < y.name; });
    std::ofstream(manifest_file, std::ios::binary) << install::FormatManifest(manifest);
  }
  {
    std::ifstream in(manifest_file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = install::ParseManifest(text);
    if (!parsed.ok()) {
      std::fprintf(stderr, "bench_verify: %s\n", parsed.message().c_str());
      return 1;
    }
    manifest = std::move(parsed.value());
  }
  std::uint64_t on_disk = 0;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) on_disk += entry.file_size(), ++files;
  }
  std::printf(
      "installation: %zu logical files, %llu MiB; on disk %zu files, %llu MiB; "
      "%u hardware threads\n",
      manifest.entries.size(), static_cast<unsigned long long>(mib), files,
      static_cast<unsigned long long>(on_disk >> 20), std::thread::hardware_concurrency());

  const std::string list = "find '" + root.string() + "' -type f -print0 | ";
  Vela3D::WorkerPool pool16(16), pool2(2);
  std::vector<Row> rows(5);
  rows[0].name = "updater verify, 16 threads (decodes archives)";
  Measure(rows[0], runs, [&] { return Ours(manifest, root, pool16, true); });
  rows[1].name = "updater verify, 2 threads";
  Measure(rows[1], runs, [&] { return Ours(manifest, root, pool2, true); });
  rows[2].name = "sha256sum, 1 process";
  Measure(rows[2], runs, [&] { return Peer(list + "xargs -0 sha256sum > /dev/null"); });
  rows[3].name = "b2sum -l 256, xargs -P 16";
  Measure(rows[3], runs,
          [&] { return Peer(list + "xargs -0 -n 16 -P 16 b2sum -l 256 > /dev/null"); });
  rows[4].name = "b2sum -l 256, xargs -P 2";
  Measure(rows[4], runs,
          [&] { return Peer(list + "xargs -0 -n 16 -P 2 b2sum -l 256 > /dev/null"); });

  std::printf("warm cache, %d runs each: median wall [min, max] s, median CPU s\n", runs);
  for (const Row& row : rows) {
    Spread wall = Wall(row), cpu = CpuOf(row);
    std::printf("  %-48s %7.3f [%7.3f, %7.3f]  cpu %7.3f\n", row.name.c_str(), wall.median,
                wall.min, wall.max, cpu.median);
  }
  const double ours16 = Wall(rows[0]).median, ours2 = Wall(rows[1]).median;
  std::printf("sha256sum / verify (16 threads): %.2fx faster (goal: at least 3x)\n",
              Wall(rows[2]).median / ours16);
  std::printf("verify / b2sum -P 16: %.2fx the time (goal: within 1.5x)\n",
              ours16 / Wall(rows[3]).median);
  std::printf("verify / b2sum -P 2 (2 threads each): %.2fx the time\n",
              ours2 / Wall(rows[4]).median);
  return 0;
}
