// Whole processes timed as a user runs them, ours beside a peer's: each
// side started in turn (A B A B ...) after one untimed warm-up of each,
// its output checked after every run, and the median with min and max of
// wall time, CPU time (user + system) and peak memory printed for both.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/bench_stats.h"
#include "support/launcher.h"

namespace bench {

// Runs the program to its end, stdout to `stdout_path` (or /dev/null); a
// benchmark cannot go on when one fails.
inline ChildRun RunOrExit(Launcher& launcher, const std::vector<std::string>& args,
                          const std::string& stdout_path = "") {
  const ChildRun run = launcher.Run(args, {.path = stdout_path});
  if (run.status != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    std::fprintf(stderr, "failed: %s\n", line.c_str());
    std::exit(1);
  }
  return run;
}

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
      const ChildRun r = RunOrExit(launcher, side->args, side->stdout_path);
      if (side->check && !side->check()) {
        std::fprintf(stderr, "%s: %s gave a wrong result\n", what.c_str(), side->name.c_str());
        std::exit(1);
      }
      if (i >= 0) {
        wall[k].push_back(r.wall);
        cpu[k].push_back(r.cpu);
        peak[k].push_back(static_cast<double>(r.peak_kib) / 1024);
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
