/*
 * Converts between Unix seconds and SYSTEMTIME fields in the local time zone.
 */
#include "platform/system_time.h"

#include <ctime>

namespace platform {

SYSTEMTIME LocalSystemTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  SYSTEMTIME st;
  // On failure the caller gets st as its default construction left it.
  if (::localtime_r(&t, &tm) == nullptr) return st;
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  st.wYear = static_cast<std::uint16_t>(tm.tm_year + 1900);
  st.wMonth = static_cast<std::uint16_t>(tm.tm_mon + 1);
  st.wDayOfWeek = static_cast<std::uint16_t>(tm.tm_wday);
  st.wDay = static_cast<std::uint16_t>(tm.tm_mday);
  st.wHour = static_cast<std::uint16_t>(tm.tm_hour);
  st.wMinute = static_cast<std::uint16_t>(tm.tm_min);
  st.wSecond = static_cast<std::uint16_t>(tm.tm_sec);
  return st;
}

SYSTEMTIME LocalSystemTimeNow() { return LocalSystemTime(std::time(nullptr)); }

std::int64_t SecondsFromLocalSystemTime(const SYSTEMTIME& time) {
  std::tm tm{};
  tm.tm_year = time.wYear - 1900;
  tm.tm_mon = time.wMonth - 1;
  tm.tm_mday = time.wDay;
  tm.tm_hour = time.wHour;
  tm.tm_min = time.wMinute;
  tm.tm_sec = time.wSecond;
  // A negative value makes mktime work out whether daylight saving applies.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

}  // namespace platform
