// SYSTEMTIME: a calendar time split into fields, as the system's file
// handles and archives exchange it. Local time unless a caller says
// otherwise.
#pragma once

#include <cstdint>

struct SYSTEMTIME {
  std::uint16_t wYear = 0;
  std::uint16_t wMonth = 0;      // 1-12
  std::uint16_t wDayOfWeek = 0;  // 0 = Sunday
  std::uint16_t wDay = 0;
  std::uint16_t wHour = 0;
  std::uint16_t wMinute = 0;
  std::uint16_t wSecond = 0;
  std::uint16_t wMilliseconds = 0;
};

namespace platform {

// The local time of `seconds` since the epoch, wMilliseconds 0.
SYSTEMTIME LocalSystemTime(std::int64_t seconds);
// The current local time, wMilliseconds 0.
SYSTEMTIME LocalSystemTimeNow();
// The fields read as local time and normalised as mktime does (a minute of
// 63 becomes three minutes into the next hour); -1 when they name no time.
std::int64_t SecondsFromLocalSystemTime(const SYSTEMTIME& time);

}  // namespace platform
