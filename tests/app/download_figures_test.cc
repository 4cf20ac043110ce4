#include "app/download_figures.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using std::chrono::milliseconds;

TEST(DownloadFiguresTest, BytesRateAndTimeLeftReadAsDutch) {
  const struct {
    std::uint64_t done, total;
    std::optional<double> rate;
    const char* text;
  } cases[] = {
      {0, 0, std::nullopt, "0 van 0 B"},
      {512, 999, std::nullopt, "512 van 999 B"},
      {1200000, 5000000, std::nullopt, "1,2 van 5,0 MB"},
      {1200000, 5000000, 640000.0, "1,2 van 5,0 MB · 640 kB/s · nog 6 s"},
      {0, 250000000, 2000000.0, "0 van 250 MB · 2,0 MB/s · nog 2:05"},
      {0, 2000000000, 500000.0, "0,0 van 2,0 GB · 500 kB/s · nog 1:06:40"},
      {999, 999, 100.0, "999 van 999 B · 100 B/s"},  // done: no time left
      {99960, 100000, 1.0, "100 van 100 kB · 1 B/s · nog 40 s"},
      {1049000, 99999999, 999.0, "1,0 van 100,0 MB · 999 B/s · nog 27:30:51"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadFigures(c.done, c.total, c.rate), c.text) << c.done << "/" << c.total;
  }
}

TEST(DownloadRateTest, MeasuresTheRunOverItsLastSeconds) {
  DownloadRate rate;
  const auto start = DownloadRate::Clock::time_point{} + std::chrono::hours(1);
  rate.Add(0, 10000, start);
  rate.Add(500, 10000, start + milliseconds(500));
  EXPECT_EQ(rate.BytesPerSecond(), std::nullopt);  // under a second
  rate.Add(1000, 10000, start + milliseconds(1000));
  EXPECT_DOUBLE_EQ(*rate.BytesPerSecond(), 1000.0);
  // The next file starts again at 0: its bytes count on top of the first's.
  rate.Add(10000, 10000, start + milliseconds(2000));
  rate.Add(2000, 8000, start + milliseconds(3000));
  EXPECT_DOUBLE_EQ(*rate.BytesPerSecond(), 12000.0 / 3);
  // Older samples leave the window: a stall shows as a falling rate.
  rate.Add(2000, 8000, start + milliseconds(9000));
  EXPECT_DOUBLE_EQ(*rate.BytesPerSecond(), 0.0);
}

}  // namespace
}  // namespace app
