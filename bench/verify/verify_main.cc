// `updater --verify` as a player runs it, against `b2sum -l 256` (the same
// digest, BLAKE2b-256) over the very same files, run through
// `find | xargs -0 -n 64 -P N`: both read and hash the same bytes. The
// installation is N loose files (--files, 10,000 by default) of mixed
// sizes (most a few KiB, some up to 700 KiB), registered in a sandbox
// registry with its kept manifest.
//
//   bench_verify [--work DIR] [--files N] [--runs R] [--help]
//
// Warm cache (one untimed run of each side first). Each pair runs on
// every CPU (the peer with -P equal to the CPU count), on 2 CPUs (-P 2)
// and on 1 (-P 1), pinned with taskset; the sides alternate, every output
// is checked (ours says the installation is whole, every digest the peer
// prints is the manifest's), and the median, min and max of wall, CPU and
// peak memory of R runs (5) are printed for both. Last, the start of each
// program alone (--version).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "install/content_manifest.h"
#include "support/child_runs.h"
#include "support/game_data.h"

namespace {

namespace fs = std::filesystem;
using bench::Side;

std::size_t PickSize(std::mt19937_64& rng) {
  const unsigned roll = static_cast<unsigned>(rng() % 100);
  if (roll < 70) return rng() % (8 * 1024);
  if (roll < 95) return 8 * 1024 + rng() % (56 * 1024);
  return 64 * 1024 + rng() % (636 * 1024);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The files of a folder, one after the other.
std::string ReadFolder(const std::string& folder) {
  std::string text;
  for (const auto& entry : fs::directory_iterator(folder)) text += ReadAll(entry.path().string());
  return text;
}

// Every line "HEX  ./NAME" names a file of the manifest by its digest, and
// every file is named once.
bool DigestsMatch(const std::string& output, const std::map<std::string, std::string>& hashes) {
  std::istringstream in(output);
  std::size_t seen = 0;
  for (std::string line; std::getline(in, line); ++seen) {
    if (line.size() < 68 || line.compare(64, 4, "  ./") != 0) return false;
    auto it = hashes.find(line.substr(68));
    if (it == hashes.end() || it->second != line.substr(0, 64)) return false;
  }
  return seen == hashes.size();
}

}  // namespace

// A benchmark that cannot go on ends; an exception here is a fault.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  bench::Launcher launcher;  // before this process holds any data
  fs::path work = fs::temp_directory_path() / "bench_verify";
  int files = 10000;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      std::printf("bench_verify [--work DIR] [--files N] [--runs R]\n");
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "bench_verify: %s needs a value (see --help)\n", arg.c_str());
      return 2;
    }
    if (arg == "--work") {
      work = argv[++i];
    } else if (arg == "--files") {
      files = std::atoi(argv[++i]);
    } else if (arg == "--runs") {
      runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "bench_verify: unknown option %s (see --help)\n", arg.c_str());
      return 2;
    }
  }
  if (files < 1 || runs < 1) {
    std::fprintf(stderr, "bench_verify: --files and --runs are at least 1\n");
    return 2;
  }
  const fs::path box = work / ("files-" + std::to_string(files));
  const fs::path game = box / "game";
  const std::string settings = (box / "settings.ini").string();
  const std::string bin = UPDATER_BINARY_DIR "/bin/";
  install::ContentManifest manifest;
  manifest.product = "main";
  manifest.version = 1;
  if (!fs::exists(box / "data/manifests/main.manifest")) {
    std::fprintf(stderr, "bench_verify: making %d files under %s\n", files, game.c_str());
    fs::remove_all(box);
    std::mt19937_64 rng(7);
    for (int i = 0; i < files; ++i) {
      const std::string name =
          "d" + std::to_string(i % 40) + "/s" + std::to_string(i % 9) + "/f" + std::to_string(i);
      fs::create_directories((game / name).parent_path());
      const std::string bytes = bench::GameLikeContent(rng, PickSize(rng), true);
      std::ofstream(game / name, std::ios::binary) << bytes;
      manifest.entries.push_back(
          {name, bytes.size(), install::HashBytes(bytes.data(), bytes.size()), false});
    }
    std::sort(manifest.entries.begin(), manifest.entries.end(),
              [](const auto& x, const auto& y) { return x.name < y.name; });
    std::ofstream(settings) << "[registry]\nstore = " << (box / "registry.db").string()
                            << "\n[folders]\ndata = " << (box / "data").string() << "\n";
    bench::RunOrExit(launcher, {bin + "regtool", "--config", settings, "set",
                                "SOFTWARE\\Mirthworks\\Tumbly\\InstallPathList", "TumblyNL.main",
                                "--sz", game.string()});
    bench::RunOrExit(
        launcher, {bin + "regtool", "--config", settings, "set",
                   "SOFTWARE\\Mirthworks\\Tumbly\\VersionList", "TumblyNL.main", "--dword", "1"});
    if (!install::KeepManifest((box / "data").string(), manifest)) return 1;
  }
  auto kept = install::LoadKeptManifest((box / "data").string(), "main");
  if (!kept.ok()) {
    std::fprintf(stderr, "bench_verify: %s\n", kept.message().c_str());
    return 1;
  }
  std::map<std::string, std::string> hashes;
  std::uint64_t bytes = 0;
  for (const auto& entry : kept->entries) {
    hashes[entry.name] = install::HashHex(entry.hash);
    bytes += entry.size;
  }
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  std::printf("installation: %zu files, %.1f MiB in %s; %u CPUs; load average %s\n\n",
              hashes.size(), static_cast<double>(bytes) / 1048576.0, game.c_str(), cpus,
              bench::LoadAverage().c_str());

  const std::string ours_out = (box / "ours.out").string(), peer_dir = (box / "peer").string();
  const std::string whole = "main version 1: " + std::to_string(hashes.size()) +
                            " files and 0 archive members checked, 0 faults";
  const std::string all = "0-" + std::to_string(cpus - 1);
  for (const auto& [on, label, processes] :
       {std::tuple<std::string, std::string, unsigned>{all, " on every CPU", cpus},
        {"0,1", " on 2 CPUs", 2u},
        {"0", " on 1 CPU", 1u}}) {
    const std::string p = std::to_string(processes);
    // About four batches a process keeps them all busy to the end; each
    // batch writes its own file, as lines of processes that share one
    // output could mix.
    const std::string n = std::to_string(std::max<std::size_t>(1, hashes.size() / (4 * processes)));
    bench::RunPair(
        launcher, "verify " + std::to_string(hashes.size()) + " files" + label,
        {"updater --verify",
         bench::On(on, {bin + "updater", "--config", settings, "--verify"}),
         ours_out,
         {},
         [&] { return ReadAll(ours_out).find(whole) != std::string::npos; }},
        {"find | xargs -P " + p + " -n " + n + " b2sum -l 256",
         bench::On(on, {"sh", "-c",
                        "cd \"$0\" && find . -type f -print0 | xargs -0 -n " + n + " -P " + p +
                            " sh -c 'exec b2sum -l 256 \"$@\" > \"$0\"/$$' \"$1\"",
                        game.string(), peer_dir}),
         "",
         [&] {
           fs::remove_all(peer_dir);
           fs::create_directories(peer_dir);
         },
         [&] { return DigestsMatch(ReadFolder(peer_dir), hashes); }},
        runs, "wall at most 1.00");
  }
  // What neither side can take from the other: starting the program.
  // The updater loads its window front end's libraries (GTK, WebKit) at
  // every start, --verify or not.
  bench::RunPair(launcher, "the process start alone, on 1 CPU",
                 {"updater --version", bench::On("0", {bin + "updater", "--version"}), "", {}, {}},
                 {"b2sum --version", bench::On("0", {"b2sum", "--version"}), "", {}, {}}, runs,
                 "the bound: the difference of the medians is the start's");
  return 0;
}
