// The crash log: one UTF-16 LE file per local day, "%04d_%02d_%02d.log" in
// the log folder, reports appended, the byte-order mark written when the
// file is empty. Async-signal-safe apart from RefreshLocalTimeOffset.
#pragma once

#include <cstddef>

#include "platform/unique_fd.h"

namespace diag {

struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The local time from the clock and the offset from UTC that was in effect
// at the last RefreshLocalTimeOffset (the time-zone code is not safe in a
// signal handler).
CivilTime LocalNow();
void RefreshLocalTimeOffset();

class CrashLog {
 public:
  CrashLog() = default;
  ~CrashLog() { Close(); }
  CrashLog(const CrashLog&) = delete;
  CrashLog& operator=(const CrashLog&) = delete;

  // Opens the day's file in `folder` (created when missing), locked
  // against other processes until Close, positioned at its end. False when
  // it cannot be opened.
  bool Open(const char* folder, const CivilTime& day);
  // Appends UTF-8 text as UTF-16 LE and sends it to the debugger output.
  void Write(const char* utf8, std::size_t size);
  // Flushes to the disk and closes.
  void Close();

 private:
  platform::UniqueFd m_fd;
};

}  // namespace diag
