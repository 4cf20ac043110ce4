#include "platform/system_time.h"

#include <ctime>

namespace platform {

SYSTEMTIME LocalSystemTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  SYSTEMTIME st;
  if (::localtime_r(&t, &tm) == nullptr) return st;
  st.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
  st.month = static_cast<std::uint16_t>(tm.tm_mon + 1);
  st.day_of_week = static_cast<std::uint16_t>(tm.tm_wday);
  st.day = static_cast<std::uint16_t>(tm.tm_mday);
  st.hour = static_cast<std::uint16_t>(tm.tm_hour);
  st.minute = static_cast<std::uint16_t>(tm.tm_min);
  st.second = static_cast<std::uint16_t>(tm.tm_sec);
  return st;
}

SYSTEMTIME LocalSystemTimeNow() { return LocalSystemTime(std::time(nullptr)); }

namespace {

// The zone's offset from UTC in force at `t`, in seconds.
long OffsetAt(std::time_t t) {
  std::tm local{};
  return ::localtime_r(&t, &local) != nullptr ? local.tm_gmtoff : 0;
}

}  // namespace

// Not mktime: glibc's reads the zone file again on every call when TZ is
// unset (a stat of /etc/localtime per time converted), while localtime_r
// reads it once. The fields are taken as UTC and moved back by the offset
// in force at the result; taking that offset twice settles a time near a
// change of offset on the side it lies on.
std::int64_t SecondsFromLocalSystemTime(const SYSTEMTIME& time) {
  std::tm tm{};
  tm.tm_year = time.year - 1900;
  tm.tm_mon = time.month - 1;
  tm.tm_mday = time.day;
  tm.tm_hour = time.hour;
  tm.tm_min = time.minute;
  tm.tm_sec = time.second;
  const std::time_t as_utc = ::timegm(&tm);
  if (as_utc == static_cast<std::time_t>(-1)) return -1;
  const std::time_t guess = as_utc - OffsetAt(as_utc);
  return static_cast<std::int64_t>(as_utc - OffsetAt(guess));
}

}  // namespace platform
