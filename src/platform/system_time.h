// SYSTEMTIME: a calendar time split into fields, as the system's file
// handles and archives exchange it. Local time unless a caller says
// otherwise.
#pragma once

#include <cstdint>

struct SYSTEMTIME {
  std::uint16_t year = 0;
  std::uint16_t month = 0;        // 1-12
  std::uint16_t day_of_week = 0;  // 0 = Sunday
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t milliseconds = 0;
};

namespace platform {

// The local time of `seconds` since the epoch, milliseconds 0.
SYSTEMTIME LocalSystemTime(std::int64_t seconds);
// The current local time, milliseconds 0.
SYSTEMTIME LocalSystemTimeNow();
// The fields read as local time and normalised as mktime does (a minute of
// 63 becomes three minutes into the next hour); -1 when they name no time.
std::int64_t SecondsFromLocalSystemTime(const SYSTEMTIME& time);

}  // namespace platform
