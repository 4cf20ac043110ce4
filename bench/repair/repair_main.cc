// updater --repair of a large installation (--size, 2 GiB) in which one
// 10 MiB disk file and one archive member are damaged, against the real
// update-server on loopback: by ranges (only the broken entries come) and
// the whole-package repair (`serve --no-ranges`), --runs each. Prints the
// bytes the server sent against the broken entries' size, and the times
// (median, min, max), with the load average.
//
// The installation's disk files are hard links of the publisher's tree,
// so the data take their room once; a repair writes a new file, never
// through the link.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/bench_stats.h"
#include "support/game_data.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kFileBytes = 10 * kMiB;
constexpr std::uint64_t kMemberBytes = 2 * kMiB;
constexpr int kMembers = 16;

// Thrown, so that the sandbox (gigabytes) is removed on the way out.
struct Failed {
  std::string what;
};
[[noreturn]] void Fail(const std::string& what) { throw Failed{what}; }

void WriteContent(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary);
  const std::string block = bench::GameLikeContent(rng, static_cast<std::size_t>(size), true);
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::uint64_t BytesSent(e2e::Server& server) {
  server.Stop();
  const std::string log = server.AccessLog();
  std::uint64_t sent = 0;
  const std::regex bytes(" bytes=([0-9]+) ");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), bytes); it != std::sregex_iterator();
       ++it) {
    sent += std::stoull((*it)[1]);
  }
  return sent;
}

// The entries' bytes in the package, local headers included.
std::uint64_t StoredSize(const std::string& zip, const std::vector<std::string>& names) {
  int error = 0;
  zip_t* archive = zip_open(zip.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) Fail(zip + ": not readable");
  std::uint64_t total = 0;
  for (const std::string& name : names) {
    zip_stat_t stat;
    if (zip_stat(archive, name.c_str(), 0, &stat) != 0) Fail(zip + ": lacks " + name);
    total += stat.comp_size + 30 + name.size();
  }
  zip_discard(archive);
  return total;
}

}  // namespace

int Bench(int argc, char** argv);

int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const Failed& failed) {
    std::fprintf(stderr, "bench_repair: %s\n", failed.what.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_repair: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "bench_repair: failed\n");
  }
  return 1;
}

int Bench(int argc, char** argv) {
  CLI::App app("updater --repair of a large installation, by ranges and whole");
  std::uint64_t size_mib = 2048;
  int runs = 5;
  app.add_option("--size", size_mib, "the installation's size in MiB");
  app.add_option("--runs", runs, "runs of each repair")->check(CLI::Range(1, 100));
  CLI11_PARSE(app, argc, argv);

  e2e::Sandbox box;
  const fs::path tree = box.Path("v1");
  const std::uint64_t files = (size_mib * kMiB - kMembers * kMemberBytes) / kFileBytes;
  std::printf("bench_repair: %llu files of 10 MiB and %d archive members of 2 MiB\n",
              static_cast<unsigned long long>(files), kMembers);
  auto file_name = [](std::uint64_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "data/file%04llu.bin", static_cast<unsigned long long>(i));
    return std::string(name);
  };
  for (std::uint64_t i = 0; i < files; ++i) WriteContent(tree / file_name(i), kFileBytes, i);
  for (int i = 0; i < kMembers; ++i) {
    WriteContent(tree / ("resource/mesh/m" + std::to_string(i) + ".x"), kMemberBytes, 10000 + i);
  }
  const std::string install = box.install();
  for (std::uint64_t i = 0; i < files; ++i) {
    fs::create_directories(fs::path(install) / "data");
    fs::create_hard_link(tree / file_name(i), fs::path(install) / file_name(i));
  }
  fs::create_directories(install + "/resource");
  const std::string archive = install + "/resource/mesh.pack";
  if (box.RunTool("packtool", {"create", archive, (tree / "resource/mesh").string()}).exit_code !=
      0) {
    Fail("packtool failed");
  }
  const auto publish_start = Clock::now();
  // Far longer than the sandbox gives a tool: the package is large.
  auto published =
      support::Run({std::string(e2e::kBinDir) + "/mkpatch", "--new", tree.string(),
                    "--patch-version", "1", "--key", box.secret_key_file(), "--out",
                    box.Path("full-1.zip"), "--publish", box.Path("content"), "--create"},
                   std::chrono::minutes(30));
  if (published.exit_code != 0) Fail("mkpatch failed: " + published.err);
  const std::string package = box.Path("content/main/full-1.zip");
  std::printf("bench_repair: package %.1f MiB, made in %.1f s\n",
              static_cast<double>(fs::file_size(package)) / kMiB,
              bench::SecondsSince(publish_start));
  box.RegisterGame(1);

  const std::string broken_file = file_name(files / 2);
  const std::string broken_member = "resource/mesh/m3.x";
  const std::uint64_t broken = StoredSize(package, {broken_file, broken_member});
  auto damage = [&] {
    // A new file in place of the link, then garbage over a member's bytes.
    const fs::path target = fs::path(install) / broken_file;
    fs::remove(target);
    WriteContent(target, kFileBytes, 999);
    int fd = ::open(archive.c_str(), O_WRONLY);
    const std::string garbage(4096, '\x5a');
    // The members' data follow the archive's tables; the middle of the
    // file lies in one of them, and verify names whichever it is.
    const off_t at = static_cast<off_t>(fs::file_size(archive) / 2);
    if (fd < 0 || ::pwrite(fd, garbage.data(), garbage.size(), at) < 0) Fail("cannot damage");
    ::close(fd);
  };

  struct Figures {
    std::vector<double> seconds;
    std::uint64_t sent = 0;
  };
  auto measure = [&](const std::vector<std::string>& extra) {
    Figures figures;
    for (int run = 0; run < runs; ++run) {
      damage();
      e2e::Server server(box.Path("content"), box.Path("log" + std::to_string(run)), extra);
      if (server.port() == 0) Fail("the server did not start: " + server.Log());
      box.WriteSettings(server.port());
      const auto start = Clock::now();
      auto repaired = box.RunUpdater({"--repair"}, std::chrono::seconds(900));
      figures.seconds.push_back(bench::SecondsSince(start));
      if (repaired.exit_code != 0) Fail("repair failed: " + repaired.out + repaired.err);
      figures.sent = std::max(figures.sent, BytesSent(server));
    }
    return figures;
  };
  // The broken member's entry: the one verify names, found once.
  damage();
  auto listed = box.RunUpdater({"--verify"}, std::chrono::seconds(900));
  std::smatch member;
  const std::regex member_line("member unreadable: (resource/mesh/[^ ]+) ");
  std::string member_name = broken_member;
  if (std::regex_search(listed.out, member, member_line)) member_name = member[1];
  const std::uint64_t entries = StoredSize(package, {broken_file, member_name});
  (void)broken;

  std::printf("bench_repair: load average before: %s\n", LoadAverage().c_str());
  const Figures ranged = measure({});
  const Figures whole = measure({"--no-ranges"});
  const bench::Spread r = bench::SpreadOf(ranged.seconds);
  const bench::Spread w = bench::SpreadOf(whole.seconds);
  const double bound = 1.1 * static_cast<double>(entries) + static_cast<double>(kMiB);
  std::printf(
      "broken entries %.2f MiB; by ranges sent %.2f MiB (goal <= %.2f MiB: %s); whole sent "
      "%.1f MiB\n",
      static_cast<double>(entries) / kMiB, static_cast<double>(ranged.sent) / kMiB, bound / kMiB,
      static_cast<double>(ranged.sent) <= bound ? "met" : "MISSED",
      static_cast<double>(whole.sent) / kMiB);
  std::printf("repair by ranges: median %.2f s (min %.2f, max %.2f), %d runs\n", r.median, r.min,
              r.max, runs);
  std::printf("repair whole:     median %.2f s (min %.2f, max %.2f), %d runs\n", w.median, w.min,
              w.max, runs);
  std::printf("bench_repair: load average after: %s\n", LoadAverage().c_str());
  return 0;
}
