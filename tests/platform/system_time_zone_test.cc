// Local calendar fields to seconds and back, in zones with and without
// changes of offset (TZ, so POSIX only); mktime is the reference where a
// time is unambiguous.
#include "platform/system_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

// Sets TZ for the test and restores it after.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) m_old = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (m_old) {
      ::setenv("TZ", m_old->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<std::string> m_old;
};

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

std::int64_t ByMktime(const SYSTEMTIME& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(SystemTimeTest, LocalFieldsGiveTheSecondsMktimeGives) {
  // Winter, summer, the hour after each change, the gap of the spring
  // change (taken forward, as mktime does), fields out of range
  // (normalised), the ends of the DOS range.
  const SYSTEMTIME times[] = {
      Fields(2024, 1, 15, 12, 0, 0),    Fields(2024, 7, 15, 12, 0, 0),
      Fields(2024, 3, 31, 3, 30, 0),    Fields(2024, 10, 27, 3, 30, 0),
      Fields(2024, 3, 31, 2, 30, 0),    Fields(2024, 3, 5, 10, 63, 0),
      Fields(2024, 2, 31, 25, 0, 62),   Fields(1980, 1, 1, 0, 0, 0),
      Fields(2107, 12, 31, 23, 59, 58),
  };
  for (const char* zone : {"UTC", "Europe/Amsterdam", "America/New_York", "Australia/Lord_Howe"}) {
    ZoneScope scope(zone);
    for (const SYSTEMTIME& t : times) {
      EXPECT_EQ(platform::SecondsFromLocalSystemTime(t), ByMktime(t))
          << zone << " " << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":"
          << t.minute << ":" << t.second;
    }
  }
}

// In the hour a fall change repeats, either instant is the time the fields
// name; the result must be one of them.
TEST(SystemTimeTest, ARepeatedHourGivesOneOfItsTwoInstants) {
  ZoneScope scope("Europe/Amsterdam");
  const std::int64_t seconds = platform::SecondsFromLocalSystemTime(Fields(2024, 10, 27, 2, 30, 0));
  const std::int64_t first = 1729989000;  // 00:30 UTC, still summer time
  EXPECT_TRUE(seconds == first || seconds == first + 3600) << seconds;
  const SYSTEMTIME back = platform::LocalSystemTime(seconds);
  EXPECT_EQ(back.hour, 2);
  EXPECT_EQ(back.minute, 30);
}

}  // namespace
