// What the server benchmarks need around the programs they measure:
// starting them, their CPU time and peak memory from /proc, free ports,
// signed content. Medians come from support/bench_stats.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/ports.h"
#include "wire/signature.h"

namespace bench {

// Free ports and the wait for a listener are the tests' own.
using support::UnusedPort;
using support::WaitListening;

// Starts argv[0] with stdout and stderr appended to `output` (or
// /dev/null); -1 when it cannot start.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output = "");
// Signals and reaps a child.
void StopChild(pid_t pid, int signal);

// CPU seconds of pid (every live thread, to the nanosecond) and, when
// asked, of its live children.
double ProcessCpuSeconds(pid_t pid, bool with_children = false);
// The live children of pid (an nginx master's workers).
std::vector<pid_t> ChildPids(pid_t pid);
// Peak resident memory since the last ResetPeak, in KiB.
std::uint64_t PeakRssKiB(pid_t pid);
void ResetPeak(pid_t pid);

// Writes `size` bytes of a pattern seeded by `seed`, signed as name/version;
// returns the file as served.
std::string WriteSignedFile(const std::string& path, std::size_t size, unsigned seed,
                            const wire::SecretKey& key, const std::string& name,
                            std::uint32_t version);

}  // namespace bench
