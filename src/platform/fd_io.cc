/*
 * Moves whole buffers through descriptors by repeating a system call until the asked count is
 * reached. Transfer holds the loop and the error rules; the four public transfers hand it a lambda
 * that makes one call at the current position. Reads and writes differ in whether a zero return
 * ends the loop well. ReadToEnd builds on ReadAll and takes a short block as the end of the file.
 */
#include "platform/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// One loop for the four transfers; `step` moves bytes at `done` and
// returns what read(2) or write(2) would. `moved` gets the count so far.
template <typename Step>
ssize_t Transfer(std::size_t size, bool stop_at_zero, std::size_t* moved, Step step) {
  std::size_t done = 0;
  ssize_t result = 0;
  while (done < size) {
    const ssize_t n = step(done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && stop_at_zero) break;
    if (n <= 0) {
      // Only a write gets here with zero. write(2) sets no errno for that, so EIO replaces a stale
      // value, and giving up avoids looping forever.
      if (n == 0) errno = EIO;
      result = -1;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (moved != nullptr) *moved = done;
  return result < 0 ? -1 : static_cast<ssize_t>(done);
}

}  // namespace

bool WriteAll(int fd, const void* data, std::size_t size, std::size_t* done) {
  const auto* bytes = static_cast<const char*>(data);
  return Transfer(size, false, done,
                  [&](std::size_t at) { return ::write(fd, bytes + at, size - at); }) >= 0;
}

bool PwriteAll(int fd, const void* data, std::size_t size, std::uint64_t offset,
               std::size_t* done) {
  const auto* bytes = static_cast<const char*>(data);
  return Transfer(size, false, done, [&](std::size_t at) {
           return ::pwrite(fd, bytes + at, size - at, static_cast<off_t>(offset + at));
         }) >= 0;
}

ssize_t ReadAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  return Transfer(size, true, nullptr,
                  [&](std::size_t at) { return ::read(fd, bytes + at, size - at); });
}

ssize_t PreadAll(int fd, void* data, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(data);
  return Transfer(size, true, nullptr, [&](std::size_t at) {
    return ::pread(fd, bytes + at, size - at, static_cast<off_t>(offset + at));
  });
}

bool ReadToEnd(int fd, std::string& out, std::size_t limit) {
  char block[65536];
  std::size_t taken = 0;
  for (;;) {
    const ssize_t n = ReadAll(fd, block, sizeof block);
    if (n < 0) return false;
    const auto got = static_cast<std::size_t>(n);
    // Subtracting cannot overflow, since `taken` never exceeds `limit`, while `taken + got` could
    // wrap. With a limit of 100 and a first block of 150 bytes, 100 are appended and the call
    // fails.
    if (got > limit - taken) {
      out.append(block, limit - taken);
      errno = EFBIG;
      return false;
    }
    out.append(block, got);
    taken += got;
    // ReadAll is short only at the end of the file. A file of exactly 65536 bytes takes a second
    // round that reads 0.
    if (got < sizeof block) return true;
  }
}

}  // namespace platform
