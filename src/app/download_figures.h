// The figures beside the download bar's label: bytes done of the file's
// total, the rate and the time left, in Dutch ("1,2 van 5,0 MB · 640 kB/s
// · nog 6 s"). DownloadRate measures the rate over the last few seconds of
// the whole run, so a new file starts with the rate of the one before.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace app {

// "0 B", "999 B", "1,5 kB", "12,3 MB", "123 MB", "1,2 GB" (decimal units).
std::string ByteAmount(std::uint64_t bytes);

// "done van total UNIT" in the total's unit, then " · RATE/s" and
// " · nog TIME" when the rate is known ("nog 6 s", "nog 2:05", "nog 1:02:03").
std::string DownloadFigures(std::uint64_t done, std::uint64_t total,
                            std::optional<double> bytes_per_second);

class DownloadRate {
 public:
  using Clock = std::chrono::steady_clock;

  // The run's progress: `now` bytes of a file of `size` bytes at `at`. A
  // count below the last one (or another size) starts the next file.
  void Add(std::uint32_t now, std::uint32_t size, Clock::time_point at);
  // Bytes per second over the window, once it spans a second.
  std::optional<double> BytesPerSecond() const;

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t bytes;  // the run's bytes so far
  };
  std::deque<Sample> m_samples;
  std::uint64_t m_run_bytes = 0;
  std::uint32_t m_last_now = 0;
  std::uint32_t m_last_size = 0;
};

}  // namespace app
