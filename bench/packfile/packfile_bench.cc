// Game-archive speed against peer tools. Run it in the release preset:
//   cmake --preset release && cmake --build --preset release -j
//   build/release/bin/packfile_bench [--size-mib 256] [--keep]
// It builds a tree of mixed data (text, structured binary, incompressible)
// in a temporary folder and prints each figure and its ratio to the peer.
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

// Generates a repeatable data tree, then times the chunk codec in this process and the archive
// tool in child processes, each against a peer doing similar work. main forks the launcher first
// and sets g_launcher, because BestChild and RunChild send their commands through it. The later
// steps feed each other: the tree becomes all.bin and the archive, the archive is extracted, and
// its first small members are then replaced. For that last step the program starts itself again
// with --replace, so the peak memory measured is that of a fresh process. Goals are only printed
// and do not affect the exit code.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Vela3D::zlib_chunks::kRawChunkSize;

// Xorshift generator: the same starting state gives the same sequence, so every run builds the
// same data. The state must not be zero, since shifts and xors of zero give zero forever.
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
  static const char* kWords[] = {"the ",   "level ", "hero ", "texture ", "sound ",  "map ",
                                 "quest ", "item ",  "gold ", "sword ",   "castle ", "dragon ",
                                 "= ",     "\n",     "; ",    "{ ",       "} ",      "true "};
  // The + 1 keeps the state nonzero for seed 0, which MakeTree passes for its first file.
  Random random{seed * 2654435761u + 1};
  std::string out;
  // Each loop stops at the first step that reaches size, and the longest step is 13 bytes (an
  // 8-byte word plus "9999 ", or one binary record). The overshoot is therefore at most 12 bytes,
  // and 16 spare bytes avoid a reallocation.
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
      // a moves by -3 to 3 and b by -1 to 1 per record, so neighbouring records share most of
      // their high bytes and still compress.
      a += static_cast<int32_t>(r % 7) - 3;
      b += static_cast<int32_t>((r >> 8) % 3) - 1;
      const float f = static_cast<float>(a) * 0.25f;
      out.append(reinterpret_cast<const char*>(&a), 4);
      out.append(reinterpret_cast<const char*>(&b), 4);
      out.append(reinterpret_cast<const char*>(&f), 4);
      // The shift binds before the mask, so this byte is 0 to 3. It makes a record 13 bytes long,
      // which keeps the 4-byte fields from staying aligned.
      out.push_back(static_cast<char>(r >> 56 & 3));
    }
  } else {
    while (out.size() < size) {
      const uint64_t r = random.Next();
      out.append(reinterpret_cast<const char*>(&r), 8);
    }
  }
  // Cuts off the overshoot of the last step, so the result is exactly size bytes, even if a word
  // or record is split.
  out.resize(size);
  return out;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What MakeTree wrote: files keeps creation order, which also sets the order of all.bin, and bytes
// is the sum of the file sizes. small_keys holds up to ten small members, as paths relative to the
// tree root, for the replace step.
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
  // Large files are written until four fifths of the target is reached, small ones after that. For
  // 256 MiB the limit is about 204.8 MiB, so 26 large files make 208 MiB and small files fill the
  // remaining 48 MiB.
  uint64_t large_bytes = target * 4 / 5;
  int n = 0;
  while (tree.bytes < target) {
    const bool large = tree.bytes < large_bytes;
    // Small sizes run from 4096 to 61439 bytes. The last file may carry the total past the target.
    const std::size_t size = large ? (8u << 20) : 4096 + random.Next() % (56 * 1024);
    // The last digit of n picks the kind: 0-3 text, 4-6 binary, 7-9 noise. File 14 is binary and
    // file 28 is noise.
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

// Returns the fastest run, as the one least disturbed by other work. runs must be at least 1, or
// the 1e30 start value comes back.
double Seconds(const std::function<void()>& work, int runs = 1) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Sent through the pipe as raw bytes. Both ends are the same forked program and so agree on the
// layout; keep it free of pointers and of members that own memory.
struct ChildResult {
  double seconds;
  double cpu_seconds;  // user + system
  long max_rss_kib;
  int status;
};

// Linux carries a process's peak resident size across exec, and a spawned
// child starts as a copy of its parent; so children are started by a small
// launcher forked before this process grew, and their ru_maxrss is their
// own.
class Launcher {
 public:
  Launcher() {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) std::exit(1);
    m_pid = fork();
    if (m_pid == 0) {
      // The child must drop its own copy of the write end. Otherwise its read would never see end
      // of file when the parent closes m_to, and the destructor would wait forever.
      close(to[1]);
      close(from[0]);
      Serve(to[0], from[1]);
      // Leaves without running the exit handlers or flushing the stdio buffers copied from the
      // parent.
      _exit(0);
    }
    close(to[0]);
    close(from[1]);
    m_to = to[1];
    m_from = from[0];
  }
  ~Launcher() {
    // Closing the request pipe is what ends Serve, so it has to come before waitpid.
    close(m_to);
    close(m_from);
    waitpid(m_pid, nullptr, 0);
  }

  ChildResult Run(const std::vector<std::string>& args, const std::string& stdout_path) {
    // A request is a 4-byte length, then the output path and each argument, all ended by a NUL.
    // Running cp a b with no output path sends 8 bytes: \0cp\0a\0b\0. Arguments therefore cannot
    // contain a NUL themselves.
    std::string request = stdout_path + '\0';
    for (const auto& a : args) request += a + '\0';
    const auto size = static_cast<uint32_t>(request.size());
    WriteAll(m_to, &size, sizeof size);
    WriteAll(m_to, request.data(), request.size());
    ChildResult result{};
    ReadAll(m_from, &result, sizeof result);
    // A nonzero exit, death by a signal and a failed spawn (status -1) all end the benchmark,
    // since a time from a failed command would mean nothing.
    if (!WIFEXITED(result.status) || WEXITSTATUS(result.status) != 0) {
      std::fprintf(stderr, "%s failed\n", args[0].c_str());
      std::exit(1);
    }
    return result;
  }

 private:
  static void WriteAll(int fd, const void* p, std::size_t n) {
    if (write(fd, p, n) != static_cast<ssize_t>(n)) std::exit(1);
  }
  // A pipe may deliver fewer bytes than asked for, so this loops until n have arrived. False means
  // end of file or a read error.
  static bool ReadAll(int fd, void* p, std::size_t n) {
    auto* bytes = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t got = read(fd, bytes, n);
      if (got <= 0) return false;
      bytes += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static void Serve(int in, int out) {
    for (;;) {
      uint32_t size = 0;
      // End of file here is the normal way out: the parent has closed its end.
      if (!ReadAll(in, &size, sizeof size)) return;
      std::string request(size, '\0');
      if (!ReadAll(in, request.data(), size)) return;
      std::vector<char*> argv;
      // For \0cp\0a\0b\0 the first NUL is at 0, so the path is empty and the arguments start at 1,
      // 4 and 6. The next position is 8, the request's size, which ends the loop.
      std::size_t at = request.find('\0') + 1;
      const std::string stdout_path = request.substr(0, at - 1);
      while (at < request.size()) {
        // The pointers lead into request itself, whose NULs end the strings, so request must stay
        // unchanged until the spawn is done.
        argv.push_back(request.data() + at);
        at = request.find('\0', at) + 1;
      }
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // Redirects only standard output; error messages of the child still reach the terminal.
      // O_TRUNC lets a repeated run start with an empty file.
      posix_spawn_file_actions_addopen(&actions, 1,
                                       stdout_path.empty() ? "/dev/null" : stdout_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // The status of -1 stays if the spawn fails, and Run does not take it for a normal exit.
      ChildResult result{0, 0, 0, -1};
      const auto start = Clock::now();
      pid_t pid = 0;
      if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        struct rusage usage {};
        // wait4 gives the usage of this one child, whereas getrusage with RUSAGE_CHILDREN would
        // mix in the earlier ones.
        wait4(pid, &result.status, 0, &usage);
        result.max_rss_kib = usage.ru_maxrss;
        auto seconds = [](const timeval& t) {
          return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
        };
        result.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
      }
      // The clock runs here, around spawn and wait, so process start and exit count but the pipe
      // traffic with the parent does not.
      result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      posix_spawn_file_actions_destroy(&actions);
      WriteAll(out, &result, sizeof result);
    }
  }

  pid_t m_pid = -1;
  int m_to = -1;
  int m_from = -1;
};

// Points to the Launcher local to main, which must be set before the first RunChild.
Launcher* g_launcher = nullptr;

ChildResult RunChild(const std::vector<std::string>& args, const std::string& stdout_path = "") {
  return g_launcher->Run(args, stdout_path);
}

// Returns the fastest run whole, so its CPU time and peak memory belong to the same run as its
// wall time. The before step is called ahead of each run and is not timed.
ChildResult BestChild(const std::vector<std::string>& args, int runs,
                      const std::function<void()>& before = {}, const std::string& out = "") {
  ChildResult best{1e30, 0, 0, 0};
  for (int i = 0; i < runs; ++i) {
    if (before) before();
    const ChildResult r = RunChild(args, out);
    if (r.seconds < best.seconds) best = r;
  }
  return best;
}

// The ratio is peer time over ours, so above 1 means ours is faster: 2 s against 5 s prints 2.50x.
void Report(const char* what, double ours, double peer, const char* goal) {
  std::printf("%-58s %8.3f s vs %8.3f s  ratio %5.2fx  (%s)\n", what, ours, peer, peer / ours,
              goal);
}

void ChunkFigures(const std::string& sample) {
  // Only whole chunks are measured; a shorter tail is left out. 64 MiB in chunks of 10240 bytes
  // gives 6553.
  const std::size_t chunks = sample.size() / kRawChunkSize;
  const auto* raw = reinterpret_cast<const uint8_t*>(sample.data());
  // Each chunk gets a slot of the worst-case packed size, so chunk i starts at a fixed offset and
  // the decode loops can find it. Creating the vectors also zeroes them, so first-touch page costs
  // fall outside the timings.
  std::vector<uint8_t> ours(chunks * Vela3D::zlib_chunks::kMaxPackedSize);
  std::vector<uint32_t> ours_size(chunks);
  const uLong bound = compressBound(kRawChunkSize);
  std::vector<uint8_t> theirs(chunks * bound);
  std::vector<uLongf> theirs_size(chunks);
  const double ours_encode = Seconds([&] {
    for (std::size_t i = 0; i < chunks; ++i) {
      ours_size[i] =
          Vela3D::zlib_chunks::CompressChunk(raw + i * kRawChunkSize, kRawChunkSize,
                                             ours.data() + i * Vela3D::zlib_chunks::kMaxPackedSize);
    }
  });
  const double zlib_encode = Seconds([&] {
    for (std::size_t i = 0; i < chunks; ++i) {
      // compress2 reads this as the room available and overwrites it with the packed size, so it
      // must be set before each call. The size in the uncompress loop works the same way.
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
  std::vector<uint8_t> out(kRawChunkSize);
  // Decoding reads the packed chunks and sizes left by the encode passes, so those must run first.
  const double ours_decode = Seconds(
      [&] {
        for (std::size_t i = 0; i < chunks; ++i) {
          Vela3D::zlib_chunks::DecompressChunk(
              ours.data() + i * Vela3D::zlib_chunks::kMaxPackedSize, ours_size[i], out.data(),
              kRawChunkSize);
        }
      },
      3);
  const double zlib_decode = Seconds(
      [&] {
        for (std::size_t i = 0; i < chunks; ++i) {
          uLongf size = kRawChunkSize;
          uncompress(out.data(), &size, theirs.data() + i * bound, theirs_size[i]);
        }
      },
      3);
  std::printf("chunks: %zu of 10240 bytes (%.0f MiB), one thread\n", chunks,
              static_cast<double>(sample.size()) / (1 << 20));
  Report("chunk decode: libdeflate vs zlib uncompress", ours_decode, zlib_decode, "goal >= 2x");
  Report("chunk encode: libdeflate level 6 vs zlib compress default", ours_encode, zlib_encode,
         "goal >= 1.4x");
  // Negative means ours is smaller: 5050 bytes against 5000 prints 1.00%, and 4950 prints -1.00%.
  std::printf("%-58s %8.2f%%  (ours %llu, zlib %llu bytes; goal within 1%%)\n",
              "compressed size, ours relative to zlib",
              100.0 * (static_cast<double>(ours_total) / static_cast<double>(theirs_total) - 1.0),
              static_cast<unsigned long long>(ours_total),
              static_cast<unsigned long long>(theirs_total));
}

// Child mode: what the install step does to an archive.
int ReplaceMembers(const std::string& archive, int argc, char** keys) {
  Vela3D::PackFile pack(platform::Utf8ToUtf16(archive), platform::Utf8ToUtf16("root"));
  if (!pack.Load()) return 1;
  const std::string fresh = MakeData(4096, 0, 99);
  for (int i = 0; i < argc; ++i) {
    // Keys from the command line are relative to the tree, while the pack is opened with the name
    // root, so the prefix is added here.
    const std::u16string key = u"root/" + platform::Utf8ToUtf16(keys[i]);
    if (pack.IsExistFile(key) == nullptr) return 2;
    if (!pack.UpdateFile(key, fresh.data(), static_cast<uint32_t>(fresh.size()))) return 3;
  }
  return pack.WriteFile(platform::Utf8ToUtf16(archive)) ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the launcher exists, so the child does not fork a helper of its own. The
  // program name, the flag and the archive are skipped, which leaves the keys.
  if (argc >= 3 && std::string(argv[1]) == "--replace") {
    return ReplaceMembers(argv[2], argc - 3, argv + 3);
  }
  Launcher launcher;  // before this process holds any data
  g_launcher = &launcher;
  uint64_t size_mib = 256;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Given as the last argument without a number, --size-mib falls through to the usage text and
    // exit code 2.
    if (arg == "--size-mib" && i + 1 < argc) {
      size_mib = std::stoull(argv[++i]);
    } else if (arg == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: packfile_bench [--size-mib N] [--keep]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  const std::string packtool = UPDATER_BINARY_DIR "/bin/packtool";
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // The process id keeps runs at the same time out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / ("packfile_bench_" + std::to_string(getpid()));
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
  {
    // The inner block closes the stream, so all.bin is fully written out before anything reads it.
    std::ofstream out(all, std::ios::binary);
    for (const auto& rel : tree.files) {
      std::ifstream in(tree_dir / rel, std::ios::binary);
      out << in.rdbuf();
    }
  }
  {
    std::ifstream in(all, std::ios::binary);
    std::string sample(std::min<uint64_t>(tree.bytes, 64u << 20), '\0');
    in.read(sample.data(), static_cast<std::streamsize>(sample.size()));
    // Interleave kinds: take chunks spread over the whole data set.
    ChunkFigures(sample);
  }
  std::printf("\n");

  const std::string archive = (dir / "root.pack").string();
  const std::string n = std::to_string(threads);
  const auto create = BestChild({packtool, "create", archive, tree_dir.string()}, 2);
  // pigz gets the same thread count as this machine reports and writes to a real file, which the
  // decompression step below reads back.
  const auto pigz =
      BestChild({"pigz", "-6", "-p", n, "-c", all.string()}, 2, {}, (dir / "all.bin.gz").string());
  Report(("packtool create vs pigz -6 -p " + n).c_str(), create.seconds, pigz.seconds,
         "goal >= 2x");
  std::printf("%-58s %8.3f s vs %8.3f s  ratio %5.2fx\n", "  CPU time (user + system)",
              create.cpu_seconds, pigz.cpu_seconds, pigz.cpu_seconds / create.cpu_seconds);
  std::printf("%-58s %8.1f MiB vs %8.1f MiB\n", "  archive vs .gz size",
              static_cast<double>(fs::file_size(archive)) / (1 << 20),
              static_cast<double>(fs::file_size(dir / "all.bin.gz")) / (1 << 20));

  const fs::path out_dir = dir / "out";
  // The old output is removed before each run, outside the timing, so both runs extract into a
  // folder that does not exist yet.
  const auto extract = BestChild({packtool, "extract", archive, out_dir.string()}, 2,
                                 [&] { fs::remove_all(out_dir); });
  const auto unpigz = BestChild({"pigz", "-d", "-c", (dir / "all.bin.gz").string()}, 2, {},
                                (dir / "all.out").string());
  Report("packtool extract vs pigz -d", extract.seconds, unpigz.seconds, "goal >= 3x");
  std::printf("%-58s %8.3f s vs %8.3f s  ratio %5.2fx\n", "  CPU time (user + system)",
              extract.cpu_seconds, unpigz.cpu_seconds, unpigz.cpu_seconds / extract.cpu_seconds);

  // Starts this same program in its child mode, with the archive and the small members as
  // arguments.
  std::vector<std::string> replace = {argv[0], "--replace", archive};
  for (const auto& key : tree.small_keys) replace.push_back(key);
  const auto cp = BestChild({"cp", archive, (dir / "copy.pack").string()}, 3,
                            [&] { fs::remove(dir / "copy.pack"); });
  // WriteFile flushes the new archive and its folder before and after the
  // rename; cp flushes nothing. The same durability for cp: sync after it.
  const auto cp_sync = BestChild(
      {"sh", "-c", "cp \"$0\" \"$1\" && sync -f \"$1\"", archive, (dir / "copy.pack").string()}, 3,
      [&] { fs::remove(dir / "copy.pack"); });
  // Each run writes back to the same archive, so the second and third replace members that already
  // hold the new content.
  const auto patch = BestChild(replace, 3);
  // Here the ratio is ours over cp, the reverse of Report, so lower is better.
  std::printf("%-58s %8.3f s vs %8.3f s  %.2fx cp's time  (goal <= 2x)\n",
              "replace 10 small members (Load, UpdateFile, WriteFile) vs cp", patch.seconds,
              cp.seconds, patch.seconds / cp.seconds);
  std::printf("%-58s %8.3f s vs %8.3f s  %.2fx\n", "  the same vs cp followed by sync -f",
              patch.seconds, cp_sync.seconds, patch.seconds / cp_sync.seconds);
  // Linux gives ru_maxrss in KiB, hence the division by 1024.
  std::printf("%-58s %8.1f MiB  (goal < 128 MiB)\n", "  peak memory of the replacing process",
              static_cast<double>(patch.max_rss_kib) / 1024);
  if (!keep) fs::remove_all(dir);
  return 0;
}
