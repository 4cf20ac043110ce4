// Game-archive speed against peer tools. Run it in the release preset:
//   cmake --preset release && cmake --build --preset release -j
//   build/release/bin/bench_packfile [--size-mib 256] [--runs 5] [--keep]
//                                    [--case chunks|create|extract|update]
// It builds a tree of mixed data (text, structured binary, incompressible)
// in a temporary folder. Each case runs ours and its peer in turn, R times
// each (default 5), as whole processes, and prints the median with min and
// max of wall and CPU (user + system) time, the ratio of the medians and
// the goal; parallel cases once on every CPU and once on two (taskset, the
// peer given the same thread count). `--case` runs one group (the archive
// is still created once when a later case needs it).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/pack_file.h"
#include "engine/zlib_chunks.h"
#include "platform/compiler_warnings.h"
#include "platform/wide_string.h"
#include "support/bench_stats.h"
#include "support/child_runs.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::SecondsSince;
using bench::Spread;
using bench::SpreadOf;
using Vela3D::zlib_chunks::kRawChunkSize;

struct Random {
  uint64_t state;
  uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// Text of words and numbers (about 3:1 in zlib), records of slowly
// changing numbers (about 2:1), and noise (incompressible).
std::string MakeData(std::size_t size, int kind, uint64_t seed) {
  static constexpr const char* kWords[] = {
      "the ",   "level ",  "hero ",   "texture ", "sound ", "map ", "quest ", "item ", "gold ",
      "sword ", "castle ", "dragon ", "= ",       "\n",     "; ",   "{ ",     "} ",    "true "};
  Random random{seed * 2654435761u + 1};
  std::string out;
  out.reserve(size + 16);
  if (kind == 0) {
    while (out.size() < size) {
      const uint64_t r = random.Next();
      out += kWords[r % 18];
      if (r % 5 == 0) out += std::to_string(r % 10000) + " ";
    }
  } else if (kind == 1) {
    int32_t a = 0, b = 1000;
    while (out.size() < size) {
      const uint64_t r = random.Next();
      a += static_cast<int32_t>(r % 7) - 3;
      b += static_cast<int32_t>((r >> 8) % 3) - 1;
      const float f = static_cast<float>(a) * 0.25f;
      out.append(reinterpret_cast<const char*>(&a), 4);
      out.append(reinterpret_cast<const char*>(&b), 4);
      out.append(reinterpret_cast<const char*>(&f), 4);
      out.push_back(static_cast<char>(r >> 56 & 3));
    }
  } else {
    while (out.size() < size) {
      const uint64_t r = random.Next();
      out.append(reinterpret_cast<const char*>(&r), 8);
    }
  }
  out.resize(size);
  return out;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Tree {
  std::vector<fs::path> files;  // relative
  std::vector<std::string> small_keys;
  uint64_t bytes = 0;
};

// Large members (8 MiB) and many small ones (4-60 KiB), 40% text, 30%
// binary, 30% noise by count.
Tree MakeTree(const fs::path& root, uint64_t target) {
  Tree tree;
  Random random{42};
  uint64_t large_bytes = target * 4 / 5;
  int n = 0;
  while (tree.bytes < target) {
    const bool large = tree.bytes < large_bytes;
    const std::size_t size = large ? (8u << 20) : 4096 + random.Next() % (56 * 1024);
    const int kind = n % 10 < 4 ? 0 : n % 10 < 7 ? 1 : 2;
    UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
    const fs::path rel = fs::path(large ? "big" : "small") / ("d" + std::to_string(n % 16)) /
                         ("f" + std::to_string(n) + (kind == 0 ? ".txt" : ".bin"));
    UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE
    WriteFile(root / rel, MakeData(size, kind, static_cast<uint64_t>(n)));
    tree.files.push_back(rel);
    if (!large && tree.small_keys.size() < 10) tree.small_keys.push_back(rel.string());
    tree.bytes += size;
    ++n;
  }
  return tree;
}

// Whether `out` holds the files of `tree`, byte for byte.
bool SameFiles(const fs::path& tree, const fs::path& out, const std::vector<fs::path>& files) {
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  return std::all_of(files.begin(), files.end(), [&](const fs::path& rel) {
    return fs::exists(out / rel) && read(out / rel) == read(tree / rel);
  });
}

bench::Launcher* g_launcher = nullptr;

bench::ChildRun RunChild(const std::vector<std::string>& args,
                         const std::string& stdout_path = "") {
  return bench::RunOrExit(*g_launcher, args, stdout_path);
}

void Pair(const std::string& what, const bench::Side& ours, const bench::Side& peer, int runs,
          const std::string& goal) {
  bench::RunPair(*g_launcher, what, ours, peer, runs, goal);
}

using bench::On;
using bench::Side;

// In process, one thread: wall and CPU seconds of `runs` timings of `work`.
struct Timed {
  Spread wall, cpu;
};
Timed TimeRuns(const std::function<void()>& work, int runs = 5) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const double cpu_start = bench::CpuSeconds(RUSAGE_SELF);
    const auto start = Clock::now();
    work();
    wall.push_back(SecondsSince(start));
    cpu.push_back(bench::CpuSeconds(RUSAGE_SELF) - cpu_start);
  }
  return {SpreadOf(wall), SpreadOf(cpu)};
}

// Ours over zlib's, as every other figure here (below 1: ours is faster).
void Report(const char* what, const Timed& ours, const Timed& peer, const char* goal) {
  auto show = [](const Spread& s) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f (%.3f-%.3f)", s.median, s.min, s.max);
    return std::string(text);
  };
  std::printf("%s\n  ours wall %s s, cpu %s s\n  zlib wall %s s, cpu %s s\n", what,
              show(ours.wall).c_str(), show(ours.cpu).c_str(), show(peer.wall).c_str(),
              show(peer.cpu).c_str());
  std::printf("  ours / zlib, medians: wall %.2f, cpu %.2f   (goal: %s)\n",
              ours.wall.median / peer.wall.median, ours.cpu.median / peer.cpu.median, goal);
}

// `sample` holds whole chunks taken from all over the data set.
void ChunkFigures(const std::string& sample) {
  const std::size_t chunks = sample.size() / kRawChunkSize;
  const auto* raw = reinterpret_cast<const uint8_t*>(sample.data());
  std::vector<uint8_t> ours(chunks * Vela3D::zlib_chunks::kMaxPackedSize);
  std::vector<uint32_t> ours_size(chunks);
  const uLong bound = compressBound(kRawChunkSize);
  std::vector<uint8_t> theirs(chunks * bound);
  std::vector<uLongf> theirs_size(chunks);
  const Timed ours_encode = TimeRuns([&] {
    for (std::size_t i = 0; i < chunks; ++i) {
      ours_size[i] =
          Vela3D::zlib_chunks::CompressChunk(raw + i * kRawChunkSize, kRawChunkSize,
                                             ours.data() + i * Vela3D::zlib_chunks::kMaxPackedSize);
    }
  });
  const Timed zlib_encode = TimeRuns([&] {
    for (std::size_t i = 0; i < chunks; ++i) {
      theirs_size[i] = bound;
      compress2(theirs.data() + i * bound, &theirs_size[i], raw + i * kRawChunkSize, kRawChunkSize,
                Z_DEFAULT_COMPRESSION);
    }
  });
  uint64_t ours_total = 0, theirs_total = 0;
  for (std::size_t i = 0; i < chunks; ++i) {
    ours_total += ours_size[i];
    theirs_total += theirs_size[i];
  }
  // Decoded into one buffer as large as the sample, then compared with it.
  std::vector<uint8_t> out(sample.size());
  bool ours_right = true, zlib_right = true;
  const Timed ours_decode = TimeRuns([&] {
    for (std::size_t i = 0; i < chunks; ++i) {
      ours_right &= Vela3D::zlib_chunks::DecompressChunk(
                        ours.data() + i * Vela3D::zlib_chunks::kMaxPackedSize, ours_size[i],
                        out.data() + i * kRawChunkSize, kRawChunkSize) == kRawChunkSize;
    }
  });
  ours_right &= std::memcmp(out.data(), raw, chunks * kRawChunkSize) == 0;
  std::fill(out.begin(), out.end(), 0);
  const Timed zlib_decode = TimeRuns([&] {
    for (std::size_t i = 0; i < chunks; ++i) {
      uLongf size = kRawChunkSize;
      zlib_right &= uncompress(out.data() + i * kRawChunkSize, &size, theirs.data() + i * bound,
                               theirs_size[i]) == Z_OK &&
                    size == kRawChunkSize;
    }
  });
  zlib_right &= std::memcmp(out.data(), raw, chunks * kRawChunkSize) == 0;
  if (!ours_right || !zlib_right) {
    std::fprintf(stderr, "bench_packfile: %s decoded chunks that differ from the data\n",
                 ours_right ? "zlib" : "ours");
    std::exit(1);
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "chunks: %zu of 10240 bytes (%.0f MiB) taken from all over the data set, one thread, "
      "in one process (peak %.1f MiB for both), 5 runs each; every decoded byte checked\n",
      chunks, static_cast<double>(sample.size()) / (1 << 20),
      static_cast<double>(usage.ru_maxrss) / 1024);
  Report("chunk decode: libdeflate vs zlib uncompress", ours_decode, zlib_decode,
         "wall at most 0.50");
  Report("chunk encode: libdeflate level 6 vs zlib compress default", ours_encode, zlib_encode,
         "wall at most 0.71");
  std::printf("%-58s %8.2f%%  (ours %llu, zlib %llu bytes; goal within 1%%)\n",
              "compressed size, ours relative to zlib",
              100.0 * (static_cast<double>(ours_total) / static_cast<double>(theirs_total) - 1.0),
              static_cast<unsigned long long>(ours_total),
              static_cast<unsigned long long>(theirs_total));
}

// Child mode: what the install step does to an archive; `deferred` leaves
// the check to the write, as packtool update does.
int ReplaceMembers(const std::string& archive, bool deferred, int argc, char** keys) {
  Vela3D::PackFile pack(platform::Utf8ToUtf16(archive), platform::Utf8ToUtf16("root"));
  if (deferred) {
    pack.LoadForRewrite();
  } else if (!pack.Load()) {
    return 1;
  }
  const std::string fresh = MakeData(4096, 0, 99);
  for (int i = 0; i < argc; ++i) {
    const std::u16string key = u"root/" + platform::Utf8ToUtf16(keys[i]);
    if (pack.IsExistFile(key) == nullptr) return 2;
    if (!pack.UpdateFile(key, fresh.data(), static_cast<uint32_t>(fresh.size()))) return 3;
  }
  return pack.WriteFile(platform::Utf8ToUtf16(archive)) ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--replace") {
    return ReplaceMembers(argv[2], false, argc - 3, argv + 3);
  }
  if (argc >= 3 && std::string(argv[1]) == "--replace-deferred") {
    return ReplaceMembers(argv[2], true, argc - 3, argv + 3);
  }
  bench::Launcher launcher;  // before this process holds any data
  g_launcher = &launcher;
  uint64_t size_mib = 256;
  bool keep = false;
  int runs = 5;
  std::string only;  // one case group, or all
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size-mib" && i + 1 < argc) {
      size_mib = std::stoull(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg == "--case" && i + 1 < argc) {
      only = argv[++i];
      if (only != "chunks" && only != "create" && only != "extract" && only != "update") {
        std::fprintf(stderr, "bench_packfile: unknown case %s\n", only.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr,
                   "usage: bench_packfile [--size-mib N] [--runs R] [--keep] "
                   "[--case chunks|create|extract|update]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  auto wanted = [&](const char* group) { return only.empty() || only == group; };
  const std::string packtool = UPDATER_BINARY_DIR "/bin/packtool";
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const fs::path dir = fs::temp_directory_path() / ("bench_packfile_" + std::to_string(getpid()));
  const fs::path tree_dir = dir / "tree";
  std::printf("building %llu MiB of mixed data in %s ...\n",
              static_cast<unsigned long long>(size_mib), dir.c_str());
  const Tree tree = MakeTree(tree_dir, size_mib << 20);
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf(
      "%zu files, %.1f MiB; %u threads; load average %.1f (other work on the machine "
      "skews the all-core figures)\n\n",
      tree.files.size(), static_cast<double>(tree.bytes) / (1 << 20), threads, load[0]);

  // The same bytes as one stream for the single-stream peers.
  const fs::path all = dir / "all.bin";
  if (wanted("chunks")) {
    std::ofstream out(all, std::ios::binary);
    for (const auto& rel : tree.files) {
      std::ifstream in(tree_dir / rel, std::ios::binary);
      out << in.rdbuf();
    }
  }
  if (wanted("chunks")) {
    // At most 64 MiB of chunks, evenly spaced over the whole data set, so
    // every kind of data (and the small files after the large) is in.
    std::ifstream in(all, std::ios::binary);
    const uint64_t available = tree.bytes / kRawChunkSize;
    const uint64_t taken = std::min<uint64_t>(available, (64u << 20) / kRawChunkSize);
    std::string sample(taken * kRawChunkSize, '\0');
    for (uint64_t i = 0; i < taken; ++i) {
      in.seekg(static_cast<std::streamoff>(i * available / taken * kRawChunkSize));
      in.read(sample.data() + i * kRawChunkSize, kRawChunkSize);
    }
    if (!in) {
      std::fprintf(stderr, "bench_packfile: cannot read %s\n", all.c_str());
      return 1;
    }
    ChunkFigures(sample);
    std::printf("\n");
  }

  const std::string archive = (dir / "root.pack").string();
  const std::string tree_gz = (dir / "tree.tar.gz").string();
  const std::string tree_s = tree_dir.string();
  const std::string all_cpus = std::to_string(threads);
  if (!wanted("create") && (wanted("extract") || wanted("update"))) {
    // Made once, untimed, for the cases that read an archive.
    const bench::ChildRun made = RunChild({packtool, "create", archive, tree_s});
    std::printf("archive made in %.2f s (not a figure)\n\n", made.wall);
    if (wanted("extract")) {
      RunChild({"sh", "-c", "tar -cf - -C \"$0\" . | pigz -6 > \"$1\"", tree_s, tree_gz});
    }
  }
  // The archive decodes whole and holds every file of the tree.
  const auto holds = [&] {
    try {
      Vela3D::PackFile pack(platform::Utf8ToUtf16(archive), platform::Utf8ToUtf16("root"));
      return pack.Load() && pack.GetHeader().files.size() == tree.files.size();
    } catch (const std::exception&) {
      return false;
    }
  };
  for (const std::string& cpus : {std::string(), std::string("0,1")}) {
    if (!wanted("create") && !wanted("extract")) break;
    const std::string n = cpus.empty() ? all_cpus : "2";
    const std::string label = cpus.empty() ? " on every CPU (" + n + ")" : " on 2 CPUs";
    if (wanted("create")) {
      Pair("create a " + std::to_string(size_mib) + " MiB tree" + label,
           {"packtool create", On(cpus, {packtool, "create", archive, tree_s}), "", {}, holds},
           // packtool create syncs the archive it writes; so must the peer.
           {"tar -cf - | pigz -6 -p " + n + " && sync -f",
            On(cpus, {"sh", "-c",
                      "tar -cf - -C \"$0\" . | pigz -6 -p " + n + " > \"$1\" && sync -f \"$1\"",
                      tree_s, tree_gz}),
            "",
            {},
            [&] { return fs::file_size(tree_gz) > 0; }},
           runs, "wall at most 0.5 on every CPU; peak below 128 MiB");
    }
    const fs::path out_dir = dir / "out";
    if (!wanted("extract")) continue;
    // pigz decodes on one thread (gzip is one stream), whatever it is given.
    const auto extracted = [&] { return SameFiles(tree_dir, out_dir, tree.files); };
    Pair(
        "extract it" + label,
        {"packtool extract", On(cpus, {packtool, "extract", archive, out_dir.string()}), "",
         [&] { fs::remove_all(out_dir); }, extracted},
        {"pigz -dc | tar -x (pigz decodes on 1 thread)",
         On(cpus, {"sh", "-c", "pigz -dc \"$0\" | tar -xf - -C \"$1\"", tree_gz, out_dir.string()}),
         "",
         [&] {
           fs::remove_all(out_dir);
           fs::create_directories(out_dir);
         },
         extracted},
        runs, "wall at most 1.00");
  }

  // Durable rewrites on both sides: WriteFile flushes the new archive and
  // its folder; cp is followed by sync -f. A replacement also frees the old
  // file's blocks once it is renamed over, which cp into a new file never
  // pays for; the second peer does (mv over a file of the same size).
  const std::string copy = (dir / "copy.pack").string();
  const std::string target = (dir / "target.pack").string();
  const Side cp_sync{"cp && sync -f",
                     {"sh", "-c", "cp \"$0\" \"$1\" && sync -f \"$1\"", archive, copy},
                     "",
                     [&] { fs::remove(copy); },
                     [&] { return fs::file_size(copy) == fs::file_size(archive); }};
  const Side cp_sync_mv{
      "cp && sync -f && mv over the old file",
      {"sh", "-c", "cp \"$0\" \"$1\" && sync -f \"$1\" && mv \"$1\" \"$2\"", archive, copy, target},
      "",
      [&] {
        fs::remove(copy);
        fs::copy_file(archive, target, fs::copy_options::overwrite_existing);
        RunChild({"sync", "-f", target});
      },
      [&] { return fs::file_size(target) == fs::file_size(archive); }};
  std::vector<std::string> cli = {packtool, "update", archive};
  for (const auto& key : tree.small_keys) {
    cli.push_back(key);
    cli.push_back((tree_dir / key).string());
  }
  std::vector<std::string> library = {argv[0], "--replace", archive};
  std::vector<std::string> deferred = {argv[0], "--replace-deferred", archive};
  for (const auto& key : tree.small_keys) {
    library.push_back(key);
    deferred.push_back(key);
  }
  for (const std::string& cpus : {std::string(), std::string("0,1")}) {
    if (!wanted("update")) break;
    const std::string label = cpus.empty() ? " on every CPU" : " on 2 CPUs";
    Pair("replace 10 members in one rewrite, command line" + label,
         {"packtool update (checks while copying)", On(cpus, cli), "", {}, holds}, cp_sync, runs,
         "wall at most 1.3");
    Pair("the same against a peer that also replaces a file" + label,
         {"packtool update (checks while copying)", On(cpus, cli), "", {}, holds}, cp_sync_mv, runs,
         "wall at most 1.3");
    Pair("the check alone: packtool verify (decodes every byte)" + label,
         {"packtool verify", On(cpus, {packtool, "verify", archive}), "", {}, {}}, cp_sync, runs,
         "below 1: hidden behind the copy and its flush");
    Pair("the same, library: Load (check first), UpdateFile, WriteFile" + label,
         {"PackFile", On(cpus, library), "", {}, holds}, cp_sync, runs, "wall at most 1.3");
    Pair("the same, library: LoadForRewrite, UpdateFile, WriteFile" + label,
         {"PackFile", On(cpus, deferred), "", {}, holds}, cp_sync, runs, "wall at most 1.3");
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
