// Deltas between game-like versions of files: ours (deltacodec, the delta
// library as a process) beside `zstd --patch-from -19 --long=31`,
// `xdelta3 -9 -S djw` and `bsdiff`. Five sets:
//   (a) an executable-like file whose next version inserts and deletes
//       bytes in 200 places, so offsets shift;
//   (b) an archive of 500 compressed-looking members, 5 of them replaced;
//   (c) 50 changed small files (of a tree of 10,000: the 9,950 unchanged
//       ones cost no delta), summed over the files;
//   (d) a large file with one byte changed;
//   (e) a file replaced by unrelated bytes, where a delta does not pay.
// Each tool's delta is applied and checked against the new version once;
// then making (ours, zstd) and applying (ours, zstd, xdelta3) are timed as
// whole processes, the sides alternating, R runs each (default 5), with the
// median, min and max of wall and CPU time and the peak resident memory.
// Making is timed with all cores and with 2 threads.
//
//   bench_delta [--quick] [--runs R] [--make-runs M] [--peer-make-runs M]
//               [--dir FOLDER] [--sets abcde] [--two-thread-sets abcde]
//               [--threads N] [--keep]
//
// --quick divides every size (and our segment cap) by 16. A full run of all
// five sets at 5 runs each takes hours, almost all of it zstd -19 making
// the 1 and 2 GiB deltas (single-threaded at any -T in patch mode): time
// those sets in their own runs with fewer zstd makes (--peer-make-runs).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delta/delta.h"
#include "platform/compiler_warnings.h"
#include "support/bench_stats.h"
#include "support/game_data.h"
#include "support/launcher.h"
#include "wire/content_hash.h"

namespace {

namespace fs = std::filesystem;
using bench::Spread;
using bench::SpreadOf;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// The macro must be a string literal, since it is joined to the path by literal concatenation.
// main stops before writing any content if nothing exists at this path.
const std::string kDeltacodec = UPDATER_BINARY_DIR "/bin/deltacodec";
// bsdiff's suffix sort holds two 8-byte integers per byte of the old file
// besides both files (about 18 times the file: 18 GiB for 1 GiB) and takes
// minutes per hundred MiB: beyond this it is left out.
constexpr std::uint64_t kBsdiffLimit = 256 * kMiB;

// Filled in main's argument loop and passed on as const from there. A -1 in the run counts means
// "not given"; main raises whatever the user types to at least 0 or 1, so typed input cannot be
// mistaken for it.
struct Options {
  bool quick = false;
  int runs = 5;
  int make_runs = -1;       // timed makes per side; -1: as many as runs
  int peer_make_runs = -1;  // zstd's, where one make takes many minutes; -1: make_runs
  bool keep = false;        // leave the files (to try options by hand)
  std::string two_thread_sets = "abcde";  // where making is timed with 2 threads too
  std::string dir = "/tmp";
  std::string sets = "abcde";
  // hardware_concurrency() may return 0 when the count is unknown; the max turns that into one
  // thread.
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
};

// std::exit does not return to main, so the cleanup at main's end is skipped: after a failure the
// work folder and its tools.log are still there to be read.
[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "bench_delta: %s\n", message.c_str());
  std::exit(1);
}

// ---- processes ---------------------------------------------------------

struct Measure {
  // Both times are in seconds. Over the pairs of a set the times are added up, while the peak is
  // combined with max, because the processes run one after another and do not hold their memory
  // together.
  double wall = 0;
  double cpu = 0;
  std::uint64_t peak_kib = 0;
};

// Points at a local of main, which sets it before the first process is run. It owns nothing and
// must not be used once main has returned.
bench::Launcher* g_launcher = nullptr;

// Runs argv to its end (stdout and stderr appended to `log`), killing it
// after `timeout`.
Measure RunTimed(const std::vector<std::string>& argv, const std::string& log, int* status_out,
                 std::chrono::seconds timeout = std::chrono::hours(2)) {
  // All tools of a bench run share one log, so it has to be opened for appending; otherwise each
  // process would wipe the output of the one before it.
  const bench::ChildRun run = g_launcher->Run(
      argv, {.path = log, .append = true, .with_stderr = true, .null_stdin = true}, timeout);
  // Only a process that could not be started ends the bench here. Other exit codes go back through
  // status_out and the caller must check them, since deltacodec's exit 3 is an answer and not a
  // failure.
  if (run.status == -1) Die("cannot start " + argv[0]);
  *status_out = run.status;
  return {run.wall, run.cpu, run.peak_kib};
}

std::uint64_t FileSize(const std::string& path) { return fs::file_size(path); }

// An unreadable file ends the program, so callers can compare two results directly without
// handling an error value.
wire::ContentHash HashOf(const std::string& path) {
  auto hash = wire::HashFile(path, nullptr);
  if (!hash.ok()) Die(hash.message());
  return *hash;
}

// Bytes of `pigz -6` of a file: what a patch ZIP ships for it today.
std::uint64_t DeflatedSize(const std::string& path, int threads) {
  // The compressed copy lies beside the input and is removed once measured, so the folder must
  // have room for it for a moment.
  const std::string out = path + ".gz";
  int status = 0;
  // RunTimed sends a child's stdout to its log, so getting the bytes into a file of our own takes
  // a shell with a redirection. The status checked below is then the shell's, which is that of
  // pigz.
  RunTimed(
      {"sh", "-c", "pigz -6 -p " + std::to_string(threads) + " -c '" + path + "' > '" + out + "'"},
      "/dev/null", &status);
  if (status != 0) Die("pigz failed on " + path);
  const std::uint64_t size = FileSize(out);
  fs::remove(out);
  return size;
}

// ---- content -----------------------------------------------------------

class Rng {
 public:
  // The same seed gives the same sequence, and the sets use fixed seeds. Adding, dropping or
  // reordering a draw changes everything generated after it, and figures from before and after
  // such a change no longer describe the same files.
  explicit Rng(std::uint64_t seed) : m_state(seed) {}
  std::uint64_t operator()() {  // splitmix64
    std::uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be 0, as it is the divisor.
  std::uint64_t Below(std::uint64_t n) { return (*this)() % n; }

 private:
  std::uint64_t m_state;
};

// Grows the string first and then fills it in 8-byte words. The last copy takes only what is left:
// a size of 13 uses two draws, 8 bytes of the first and 5 of the second. Size 0 draws nothing.
void AppendRandom(std::string& out, std::size_t size, Rng& rng) {
  const std::size_t start = out.size();
  out.resize(start + size);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = rng();
    std::memcpy(out.data() + start + i, &word, std::min<std::size_t>(8, size - i));
  }
}

// Machine-code-like bytes: instructions from a small vocabulary of opcode
// patterns with small immediates, aligned functions, string tables; about
// 3:1 under zstd, as executables are.
class CodeLike {
 public:
  // Builds the vocabulary once: 200 patterns of 2 to 7 random bytes. Append picks from them again
  // and again, and this repetition is what a compressor can find.
  explicit CodeLike(std::uint64_t seed) : m_rng(seed) {
    for (auto& op : m_ops) {
      op.resize(2 + m_rng.Below(6));
      for (auto& b : op) b = static_cast<char>(m_rng());
    }
  }
  // Adds exactly `size` bytes. The generator's state carries over between calls, so consecutive
  // calls continue the stream instead of repeating it, which MakeOneByte relies on when it builds
  // its file in chunks.
  void Append(std::string& out, std::size_t size) {
    const std::size_t end = out.size() + size;
    while (out.size() < end) {
      // Of 100 draws about 2 give a string table of 64 to 575 bytes, 4 give padding, and the other
      // 94 give one instruction.
      const std::uint64_t kind = m_rng.Below(100);
      if (kind < 2) {
        std::mt19937_64 words(m_rng());
        out += bench::GameLikeContent(words, 64 + m_rng.Below(512));
      } else if (kind < 6) {
        // Alignment counts from the start of `out`. At length 35 the remainder is 3, so 13 bytes
        // bring it to 48; at length 48, already aligned, a full 16 are added, so this branch makes
        // progress in either case.
        out.append(16 - out.size() % 16, '\xcc');  // padding between functions
      } else {
        out += m_ops[m_rng.Below(m_ops.size())];
        // Three of four immediates are below 256, the fourth is a full random word. The width is
        // then 1, 2 or 4 bytes, so on a little-endian machine a small value such as 0x2a at width
        // 4 becomes 2a 00 00 00, giving the zero bytes typical of code.
        const std::uint64_t immediate = m_rng.Below(4) == 0 ? m_rng() : m_rng.Below(256);
        const std::size_t width = std::size_t{1} << m_rng.Below(3);
        out.append(reinterpret_cast<const char*>(&immediate), width);
      }
    }
    // The last piece may run past the end, so it is cut off here. Callers depend on the exact
    // length.
    out.resize(end);
  }

 private:
  Rng m_rng;
  std::array<std::string, 200> m_ops;
};

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) Die("cannot write " + path);
}

struct Pair {
  // Paths, not contents: `base` is the old version and `result` the new one that a delta must give
  // back.
  std::string base, result;
};

// One test case. The make functions only write the files and fill in `pairs`; main sets the id and
// the text and adds up the two sizes from the finished files.
struct Set {
  char id;
  std::string what;
  std::vector<Pair> pairs;
  std::uint64_t whole_bytes = 0;     // the new versions' sizes
  std::uint64_t deflated_bytes = 0;  // pigz -6 of the new versions
};

// (a): v2 inserts or deletes up to 4 KiB at each of 200 places.
void MakeShifted(const std::string& dir, std::uint64_t size, Set& set) {
  CodeLike code(11);
  std::string v1;
  v1.reserve(size);
  code.Append(v1, size);
  Rng rng(12);
  std::vector<std::uint64_t> places;
  places.reserve(200);
  for (int i = 0; i < 200; ++i) places.push_back(rng.Below(size));
  // The loop below walks v1 once from front to back, so the places must come in ascending order.
  std::sort(places.begin(), places.end());
  std::string v2;
  // At full size the slack is 4 MiB, more than the 200 * 4096 = 819,200 bytes that insertions can
  // add at most, so v2 is not reallocated while it grows.
  v2.reserve(size + size / 64);
  std::uint64_t at = 0;
  for (std::uint64_t place : places) {
    // A deletion may have run past the next place. With 300 bytes deleted at 1000, `at` is 1300
    // and a place at 1200 is passed over; without this the subtraction below would wrap around.
    // The number of edits can therefore end up a little under 200.
    if (place < at) continue;
    v2.append(v1, at, place - at);
    at = place;
    const std::uint64_t length = 1 + rng.Below(4096);
    if (rng.Below(2) == 0) {
      // `at` stays where it is, so v1 continues after the inserted bytes. They come from the same
      // generator as v1 and share its vocabulary, as new code in a real program would resemble the
      // old.
      code.Append(v2, length);  // insertion
    } else {
      // Clamped to the end of v1: a deletion near the end takes only what is there, and the append
      // after the loop would throw if `at` lay beyond v1's size.
      at = std::min<std::uint64_t>(v1.size(), at + length);  // deletion
    }
  }
  // Copies the rest of v1 after the last edit; this is empty if a deletion reached the end.
  v2.append(v1, at, std::string::npos);
  set.pairs.push_back({dir + "/a.v1", dir + "/a.v2"});
  WriteFile(set.pairs[0].base, v1);
  WriteFile(set.pairs[0].result, v2);
}

// (b): 500 members of compressed-looking bytes behind small headers; in v2
// 5 members have new contents of a slightly different length.
void MakeArchive(const std::string& dir, std::uint64_t size, Set& set) {
  const int members = 500;
  Rng rng(21);
  std::vector<int> changed;
  // Draws again on a duplicate, so exactly five different members are replaced.
  while (changed.size() < 5) {
    const int m = static_cast<int>(rng.Below(members));
    if (std::find(changed.begin(), changed.end(), m) == changed.end()) changed.push_back(m);
  }
  set.pairs.push_back({dir + "/b.v1", dir + "/b.v2"});
  // Both files are written member by member, so memory holds about one member and not two archives
  // of 1 GiB.
  std::ofstream v1(set.pairs[0].base, std::ios::binary), v2(set.pairs[0].result, std::ios::binary);
  std::string body, header;
  for (int m = 0; m < members; ++m) {
    // Between 75 and 125 percent of the mean. For 1 GiB the mean is 2,147,483 bytes, so members
    // have 1,610,612 to 2,684,353 bytes and the archive is only roughly the size asked for.
    const std::uint64_t length = size / members * (75 + rng.Below(51)) / 100;
    body.clear();
    AppendRandom(body, length, rng);
    // Zero-filled, because all 64 bytes go into the header and not just the text up to its
    // terminator.
    char name[64] = {};
    std::snprintf(name, sizeof name, "data/member%04d.bin", m);
    header.assign(name, sizeof name);
    header.append(reinterpret_cast<const char*>(&length), sizeof length);
    // v1 must be written before the changes below, which reuse `header` and `body` for the new
    // version. A member that is not replaced then goes into v2 with the same bytes.
    v1 << header << body;
    if (std::find(changed.begin(), changed.end(), m) != changed.end()) {
      // 90 to 110 percent of the old length, so the members behind a replaced one usually move to
      // other offsets in v2.
      const std::uint64_t new_length = length * (90 + rng.Below(21)) / 100;
      body.clear();
      AppendRandom(body, new_length, rng);
      // Overwrites just the 8 length bytes behind the 64-byte name; the header keeps its 72 bytes
      // and its name.
      header.replace(sizeof name, sizeof new_length, reinterpret_cast<const char*>(&new_length),
                     sizeof new_length);
    }
    v2 << header << body;
  }
  if (!v1 || !v2) Die("cannot write the archive pair");
}

// (c): 50 changed files of 1 to 64 KiB, each with 1 to 3 small edits.
void MakeSmallFiles(const std::string& dir, Set& set) {
  Rng rng(31);
  std::mt19937_64 words(32);
  for (int i = 0; i < 50; ++i) {
    // Asks for 1,024 to 65,535 bytes.
    std::string v1 = bench::GameLikeContent(words, 1024 + rng.Below(63 * 1024), true);
    std::string v2 = v1;
    for (std::uint64_t edits = 1 + rng.Below(3); edits > 0; --edits) {
      // Drawn from v2's current size, since an earlier edit may have changed it. Later edits can
      // therefore fall inside earlier ones.
      const std::size_t at = rng.Below(v2.size());
      std::string fresh = bench::GameLikeContent(words, 10 + rng.Below(190), true);
      if (rng.Below(2) == 0) {
        v2.insert(at, fresh);
      } else {
        // Near the end fewer old bytes are removed than new ones put in: with 2,000 bytes, a place
        // at 1,950 and 100 fresh bytes, 50 go and 100 come, so v2 grows to 2,050.
        v2.replace(at, std::min(fresh.size(), v2.size() - at), fresh);
      }
    }
    UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
    Pair pair{dir + "/c" + std::to_string(i) + ".v1", dir + "/c" + std::to_string(i) + ".v2"};
    UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE
    WriteFile(pair.base, v1);
    WriteFile(pair.result, v2);
    set.pairs.push_back(std::move(pair));
  }
}

// (d): v2 differs from v1 in one byte, in the middle.
void MakeOneByte(const std::string& dir, std::uint64_t size, Set& set) {
  set.pairs.push_back({dir + "/d.v1", dir + "/d.v2"});
  std::ofstream v1(set.pairs[0].base, std::ios::binary), v2(set.pairs[0].result, std::ios::binary);
  CodeLike code(41);
  // An offset that is not at a chunk boundary. At 2 GiB it is 1 GiB + 12,345, so it falls in the
  // 17th chunk of 64 MiB, at 12,345 bytes into it.
  const std::uint64_t flip = size / 2 + 12345;
  std::string chunk;
  // The file is made in chunks of at most 64 MiB, so it is never held in memory whole. `at`
  // advances by the chunk just written, which has exactly the length asked of Append.
  for (std::uint64_t at = 0; at < size; at += chunk.size()) {
    chunk.clear();
    code.Append(chunk, static_cast<std::size_t>(std::min<std::uint64_t>(64 * kMiB, size - at)));
    v1 << chunk;
    // Done between the two writes, so that only v2 gets the change. XOR with a constant other than
    // zero gives a different byte whatever the old value was.
    if (flip >= at && flip < at + chunk.size()) chunk[flip - at] ^= 0x5a;
    v2 << chunk;
  }
  if (!v1 || !v2) Die("cannot write the one-byte pair");
}

// (e): v2 shares nothing with v1 (compressed-looking bytes both).
void MakeUnrelated(const std::string& dir, std::uint64_t size, Set& set) {
  set.pairs.push_back({dir + "/e.v1", dir + "/e.v2"});
  // One generator makes both files: the second continues the sequence where the first stopped.
  // Seeding it again would make the two files equal.
  Rng rng(51);
  std::string bytes;
  AppendRandom(bytes, size, rng);
  WriteFile(set.pairs[0].base, bytes);
  bytes.clear();
  AppendRandom(bytes, size, rng);
  WriteFile(set.pairs[0].result, bytes);
}

// ---- tools -------------------------------------------------------------

struct Tool {
  std::string name;
  // Both functions only build an argument list; RunTimed runs it. `out` and `delta` are paths the
  // caller chooses, which lets the same tool write a checked delta and a timed one side by side.
  std::function<std::vector<std::string>(const Pair&, const std::string& out, int threads)> make;
  std::function<std::vector<std::string>(const Pair&, const std::string& delta,
                                         const std::string& out)>
      apply;
};

std::vector<Tool> Tools(const Options& options) {
  // Held as strings and captured by value below, because the lambdas outlive this function's
  // locals. The divisor for --quick must match `scale` in main, which prints these figures.
  const std::string cap =
      std::to_string(options.quick ? delta::kDefaultSegmentCap / 16 : delta::kDefaultSegmentCap);
  const std::string margin =
      std::to_string(options.quick ? delta::kDefaultMargin / 16 : delta::kDefaultMargin);
  std::vector<Tool> tools;
  tools.push_back({"ours",
                   [cap, margin](const Pair& p, const std::string& out, int threads) {
                     return std::vector<std::string>{
                         kDeltacodec, "make",   "--threads", std::to_string(threads),
                         "--cap",     cap,      "--margin",  margin,
                         p.base,      p.result, out};
                   },
                   [cap](const Pair& p, const std::string& d, const std::string& out) {
                     // The limit for applying is the cap the delta was made with, so both sides
                     // work under the same bound on one step.
                     return std::vector<std::string>{kDeltacodec, "apply", "--max-step", cap,
                                                     p.base,      d,       out};
                   }});
  tools.push_back({"zstd",
                   [](const Pair& p, const std::string& out, int threads) {
                     return std::vector<std::string>{"zstd",
                                                     "-q",
                                                     "-f",
                                                     "-19",
                                                     "--long=31",
                                                     "-T" + std::to_string(threads),
                                                     "--patch-from=" + p.base,
                                                     p.result,
                                                     "-o",
                                                     out};
                   },
                   [](const Pair& p, const std::string& d, const std::string& out) {
                     // --long=31 is needed here too: by default zstd refuses to decompress frames
                     // whose window is above 128 MiB.
                     return std::vector<std::string>{"zstd", "-q",        "-f",
                                                     "-d",   "--long=31", "--patch-from=" + p.base,
                                                     d,      "-o",        out};
                   }});
  tools.push_back({"xdelta3",
                   [](const Pair& p, const std::string& out, int) {
                     // The thread count is left unnamed here and for bsdiff, as neither command
                     // line has a place for it. Their making is measured once and not timed in
                     // repeated runs.
                     return std::vector<std::string>{"xdelta3", "-f", "-e",   "-9",     "-S",
                                                     "djw",     "-s", p.base, p.result, out};
                   },
                   [](const Pair& p, const std::string& d, const std::string& out) {
                     return std::vector<std::string>{"xdelta3", "-f", "-d", "-s", p.base, d, out};
                   }});
  tools.push_back({"bsdiff",
                   [](const Pair& p, const std::string& out, int) {
                     return std::vector<std::string>{"bsdiff", p.base, p.result, out};
                   },
                   [](const Pair& p, const std::string& d, const std::string& out) {
                     // bspatch takes the output before the patch, unlike the other tools' apply
                     // commands.
                     return std::vector<std::string>{"bspatch", p.base, out, d};
                   }});
  return tools;
}

// One side's figures over the runs; a set of several pairs sums each run
// over its pairs (the peak is the largest).
struct Series {
  // One entry per run, not per process: callers add up a run's pairs first and call Add once.
  std::vector<double> wall, cpu;
  std::uint64_t peak_kib = 0;
  void Add(const Measure& m) {
    wall.push_back(m.wall);
    cpu.push_back(m.cpu);
    peak_kib = std::max(peak_kib, m.peak_kib);
  }
};

std::string Seconds(const std::vector<double>& values) {
  const Spread s = SpreadOf(values);
  // The median stands first because one disturbed run hardly moves it, while the range in brackets
  // shows how far the runs spread.
  char text[96];
  std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", s.median, s.min, s.max);
  return text;
}

double Median(const std::vector<double>& values) { return SpreadOf(values).median; }

std::string Mib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / kMiB);
  return text;
}

// What SizeAndCheck found out about one tool on one set. If `ran` is false, `skipped` holds the
// reason and the byte count must not be used, as it may cover only some of the pairs.
struct Outcome {
  std::string tool;
  bool ran = false;
  bool not_worth = false;  // ours only: shipped whole
  std::string skipped;     // why it was left out
  std::uint64_t delta_bytes = 0;
  double make_seconds = 0;  // of the checked run
  std::uint64_t make_peak_kib = 0;
};

struct SetReport {
  Set set;
  // Keyed by tool name. SizeAndCheck stores an entry for each tool, also for one left out or
  // failed, so later code may use at() with the tools' names.
  std::map<std::string, Outcome> outcomes;
  // A key appears only together with its first run, so a series that is found has at least one
  // value. Code that only reads must use find, count or at: operator[] would add an empty series.
  std::map<std::string, Series> make_all, make_two, apply;
};

// SizeAndCheck writes the delta here and TimeRuns applies it from here, so both must go through
// this function. An example is a.v2.zstd beside a.v2.
std::string DeltaPath(const Pair& pair, const std::string& tool) {
  return pair.result + "." + tool;
}

// Makes every tool's delta once, applies it once and checks the result.
void SizeAndCheck(const Options& options, const std::vector<Tool>& tools, SetReport& report,
                  const std::string& log) {
  for (const Tool& tool : tools) {
    Outcome outcome;
    outcome.tool = tool.name;
    std::uint64_t largest = 0;
    for (const Pair& p : report.set.pairs) largest = std::max(largest, FileSize(p.base));
    // Decided by the largest old file and only above the limit: set a at exactly 256 MiB still
    // runs, while the archive of about 1 GiB is left out. With --quick even set d, at 128 MiB, is
    // within it.
    if (tool.name == "bsdiff" && largest > kBsdiffLimit) {
      outcome.skipped = "skipped: files over " + Mib(kBsdiffLimit) +
                        " (its suffix sort needs ~18x the file in memory)";
      report.outcomes[tool.name] = outcome;
      continue;
    }
    bool ok = true;
    // The whole set as one run: times added over the pairs, peak as the maximum. It goes into the
    // all-threads series at the end.
    Measure first;
    for (const Pair& p : report.set.pairs) {
      const std::string d = DeltaPath(p, tool.name), out = p.result + ".out";
      int status = 0;
      const Measure m =
          RunTimed(tool.make(p, d, options.threads), log, &status, std::chrono::minutes(30));
      outcome.make_seconds += m.wall;
      outcome.make_peak_kib = std::max(outcome.make_peak_kib, m.peak_kib);
      first.wall += m.wall;
      first.cpu += m.cpu;
      first.peak_kib = std::max(first.peak_kib, m.peak_kib);
      // deltacodec's code for a delta that does not pay. It has deleted its output by then, so
      // there is nothing to measure or apply for this pair.
      if (tool.name == "ours" && status == 3) {
        // Not worth it: the file ships whole, deflated as today.
        outcome.not_worth = true;
        // Counts the smaller of the plain and the deflated file, since bytes that look random can
        // grow slightly under deflate.
        outcome.delta_bytes +=
            std::min(FileSize(p.result), DeflatedSize(p.result, options.threads));
        continue;
      }
      if (status != 0) {
        // A failed make only leaves this tool out of the set, and the bench goes on with the next
        // one. A delta that makes but does not give back the file ends the program instead, as its
        // size would mean nothing.
        outcome.skipped = "failed (exit " + std::to_string(status) + ", see " + log + ")";
        ok = false;
        break;
      }
      outcome.delta_bytes += FileSize(d);
      RunTimed(tool.apply(p, d, out), log, &status, std::chrono::minutes(30));
      // The exit code alone is not enough: the output must also hash the same as the new version.
      if (status != 0 || HashOf(out) != HashOf(p.result)) {
        Die(tool.name + " did not give back " + p.result + " (see " + log + ")");
      }
      fs::remove(out);
    }
    outcome.ran = ok;
    // This make is the first timed run of its side.
    if (ok && (tool.name == "ours" || tool.name == "zstd")) report.make_all[tool.name].Add(first);
    report.outcomes[tool.name] = outcome;
  }
}

void TimeRuns(const Options& options, const std::vector<Tool>& tools, SetReport& report,
              const std::string& log) {
  // Pointers into `tools`, which must not change while they are in use. Tools that did not run in
  // SizeAndCheck are in neither list.
  std::vector<const Tool*> makers, appliers;
  for (const Tool& tool : tools) {
    const Outcome& o = report.outcomes[tool.name];
    if (!o.ran) continue;
    if (tool.name == "ours" || tool.name == "zstd") makers.push_back(&tool);
    // After a "not worth it" for even one pair, a delta file is missing, so the side has no
    // complete set to apply.
    if (tool.name != "bsdiff" && !o.not_worth) appliers.push_back(&tool);
  }
  std::vector<wire::ContentHash> expected;
  // Hashed once up front, as the new versions do not change; each timed apply then needs only its
  // own output hashed, outside the measured time.
  for (const Pair& p : report.set.pairs) expected.push_back(HashOf(p.result));
  // Unset counts fall back in a chain, peer to make to runs. With --runs 5 --peer-make-runs 1 ours
  // is made 5 times and zstd once.
  const int make_runs = options.make_runs < 0 ? options.runs : options.make_runs;
  const int peer_make_runs = options.peer_make_runs < 0 ? make_runs : options.peer_make_runs;
  // Makes and applies share the loop, and each stops at its own count. With 5 runs and 2 makes,
  // the later rounds only apply.
  for (int run = 0; run < std::max(options.runs, make_runs); ++run) {
    // Alternate which side goes first, so neither always finds the cache warm.
    for (int threads : {options.threads, 2}) {
      if (threads == 2 && options.two_thread_sets.find(report.set.id) == std::string::npos)
        continue;
      // The all-threads side's first run was the checked make.
      for (std::size_t k = 0; k < makers.size(); ++k) {
        // Starting at `run` rotates the order: with two makers, run 0 goes ours, zstd and run 1
        // goes zstd, ours.
        const Tool& tool = *makers[(k + static_cast<std::size_t>(run)) % makers.size()];
        const int runs_of_tool = tool.name == "ours" ? make_runs : peer_make_runs;
        // With 5 runs and a thread count other than 2, the all-threads side is made in runs 0 to
        // 3, which with the checked make gives 5 figures; the 2-thread side has no earlier figure
        // and uses runs 0 to 4.
        if (run >= runs_of_tool || (threads == options.threads && run + 1 >= runs_of_tool)) {
          continue;
        }
        Measure sum;
        for (const Pair& p : report.set.pairs) {
          int status = 0;
          // A name of its own, so that the checked delta stays in place for the timed applies.
          const std::string d = DeltaPath(p, tool.name) + ".timed";
          const Measure m = RunTimed(tool.make(p, d, threads), log, &status);
          // Exit 3 still counts as a timed make: the work was done, only the result was not kept.
          if (status != 0 && !(tool.name == "ours" && status == 3)) {
            Die(tool.name + " make failed (see " + log + ")");
          }
          sum.wall += m.wall;
          sum.cpu += m.cpu;
          sum.peak_kib = std::max(sum.peak_kib, m.peak_kib);
          // After exit 3 the file does not exist; fs::remove then just returns false.
          fs::remove(d);
        }
        (threads == 2 ? report.make_two : report.make_all)[tool.name].Add(sum);
      }
      if (options.threads == 2) break;
    }
    // Rotated like the makers. With three sides, run 1 goes zstd, xdelta3, ours.
    for (std::size_t k = 0; k < appliers.size() && run < options.runs; ++k) {
      const Tool& tool = *appliers[(k + static_cast<std::size_t>(run)) % appliers.size()];
      Measure sum;
      for (std::size_t i = 0; i < report.set.pairs.size(); ++i) {
        const Pair& p = report.set.pairs[i];
        const std::string out = p.result + ".out";
        int status = 0;
        const Measure m = RunTimed(tool.apply(p, DeltaPath(p, tool.name), out), log, &status);
        if (status != 0 || HashOf(out) != expected[i]) {
          Die(tool.name + " apply gave a wrong result for " + p.result);
        }
        fs::remove(out);
        sum.wall += m.wall;
        sum.cpu += m.cpu;
        sum.peak_kib = std::max(sum.peak_kib, m.peak_kib);
      }
      report.apply[tool.name].Add(sum);
    }
  }
}

void PrintSet(const Options& options, const SetReport& r) {
  const Set& set = r.set;
  std::printf("\n(%c) %s\n", set.id, set.what.c_str());
  std::printf("    new version %s, deflated (pigz -6, what ships today) %s\n",
              Mib(set.whole_bytes).c_str(), Mib(set.deflated_bytes).c_str());
  std::printf("    delta bytes:\n");
  // 0 stands for "none yet". Only peers that ran are compared.
  std::uint64_t smallest_peer = 0;
  for (const auto& [name, o] : r.outcomes) {
    if (name != "ours" && o.ran && (smallest_peer == 0 || o.delta_bytes < smallest_peer)) {
      smallest_peer = o.delta_bytes;
    }
  }
  // A fixed list gives the order of the rows; the map itself would sort xdelta3 before zstd.
  for (const char* name : {"ours", "zstd", "xdelta3", "bsdiff"}) {
    const auto found = r.outcomes.find(name);
    if (found == r.outcomes.end()) continue;
    const Outcome& o = found->second;
    if (!o.ran) {
      std::printf("      %-8s %s\n", name, o.skipped.c_str());
      continue;
    }
    std::printf("      %-8s %12llu bytes (%s)%s, made in %.2f s once, peak %llu MiB\n", name,
                static_cast<unsigned long long>(o.delta_bytes), Mib(o.delta_bytes).c_str(),
                o.not_worth ? " NOT WORTH IT: shipped whole (deflated)" : "", o.make_seconds,
                static_cast<unsigned long long>(o.make_peak_kib / 1024));
  }
  const Outcome& ours = r.outcomes.at("ours");
  const Outcome& zstd = r.outcomes.at("zstd");
  // zstd having run also means that smallest_peer has been set, so the ratios below have a
  // divisor.
  if (ours.ran && zstd.ran) {
    std::printf(
        "    ours / zstd %.3f (goal <= 1.10); ours / deflated whole %.4f; ours / smallest"
        " peer %.3f\n",
        static_cast<double>(ours.delta_bytes) / static_cast<double>(zstd.delta_bytes),
        static_cast<double>(ours.delta_bytes) / static_cast<double>(set.deflated_bytes),
        static_cast<double>(ours.delta_bytes) / static_cast<double>(smallest_peer));
  }
  auto print_series = [&](const char* title, const std::map<std::string, Series>& series) {
    if (series.empty()) return;
    std::printf("    %s, seconds median (min-max) of the runs:\n", title);
    for (const auto& [name, s] : series) {
      std::printf("      %-8s %zu runs, wall %-22s cpu %-22s peak %llu MiB\n", name.c_str(),
                  s.wall.size(), Seconds(s.wall).c_str(), Seconds(s.cpu).c_str(),
                  static_cast<unsigned long long>(s.peak_kib / 1024));
    }
  };
  const std::string all = "make, " + std::to_string(options.threads) + " threads";
  print_series(all.c_str(), r.make_all);
  print_series("make, 2 threads", r.make_two);
  print_series("apply", r.apply);
  // The ratio needs both sides, so it is left out where one was skipped or no 2-thread makes were
  // asked for.
  for (const auto* series : {&r.make_all, &r.make_two}) {
    if (series->count("ours") != 0 && series->count("zstd") != 0) {
      std::printf("    make time ours / zstd (%s): %.2f (goal <= 2)\n",
                  series == &r.make_all ? "all threads" : "2 threads",
                  Median(series->at("ours").wall) / Median(series->at("zstd").wall));
    }
  }
}

double LoadAverage() {
  double load[3] = {};
  // The first of the three values is the average over one minute. A failure is shown as -1, which
  // no real load can be.
  return ::getloadavg(load, 3) > 0 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Launcher launcher;
  g_launcher = &launcher;
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    // An option that lacks its value matches no branch and ends in the usage text with exit code
    // 2.
    const bool has_value = i + 1 < argc;
    if (key == "--quick") {
      options.quick = true;
    } else if (key == "--runs" && has_value) {
      options.runs = std::max(0, std::atoi(argv[++i]));
    } else if (key == "--make-runs" && has_value) {
      options.make_runs = std::max(0, std::atoi(argv[++i]));
    } else if (key == "--peer-make-runs" && has_value) {
      // At least 1, because the checked make in SizeAndCheck takes place in any case.
      options.peer_make_runs = std::max(1, std::atoi(argv[++i]));
    } else if (key == "--two-thread-sets" && has_value) {
      options.two_thread_sets = argv[++i];
    } else if (key == "--keep") {
      options.keep = true;
    } else if (key == "--dir" && has_value) {
      options.dir = argv[++i];
    } else if (key == "--sets" && has_value) {
      options.sets = argv[++i];
    } else if (key == "--threads" && has_value) {
      options.threads = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: bench_delta [--quick] [--runs R] [--make-runs M] [--peer-make-runs M] "
                   "[--dir FOLDER] "
                   "[--sets abcde] [--two-thread-sets abcde] [--threads N] [--keep]\n");
      return 2;
    }
  }
  // Checked before any content is generated, so a missing tool shows at once and not after a long
  // set. bspatch is a program of its own and is looked up separately.
  for (const char* tool : {"zstd", "xdelta3", "bsdiff", "bspatch", "pigz"}) {
    const std::string check = std::string("command -v ") + tool + " >/dev/null";
    if (std::system(check.c_str()) != 0) {
      Die(std::string(tool) + " is not installed (scripts/setup installs it)");
    }
  }
  if (!fs::exists(kDeltacodec)) Die(kDeltacodec + " is not built");
  // Set c takes no size, so its files are the same with --quick.
  const std::uint64_t scale = options.quick ? 16 : 1;
  // The process id keeps bench runs that go on at the same time out of each other's folders.
  const std::string work = options.dir + "/bench_delta_" + std::to_string(::getpid());
  fs::create_directories(work);
  const std::string log = work + "/tools.log";
  std::printf("bench_delta%s: %d threads, %d runs, in %s; load average at start %.2f\n",
              options.quick ? " --quick" : "", options.threads, options.runs, work.c_str(),
              LoadAverage());
  std::printf("ours: deltacodec make --threads N --cap %llu --margin %llu (level %d)\n",
              static_cast<unsigned long long>(delta::kDefaultSegmentCap / scale),
              static_cast<unsigned long long>(delta::kDefaultMargin / scale), delta::kDefaultLevel);
  // stdout is buffered when it goes to a file or a pipe; flushing here and after each set shows
  // the progress of a run that can take hours.
  std::fflush(stdout);
  const std::vector<Tool> tools = Tools(options);
  std::vector<SetReport> reports;
  // Sets run in the order of the letters given, and the summary lists them in that order.
  for (char id : options.sets) {
    SetReport report;
    Set& set = report.set;
    set.id = id;
    const std::string dir = work + "/" + id;
    fs::create_directories(dir);
    char what[160];
    switch (id) {
      case 'a':
        MakeShifted(dir, 256 * kMiB / scale, set);
        std::snprintf(what, sizeof what, "executable-like, %llu MiB, 200 insertions/deletions",
                      static_cast<unsigned long long>(256 / scale));
        break;
      case 'b':
        MakeArchive(dir, 1024 * kMiB / scale, set);
        std::snprintf(what, sizeof what,
                      "archive of 500 compressed-looking members, %llu MiB, 5 replaced",
                      static_cast<unsigned long long>(1024 / scale));
        break;
      case 'c':
        MakeSmallFiles(dir, set);
        std::snprintf(what, sizeof what, "50 changed small files of 10,000 (1-64 KiB), summed");
        break;
      case 'd':
        MakeOneByte(dir, 2048 * kMiB / scale, set);
        std::snprintf(what, sizeof what, "executable-like, %llu MiB, 1 byte changed",
                      static_cast<unsigned long long>(2048 / scale));
        break;
      case 'e':
        MakeUnrelated(dir, 128 * kMiB / scale, set);
        std::snprintf(what, sizeof what, "%llu MiB replaced by unrelated bytes",
                      static_cast<unsigned long long>(128 / scale));
        break;
      default:
        Die(std::string("no set ") + id + " (sets are a to e)");
    }
    set.what = what;
    // Must come after the files are written and before PrintSet, which divides by the deflated
    // total.
    for (const Pair& p : set.pairs) {
      set.whole_bytes += FileSize(p.result);
      set.deflated_bytes += DeflatedSize(p.result, options.threads);
    }
    // The order matters: SizeAndCheck leaves the deltas and outcomes that TimeRuns works from, and
    // PrintSet reads the figures of both. The folder may go only after that.
    SizeAndCheck(options, tools, report, log);
    TimeRuns(options, tools, report, log);
    PrintSet(options, report);
    std::printf("    load average now %.2f\n", LoadAverage());
    std::fflush(stdout);
    // Disk space is scarce: each set goes before the next is written.
    if (!options.keep) fs::remove_all(dir);
    // The summary needs only the figures, so it does not matter that the files are gone. `set`
    // refers into `report` and must not be used after this move.
    reports.push_back(std::move(report));
  }

  std::printf("\nsummary (delta bytes; apply and make: median wall seconds, peak MiB)\n");
  std::printf("%-4s %12s %12s %12s %12s | %-16s %-16s %-16s | %-9s %-9s\n", "set", "ours", "zstd",
              "xdelta3", "bsdiff", "apply ours", "apply zstd", "apply xdelta3", "make ours",
              "make zstd");
  for (const SetReport& r : reports) {
    // The three helpers return "-" where a tool has no figure, so a skipped tool leaves its column
    // in place. The star refers to the note below the table.
    auto bytes = [&](const char* name) -> std::string {
      const Outcome& o = r.outcomes.at(name);
      if (!o.ran) return "-";
      return std::to_string(o.delta_bytes) + (o.not_worth ? "*" : "");
    };
    auto apply = [&](const char* name) -> std::string {
      const auto found = r.apply.find(name);
      if (found == r.apply.end()) return "-";
      char text[48];
      std::snprintf(text, sizeof text, "%.2f s %llu", Median(found->second.wall),
                    static_cast<unsigned long long>(found->second.peak_kib / 1024));
      return text;
    };
    auto make = [&](const char* name) -> std::string {
      const auto found = r.make_all.find(name);
      if (found == r.make_all.end()) return "-";
      char text[32];
      std::snprintf(text, sizeof text, "%.2f s", Median(found->second.wall));
      return text;
    };
    std::printf("(%c)  %12s %12s %12s %12s | %-16s %-16s %-16s | %-9s %-9s\n", r.set.id,
                bytes("ours").c_str(), bytes("zstd").c_str(), bytes("xdelta3").c_str(),
                bytes("bsdiff").c_str(), apply("ours").c_str(), apply("zstd").c_str(),
                apply("xdelta3").c_str(), make("ours").c_str(), make("zstd").c_str());
  }
  std::printf("* not worth it: the file ships whole (its deflated size)\n");
  std::printf("load average at the end %.2f\n", LoadAverage());
  if (!options.keep) fs::remove_all(work);
  return 0;
}
