#include "update/receive_pacer.h"

#include <gtest/gtest.h>

namespace update {
namespace {

using Clock = ReceivePacer::Clock;
using std::chrono::milliseconds;

TEST(ByteRateTest, DigitsWithABinaryMultiple) {
  struct Case {
    const char* text;
    std::uint64_t rate;
  } good[] = {{"0", 0},        {"1500", 1500},  {"100K", 102400},
              {"2M", 2097152}, {"2m", 2097152}, {"1G", 1073741824}};
  for (const Case& c : good) {
    auto rate = ParseByteRate(c.text);
    ASSERT_TRUE(rate.ok()) << c.text;
    EXPECT_EQ(*rate, c.rate) << c.text;
  }
  for (const char* bad : {"", "M", "2X", "-1", "1.5M", "2MB", " 2M", "9999999999999"}) {
    auto rate = ParseByteRate(bad);
    ASSERT_FALSE(rate.ok()) << bad;
    EXPECT_NE(rate.message().find("is not a rate in bytes per second"), std::string::npos);
  }
}

// A reader that reads whenever the pacer allows and otherwise sleeps for
// the wait it is given (plus the lateness of a busy loop), over simulated
// time: what it gets per second is the cap.
TEST(ReceivePacerTest, ThroughputStaysAtTheCapEvenWithLateTimers) {
  struct Case {
    std::uint64_t rate;
    milliseconds late;
  } cases[] = {{100 << 10, milliseconds(0)},
               {100 << 10, milliseconds(9)},
               {8 << 20, milliseconds(3)},
               {100 << 20, milliseconds(10)}};
  for (const Case& c : cases) {
    auto start = Clock::time_point{} + std::chrono::hours(1);
    ReceivePacer pacer(c.rate, start);
    auto now = start;
    std::uint64_t got = 0;
    const auto span = std::chrono::seconds(10);
    while (now - start < span) {
      std::size_t allowed = pacer.Allow(65536, now);
      if (allowed == 0) {
        now += std::max(pacer.WaitTime(65536, now), milliseconds(10)) + c.late;
        continue;
      }
      pacer.Consume(allowed);
      got += allowed;
      now += std::chrono::microseconds(20);  // the receive itself
    }
    double seconds = std::chrono::duration<double>(now - start).count();
    double ratio = static_cast<double>(got) / seconds / static_cast<double>(c.rate);
    EXPECT_GT(ratio, 0.97) << c.rate << " late " << c.late.count();
    EXPECT_LT(ratio, 1.03) << c.rate << " late " << c.late.count();
  }
}

TEST(ReceivePacerTest, NoCapAllowsEverythingAndAnEmptyBucketWaits) {
  ReceivePacer open;
  EXPECT_FALSE(open.limited());
  EXPECT_EQ(open.Allow(65536, Clock::now()), 65536u);

  auto now = Clock::time_point{} + std::chrono::hours(1);
  ReceivePacer capped(1 << 20, now);  // 1 MiB/s: a bucket of 52,428 bytes
  std::size_t first = capped.Allow(65536, now);
  EXPECT_EQ(first, 52428u);
  capped.Consume(first);
  EXPECT_EQ(capped.Allow(65536, now), 0u);
  // Half a bucket takes 25 ms at this rate.
  EXPECT_EQ(capped.WaitTime(65536, now), milliseconds(25));
  EXPECT_NEAR(static_cast<double>(capped.Allow(65536, now + milliseconds(25))), 26214.4, 1.0);
}

}  // namespace
}  // namespace update
