// Packs a tree of 10,000 files (about 300 MiB, mixed sizes) into a FilePack
// the way folder packing does (the file manager's disk handles, an 8192-byte
// buffer, RemoveEntry then OpenEntry "wb" per file), and through the command
// line (`filepack add ARCHIVE FOLDER`, one process), and compares each with
// `tar -cf` of the same tree onto the same disk. All write on one thread,
// none flushes to the disk. Then times FilePack::Open of the packed archive
// (10,000 records). Prints the median, minimum and maximum of R runs
// (default 5), wall and CPU time.
//
//   bench_filepack [--dir FOLDER] [--files N] [--runs R]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "filesys/file_mgr.h"
#include "filesys/file_pack.h"
#include "platform/compiler_warnings.h"
#include "platform/file_system.h"
#include "platform/wide_string.h"
#include "support/bench_stats.h"
#include "support/run.h"

using bench::Clock;
using bench::CpuSeconds;
using bench::Sample;
using bench::SecondsSince;
using bench::Spread;
using bench::SpreadOf;
using filesys::CFileMgr;
using filesys::FilePack;
using filesys::FM_DISK;

namespace {

namespace fs = std::filesystem;

struct Options {
  std::string dir = fs::temp_directory_path().string();
  int files = 10000;
  int runs = 5;
};

// "median s (min to max)" of one figure over the runs.
std::string Text(const Spread& spread) {
  char text[96];
  std::snprintf(text, sizeof text, "%.3f s (%.3f to %.3f)", spread.median, spread.min, spread.max);
  return text;
}

void Report(const char* label, const std::vector<Sample>& runs) {
  std::vector<double> wall, cpu;
  for (const Sample& t : runs) {
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
  }
  std::printf("%s wall %s, cpu %s\n", label, Text(SpreadOf(wall)).c_str(),
              Text(SpreadOf(cpu)).c_str());
}

double MedianWall(const std::vector<Sample>& runs) {
  std::vector<double> wall;
  for (const Sample& t : runs) wall.push_back(t.wall);
  return SpreadOf(wall).median;
}

std::size_t PickSize(std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 99);
  int k = kind(rng);
  auto in = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  if (k < 70) return in(0, 8 << 10);         // small
  if (k < 95) return in(8 << 10, 64 << 10);  // medium
  return in(64 << 10, 700 << 10);            // large
}

// Writes the tree; returns the relative names and the total size.
std::vector<std::string> MakeTree(const std::string& root, int count, std::uint64_t& total) {
  std::mt19937 rng(20240305);
  std::vector<std::string> names;
  std::string bytes(700 << 10, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  total = 0;
  for (int i = 0; i < count; ++i) {
    UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
    std::string name = "d" + std::to_string(i % 50) + "/s" + std::to_string(i % 7) + "/f" +
                       std::to_string(i) + ".dat";
    UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    std::size_t size = PickSize(rng);
    std::FILE* f = std::fopen((root + "/" + name).c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, size, f) != size) {
      std::fprintf(stderr, "bench_filepack: cannot write %s\n", name.c_str());
      std::exit(1);
    }
    std::fclose(f);
    total += size;
    names.push_back(std::move(name));
  }
  return names;
}

Sample PackOnce(const std::string& root, const std::vector<std::string>& names,
                const std::string& archive) {
  fs::remove(archive);
  const double cpu = CpuSeconds(RUSAGE_SELF);
  const auto start = Clock::now();
  CFileMgr disk;
  disk.SetFlags(FM_DISK);
  FilePack pack;
  if (!pack.Open(platform::Utf8ToUtf16(archive).c_str())) {
    std::fprintf(stderr, "bench_filepack: cannot open %s\n", archive.c_str());
    std::exit(1);
  }
  std::vector<char> buffer(8192);
  for (const auto& name : names) {
    std::u16string entry_name = platform::Utf8ToUtf16(name);
    pack.RemoveEntry(entry_name.c_str());
    auto entry = pack.OpenEntry(entry_name.c_str(), u"wb");
    auto source = disk.Open(platform::Utf8ToUtf16(root + "/" + name).c_str(), u"rb");
    if (!entry || !source) {
      std::fprintf(stderr, "bench_filepack: cannot pack %s\n", name.c_str());
      std::exit(1);
    }
    for (std::int64_t left = source->GetLength(); left > 0;) {
      std::size_t n = source->Read(buffer.data(), 1, buffer.size());
      if (n == 0) break;
      left -= static_cast<std::int64_t>(n);
      entry->Write(buffer.data(), 1, n);
    }
    CFileMgr::CloseDiskFile(std::move(source));
    entry->Close();
  }
  pack.Close();
  return {SecondsSince(start), CpuSeconds(RUSAGE_SELF) - cpu};
}

// Runs a program to its end; its CPU time is that of our waited-for children.
Sample CommandOnce(const std::vector<std::string>& argv) {
  const double cpu = CpuSeconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  const support::RunResult run = support::Run(argv, std::chrono::minutes(10));
  if (run.exit_code != 0) {
    std::fprintf(stderr, "bench_filepack: %s failed: %s\n", argv[0].c_str(), run.err.c_str());
    std::exit(1);
  }
  return {SecondsSince(start), CpuSeconds(RUSAGE_CHILDREN) - cpu};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--dir") {
      options.dir = argv[i + 1];
    } else if (key == "--files") {
      options.files = std::atoi(argv[i + 1]);
    } else if (key == "--runs") {
      options.runs = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: bench_filepack [--dir FOLDER] [--files N] [--runs R]\n");
      return 2;
    }
  }
  const std::string work = options.dir + "/bench_filepack_" + std::to_string(::getpid());
  const std::string root = work + "/tree";
  std::uint64_t total = 0;
  auto names = MakeTree(root, options.files, total);
  std::printf("tree: %d files, %.1f MiB in %s\n", options.files, total / 1048576.0, root.c_str());

  if (options.runs < 1) options.runs = 1;
  const std::string tar_file = work + "/tree.tar", cli_file = work + "/cli.pak";
  const std::string filepack = UPDATER_BINARY_DIR "/bin/filepack";
  std::vector<Sample> tar, pack, cli;
  for (int run = 0; run < options.runs; ++run) {
    fs::remove(tar_file);
    tar.push_back(CommandOnce({"tar", "-cf", tar_file, "-C", root, "."}));
    pack.push_back(PackOnce(root, names, work + "/tree.pak"));
    fs::remove(cli_file);
    cli.push_back(CommandOnce({filepack, "add", cli_file, root}));
  }
  std::printf("%d runs, one thread each, no flush to disk; median (min to max)\n", options.runs);
  Report("tar -cf            :", tar);
  Report("FilePack (library) :", pack);
  Report("filepack add FOLDER:", cli);
  std::printf(
      "ratio of the medians, library / tar: %.2f; command line / tar: %.2f (goal: at most "
      "1.00)\n",
      MedianWall(pack) / MedianWall(tar), MedianWall(cli) / MedianWall(tar));

  // Open of the packed tree (records of every size, headers far apart) and
  // of one of as many small records (headers close together).
  const std::string small = work + "/small.pak";
  {
    FilePack writer;
    writer.Open(platform::Utf8ToUtf16(small).c_str());
    const std::string data(200, 's');
    for (const auto& name : names) {
      auto entry = writer.OpenEntry(platform::Utf8ToUtf16(name).c_str(), u"wb");
      if (!entry || entry->Write(data.data(), 1, data.size()) != data.size()) return 1;
    }
  }
  for (const std::string& archive_path : {work + "/tree.pak", small}) {
    std::vector<Sample> opens;
    for (int run = 0; run < std::max(options.runs, 11); ++run) {
      const double cpu = CpuSeconds(RUSAGE_SELF);
      const auto start = Clock::now();
      FilePack archive;
      if (!archive.Open(platform::Utf8ToUtf16(archive_path).c_str()) ||
          archive.Entries().size() != names.size()) {
        std::fprintf(stderr, "bench_filepack: cannot reopen %s\n", archive_path.c_str());
        return 1;
      }
      opens.push_back({SecondsSince(start), CpuSeconds(RUSAGE_SELF) - cpu});
    }
    const bool tree = archive_path != small;
    std::printf("FilePack::Open, %zu records of %s (%.0f MiB):\n", names.size(),
                tree ? "the tree" : "200 bytes",
                static_cast<double>(fs::file_size(archive_path)) / 1048576.0);
    Report("   ", opens);
    std::printf("    median open %.2f ms (goal: at most 5 ms)\n", MedianWall(opens) * 1000);
  }
  (void)platform::RemoveFolderTree(work);
  return 0;
}
