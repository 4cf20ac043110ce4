#include "platform/system_time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace platform {
namespace {

SYSTEMTIME Fields(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME t;
  t.year = static_cast<std::uint16_t>(year);
  t.month = static_cast<std::uint16_t>(month);
  t.day = static_cast<std::uint16_t>(day);
  t.hour = static_cast<std::uint16_t>(hour);
  t.minute = static_cast<std::uint16_t>(minute);
  t.second = static_cast<std::uint16_t>(second);
  return t;
}

// Fields in, the local time they name out: whatever the machine's time
// zone, the calendar arithmetic and the day of the week must come out so.
struct Case {
  const char* name;
  SYSTEMTIME in;
  SYSTEMTIME out;
  std::uint16_t day_of_week;
};

const Case kCases[] = {
    {"LeapDay", Fields(2024, 2, 29, 12, 0, 0), Fields(2024, 2, 29, 12, 0, 0), 4},
    {"MinutePastTheHour", Fields(2024, 1, 15, 10, 63, 0), Fields(2024, 1, 15, 11, 3, 0), 1},
    {"DayPastTheYear", Fields(2023, 12, 32, 12, 0, 0), Fields(2024, 1, 1, 12, 0, 0), 1},
    {"SecondsPastTheDay", Fields(2023, 3, 31, 23, 59, 61), Fields(2023, 4, 1, 0, 0, 1), 6},
    // Past the 32-bit end of time.
    {"After2038", Fields(2100, 3, 1, 12, 30, 15), Fields(2100, 3, 1, 12, 30, 15), 1},
};

TEST(SystemTimeTest, FieldsNormaliseAsCalendarTime) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::int64_t seconds = SecondsFromLocalSystemTime(c.in);
    ASSERT_NE(seconds, -1);
    const SYSTEMTIME t = LocalSystemTime(seconds);
    EXPECT_EQ(t.year, c.out.year);
    EXPECT_EQ(t.month, c.out.month);
    EXPECT_EQ(t.day, c.out.day);
    EXPECT_EQ(t.hour, c.out.hour);
    EXPECT_EQ(t.minute, c.out.minute);
    EXPECT_EQ(t.second, c.out.second);
    EXPECT_EQ(t.day_of_week, c.day_of_week);
    EXPECT_EQ(t.milliseconds, 0);
    // And back: the same instant.
    EXPECT_EQ(SecondsFromLocalSystemTime(t), seconds);
  }
}

TEST(SystemTimeTest, NowIsAfterTheTimeOfWriting) {
  const SYSTEMTIME now = LocalSystemTimeNow();
  EXPECT_GE(now.year, 2024);
  EXPECT_GE(SecondsFromLocalSystemTime(now),
            SecondsFromLocalSystemTime(Fields(2024, 1, 1, 0, 0, 0)));
}

}  // namespace
}  // namespace platform
