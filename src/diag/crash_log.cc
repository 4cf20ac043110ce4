#include "diag/crash_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "diag/crash_text.h"
#include "platform/debug_output.h"
#include "platform/fd_io.h"

namespace diag {
namespace {

constexpr int kLockTries = 1000;  // 10 ms each

std::atomic<long> g_utc_offset_seconds{0};

// A report that cannot be written is lost; nothing else is to be done.
void FlushToFile(const unsigned char* bytes, std::size_t size, void* arg) {
  platform::WriteAll(*static_cast<int*>(arg), bytes, size);
}

// Creates each missing folder of `path` in turn.
void MakeFolders(const char* path) {
  static char partial[4096];
  std::size_t n = TextLength(path);
  if (n == 0 || n >= sizeof partial) return;
  for (std::size_t i = 0; i <= n; ++i) {
    if (i > 0 && (path[i] == '/' || path[i] == '\0')) {
      partial[i] = '\0';
      ::mkdir(partial, 0755);
    }
    partial[i] = path[i];
  }
}

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
void CivilFromDays(long z, CivilTime& out) {
  z += 719468;
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  out.year = static_cast<int>(yoe + era * 400 + (out.month <= 2 ? 1 : 0));
}

}  // namespace

void RefreshLocalTimeOffset() {
  time_t now = ::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) != nullptr) g_utc_offset_seconds = local.tm_gmtoff;
}

CivilTime LocalNow() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  long seconds = static_cast<long>(now.tv_sec) + g_utc_offset_seconds.load();
  long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  long in_day = seconds - days * 86400;
  CivilTime time;
  CivilFromDays(days, time);
  time.hour = static_cast<int>(in_day / 3600);
  time.minute = static_cast<int>(in_day / 60 % 60);
  time.second = static_cast<int>(in_day % 60);
  return time;
}

bool CrashLog::Open(const char* folder, const CivilTime& day) {
  static char path[4096 + 32];
  CrashText text(path, sizeof path);
  text.Append(folder).AppendChar('/');
  text.AppendDec(day.year, 4).AppendChar('_').AppendDec(day.month, 2).AppendChar('_');
  text.AppendDec(day.day, 2).Append(".log");
  MakeFolders(folder);
  m_fd.reset(::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!m_fd.valid()) return false;
  // Another process's report goes before or after ours, never into it; a
  // holder that never lets go costs us the lock, not the report.
  for (int tries = 0; tries < kLockTries && ::flock(m_fd.get(), LOCK_EX | LOCK_NB) != 0; ++tries) {
    struct timespec pause = {0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  off_t end = ::lseek(m_fd.get(), 0, SEEK_END);
  if (end == 0) {
    static constexpr unsigned char kByteOrderMark[] = {0xFF, 0xFE};
    platform::WriteAll(m_fd.get(), kByteOrderMark, sizeof kByteOrderMark);
  }
  return true;
}

void CrashLog::Write(const char* utf8, std::size_t size) {
  platform::DebugOutputRaw(utf8, size);
  if (!m_fd.valid()) return;
  int fd = m_fd.get();
  Utf16LeEncoder encoder(FlushToFile, &fd);
  encoder.Put(utf8, size);
}

void CrashLog::Close() {
  if (!m_fd.valid()) return;
  ::fdatasync(m_fd.get());
  m_fd.reset();  // also releases the lock
}

}  // namespace diag
