// The updater's own archives (FilePack) against tar, as whole processes
// on a tree of N files (10,000 by default, about 300 MiB of mixed sizes):
//   add      `filepack add ARCHIVE FOLDER`, and folder packing's own way
//            through the library (the file manager's disk handles, an
//            8192-byte buffer, RemoveEntry then OpenEntry "wb" per file),
//            against `tar -cf`; none flushes to the disk;
//   extract  `filepack extract ARCHIVE DIR` against `tar -xf && sync -f`
//            (both durable: extract flushes before and after its renames);
//   list     `filepack list ARCHIVE` against `tar -tvf`;
//   open     FilePack::Open of the packed tree, in process.
// Each pair runs on every CPU and on two (taskset; tar is one thread
// either way), the sides in turn after a warm-up of each, every output
// checked (the archive's entries, the extracted bytes, the listed lines).
// Prints the median, min and max of wall, CPU and peak memory of R runs
// (default 5) of each side.
//
//   bench_filepack [--dir FOLDER] [--files N] [--runs R] [--case add|extract|list|open]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "filesys/file_mgr.h"
#include "filesys/file_pack.h"
#include "platform/compiler_warnings.h"
#include "platform/file_system.h"
#include "platform/wide_string.h"
#include "support/bench_stats.h"
#include "support/child_runs.h"

using bench::Clock;
using bench::CpuSeconds;
using bench::Sample;
using bench::SecondsSince;
using bench::Side;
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
  std::string only;
};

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

// The files below `root`, sorted, by their names below it.
std::vector<std::string> NamesBelow(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      names.push_back(entry.path().lexically_relative(root).generic_string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Child mode: packs the tree as folder packing does.
int PackWithLibrary(const std::string& root, const std::string& archive) {
  const std::vector<std::string> names = NamesBelow(root);
  CFileMgr disk;
  disk.SetFlags(FM_DISK);
  FilePack pack;
  if (!pack.Open(platform::Utf8ToUtf16(archive).c_str())) return 1;
  std::vector<char> buffer(8192);
  for (const auto& name : names) {
    std::u16string entry_name = platform::Utf8ToUtf16(name);
    pack.RemoveEntry(entry_name.c_str());
    auto entry = pack.OpenEntry(entry_name.c_str(), u"wb");
    auto source = disk.Open(platform::Utf8ToUtf16(root + "/" + name).c_str(), u"rb");
    if (!entry || !source) return 1;
    for (std::int64_t left = source->GetLength(); left > 0;) {
      std::size_t n = source->Read(buffer.data(), 1, buffer.size());
      if (n == 0) break;
      left -= static_cast<std::int64_t>(n);
      if (entry->Write(buffer.data(), 1, n) != n) return 1;
    }
    CFileMgr::CloseDiskFile(std::move(source));
    if (!entry->Close()) return 1;
  }
  return pack.Close() ? 0 : 1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the archive holds every file of the tree, by name and size.
bool ArchiveHolds(const std::string& archive, const std::string& root,
                  const std::vector<std::string>& names) {
  FilePack pack;
  if (!pack.Open(platform::Utf8ToUtf16(archive).c_str())) return false;
  const auto entries = pack.Entries();
  if (entries.size() != names.size()) return false;
  for (const auto& info : entries) {
    const std::string name = platform::Utf16ToUtf8(info.name);
    std::error_code error;
    if (fs::file_size(root + "/" + name, error) != info.size || error) return false;
  }
  return true;
}

// Whether `out` holds exactly the files of `root`, byte for byte.
bool SameTree(const std::string& root, const std::string& out,
              const std::vector<std::string>& names) {
  if (NamesBelow(out) != names) return false;
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return ReadAll(root + "/" + name) == ReadAll(out + "/" + name);
  });
}

std::size_t Lines(const std::string& path) {
  const std::string text = ReadAll(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void ReportOpen(const char* label, const std::vector<Sample>& runs) {
  std::vector<double> wall, cpu;
  for (const Sample& t : runs) {
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
  }
  const Spread w = SpreadOf(wall), c = SpreadOf(cpu);
  std::printf("%s wall %.2f ms (%.2f-%.2f), cpu %.2f ms (%.2f-%.2f)  (goal: at most 5 ms)\n", label,
              w.median * 1000, w.min * 1000, w.max * 1000, c.median * 1000, c.min * 1000,
              c.max * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--pack-library") {
    return PackWithLibrary(argv[2], argv[3]);
  }
  bench::Launcher launcher;  // before this process holds any data
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--dir") {
      options.dir = argv[i + 1];
    } else if (key == "--files") {
      options.files = std::atoi(argv[i + 1]);
    } else if (key == "--runs") {
      options.runs = std::atoi(argv[i + 1]);
    } else if (key == "--case") {
      options.only = argv[i + 1];
    } else {
      argc = 0;
    }
  }
  if (argc % 2 == 0 || options.files < 1 ||
      (!options.only.empty() && options.only != "add" && options.only != "extract" &&
       options.only != "list" && options.only != "open")) {
    std::fprintf(stderr,
                 "usage: bench_filepack [--dir FOLDER] [--files N] [--runs R] "
                 "[--case add|extract|list|open]\n");
    return 2;
  }
  options.runs = std::max(options.runs, 1);
  auto wanted = [&](const char* group) { return options.only.empty() || options.only == group; };
  const std::string work = options.dir + "/bench_filepack_" + std::to_string(::getpid());
  const std::string root = work + "/tree";
  std::uint64_t total = 0;
  const std::vector<std::string> names = [&] {
    auto made = MakeTree(root, options.files, total);
    std::sort(made.begin(), made.end());
    return made;
  }();
  std::printf("tree: %d files, %.1f MiB in %s; load average %s\n\n", options.files,
              static_cast<double>(total) / 1048576.0, root.c_str(), bench::LoadAverage().c_str());

  const std::string filepack = UPDATER_BINARY_DIR "/bin/filepack";
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string tar_file = work + "/tree.tar", pak = work + "/tree.pak";
  const std::string out = work + "/out", listed = work + "/listed";
  // The archives the later cases read, made once.
  bench::RunOrExit(launcher, {filepack, "add", pak, root});
  bench::RunOrExit(launcher, {"tar", "-cf", tar_file, "-C", root, "."});
  for (const std::string& cpus : {std::string(), std::string("0,1")}) {
    const std::string on = cpus.empty() ? " on every CPU" : " on 2 CPUs";
    if (wanted("add")) {
      const std::string made = work + "/made.pak", made_tar = work + "/made.tar";
      const Side tar{"tar -cf", bench::On(cpus, {"tar", "-cf", made_tar, "-C", root, "."}), "",
                     [&] { fs::remove(made_tar); },
                     [&] { return fs::file_size(made_tar) >= total; }};
      bench::RunPair(
          launcher, "add a folder of " + std::to_string(options.files) + " files" + on,
          {"filepack add ARCHIVE FOLDER", bench::On(cpus, {filepack, "add", made, root}), "",
           [&] { fs::remove(made); }, [&] { return ArchiveHolds(made, root, names); }},
          tar, options.runs, "wall at most 1.00");
      bench::RunPair(
          launcher, "the same through the library, as folder packing" + on,
          {"FilePack, 8192-byte copies", bench::On(cpus, {self, "--pack-library", root, made}), "",
           [&] { fs::remove(made); }, [&] { return ArchiveHolds(made, root, names); }},
          tar, options.runs, "wall at most 1.00");
      fs::remove(made);
      fs::remove(made_tar);
    }
    if (wanted("extract")) {
      bench::RunPair(
          launcher, "extract " + std::to_string(options.files) + " files, flushed" + on,
          {"filepack extract ARCHIVE DIR", bench::On(cpus, {filepack, "extract", pak, out}), "",
           [&] { (void)platform::RemoveFolderTree(out); },
           [&] { return SameTree(root, out, names); }},
          {"tar -xf && sync -f",
           bench::On(cpus,
                     {"sh", "-c", "tar -xf \"$0\" -C \"$1\" && sync -f \"$1\"", tar_file, out}),
           "",
           [&] {
             (void)platform::RemoveFolderTree(out);
             fs::create_directories(out);
           },
           [&] { return SameTree(root, out, names); }},
          options.runs, "wall at most 1.00");
      (void)platform::RemoveFolderTree(out);
    }
    if (wanted("list")) {
      bench::RunPair(launcher, "list " + std::to_string(options.files) + " entries" + on,
                     {"filepack list ARCHIVE",
                      bench::On(cpus, {filepack, "list", pak}),
                      listed,
                      {},
                      [&] { return Lines(listed) == names.size(); }},
                     {"tar -tvf",
                      bench::On(cpus, {"tar", "-tvf", tar_file}),
                      listed,
                      {},
                      // tar lists the folders too
                      [&] { return Lines(listed) >= names.size(); }},
                     options.runs, "wall at most 1.00");
    }
    std::printf("\n");
  }

  if (wanted("open")) {
    // Open of the packed tree (records of every size, headers far apart)
    // and of one of as many small records (headers close together).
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
    for (const std::string& archive_path : {pak, small}) {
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
      std::printf("FilePack::Open in process, %zu records of %s (%.0f MiB):\n", names.size(),
                  archive_path == pak ? "the tree" : "200 bytes",
                  static_cast<double>(fs::file_size(archive_path)) / 1048576.0);
      ReportOpen("   ", opens);
    }
  }
  (void)platform::RemoveFolderTree(work);
  return 0;
}
