/*
 * Compares LocalNow with the C library's local time once the offset has been refreshed.
 */
#include "diag/crash_log.h"

#include <gtest/gtest.h>

#include <ctime>

namespace diag {
namespace {

TEST(LocalNowTest, AgreesWithTheTimeZoneCode) {
  RefreshLocalTimeOffset();
  time_t now = time(nullptr);
  CivilTime ours = LocalNow();
  struct tm local;
  localtime_r(&now, &local);
  EXPECT_EQ(ours.year, local.tm_year + 1900);
  EXPECT_EQ(ours.month, local.tm_mon + 1);
  EXPECT_EQ(ours.day, local.tm_mday);
  EXPECT_EQ(ours.hour, local.tm_hour);
  // The two clock reads can fall into different seconds, so a small difference is allowed.
  EXPECT_NEAR(ours.minute * 60 + ours.second, local.tm_min * 60 + local.tm_sec, 2);
}

}  // namespace
}  // namespace diag
