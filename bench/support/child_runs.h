// Whole processes timed as a user runs them, ours beside a peer's: each
// side started in turn (A B A B ...) after one untimed warm-up of each,
// its output checked after every run, and the median with min and max of
// wall time, CPU time (user + system) and peak memory printed for both.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/bench_stats.h"

extern char** environ;

namespace bench {

struct ChildResult {
  double seconds;
  double cpu_seconds;  // user + system
  long max_rss_kib;
  int status;
};

// Linux carries a process's peak resident size across exec, and a spawned
// child starts as a copy of its parent; so children are started by a small
// launcher forked before the benchmark grew, and their ru_maxrss is their
// own. Make one first thing in main.
class Launcher {
 public:
  Launcher() {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) std::exit(1);
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(to[1]);
      ::close(from[0]);
      Serve(to[0], from[1]);
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    m_to = to[1];
    m_from = from[0];
  }
  ~Launcher() {
    ::close(m_to);
    ::close(m_from);
    ::waitpid(m_pid, nullptr, 0);
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Runs the program to its end, stdout to `stdout_path` (or /dev/null);
  // a benchmark cannot go on when one fails.
  ChildResult Run(const std::vector<std::string>& args, const std::string& stdout_path = "") {
    std::string request = stdout_path + '\0';
    for (const auto& a : args) request += a + '\0';
    const auto size = static_cast<std::uint32_t>(request.size());
    WriteAll(m_to, &size, sizeof size);
    WriteAll(m_to, request.data(), request.size());
    ChildResult result{};
    if (!ReadAll(m_from, &result, sizeof result)) std::exit(1);
    if (!WIFEXITED(result.status) || WEXITSTATUS(result.status) != 0) {
      std::string line;
      for (const auto& a : args) line += a + " ";
      std::fprintf(stderr, "failed: %s\n", line.c_str());
      std::exit(1);
    }
    return result;
  }

 private:
  static void WriteAll(int fd, const void* p, std::size_t n) {
    if (::write(fd, p, n) != static_cast<ssize_t>(n)) std::exit(1);
  }
  static bool ReadAll(int fd, void* p, std::size_t n) {
    auto* bytes = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t got = ::read(fd, bytes, n);
      if (got <= 0) return false;
      bytes += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static void Serve(int in, int out) {
    for (;;) {
      std::uint32_t size = 0;
      if (!ReadAll(in, &size, sizeof size)) return;
      std::string request(size, '\0');
      if (!ReadAll(in, request.data(), size)) return;
      std::vector<char*> argv;
      std::size_t at = request.find('\0') + 1;
      const std::string stdout_path = request.substr(0, at - 1);
      while (at < request.size()) {
        argv.push_back(request.data() + at);
        at = request.find('\0', at) + 1;
      }
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1,
                                       stdout_path.empty() ? "/dev/null" : stdout_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ChildResult result{0, 0, 0, -1};
      const auto start = Clock::now();
      pid_t pid = 0;
      if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        struct rusage usage {};
        ::wait4(pid, &result.status, 0, &usage);
        result.max_rss_kib = usage.ru_maxrss;
        auto seconds = [](const timeval& t) {
          return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        result.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
      }
      result.seconds = SecondsSince(start);
      posix_spawn_file_actions_destroy(&actions);
      WriteAll(out, &result, sizeof result);
    }
  }

  pid_t m_pid = -1;
  int m_to = -1;
  int m_from = -1;
};

struct Side {
  std::string name;
  std::vector<std::string> args;
  std::string stdout_path;       // empty: /dev/null
  std::function<void()> before;  // untimed, before each run
  std::function<bool()> check;   // untimed, after each run: whether the output is right
};

// The arguments run on the given CPUs (taskset); empty: on all.
inline std::vector<std::string> On(const std::string& cpus, std::vector<std::string> args) {
  if (cpus.empty()) return args;
  args.insert(args.begin(), {"taskset", "-c", cpus});
  return args;
}

inline std::string LoadAverage() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

struct PairResult {
  Spread wall[2], cpu[2], peak_mib[2];
};

// Runs `ours` and `peer` in turn, `runs` times each after one warm-up of
// each, checks every run's output, and prints both sides' figures and the
// ratios of the medians, ours over the peer's (below 1: ours is faster).
inline PairResult RunPair(Launcher& launcher, const std::string& what, const Side& ours,
                          const Side& peer, int runs, const std::string& goal) {
  std::vector<double> wall[2], cpu[2], peak[2];
  for (int i = -1; i < runs; ++i) {
    int k = 0;
    for (const Side* side : {&ours, &peer}) {
      if (side->before) side->before();
      const ChildResult r = launcher.Run(side->args, side->stdout_path);
      if (side->check && !side->check()) {
        std::fprintf(stderr, "%s: %s gave a wrong result\n", what.c_str(), side->name.c_str());
        std::exit(1);
      }
      if (i >= 0) {
        wall[k].push_back(r.seconds);
        cpu[k].push_back(r.cpu_seconds);
        peak[k].push_back(static_cast<double>(r.max_rss_kib) / 1024);
      }
      ++k;
    }
  }
  PairResult result;
  for (int k = 0; k < 2; ++k) {
    result.wall[k] = SpreadOf(wall[k]);
    result.cpu[k] = SpreadOf(cpu[k]);
    result.peak_mib[k] = SpreadOf(peak[k]);
  }
  auto show = [](const Spread& s, const char* unit) {
    char text[80];
    std::snprintf(text, sizeof text, "%.3f (%.3f-%.3f) %s", s.median, s.min, s.max, unit);
    return std::string(text);
  };
  std::printf("%s (load average %s)\n", what.c_str(), LoadAverage().c_str());
  int k = 0;
  for (const Side* side : {&ours, &peer}) {
    std::printf("  %-44s wall %s, cpu %s, peak %s\n", side->name.c_str(),
                show(result.wall[k], "s").c_str(), show(result.cpu[k], "s").c_str(),
                show(result.peak_mib[k], "MiB").c_str());
    ++k;
  }
  std::printf("  ours / peer, medians of %d: wall %.2f, cpu %.2f, peak %.2f   (goal: %s)\n", runs,
              result.wall[0].median / result.wall[1].median,
              result.cpu[0].median / result.cpu[1].median,
              result.peak_mib[0].median / result.peak_mib[1].median, goal.c_str());
  std::fflush(stdout);
  return result;
}

}  // namespace bench
