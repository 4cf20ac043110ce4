/*
 * Moves whole buffers through read(2), write(2) and their positioned forms, and builds file
 * reading on top of that. The four transfers share one retry loop and differ only in the system
 * call and in what a count of zero means. ReadToEnd relies on ReadAll stopping short only at the
 * end of the file, and ReadWholeFile uses both: ReadAll for the size fstat gave, then ReadToEnd
 * for what lies beyond it.
 */
#include "platform/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace platform {
namespace {

// One loop for the four transfers; `step` moves bytes at `done` and
// returns what read(2) or write(2) would. `moved` gets the count so far.
template <typename Step>
ssize_t Transfer(std::size_t size, bool stop_at_zero, std::size_t* moved, Step step) {
  // If write takes 4 of 10 bytes, the next step starts at 4 and asks for 6. A size of 0 makes no
  // system call and succeeds.
  std::size_t done = 0;
  ssize_t result = 0;
  while (done < size) {
    const ssize_t n = step(done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && stop_at_zero) break;
    if (n <= 0) {
      // A write that moves nothing sets no errno; without this stop the loop could spin for ever.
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
           // The file offset advances with the buffer, as pwrite leaves the descriptor's own
           // position alone.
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
    // Subtracting cannot wrap, since `taken` never passes `limit`, while adding could overflow at
    // the default limit. With a limit of 100000, a first block of 65536 leaves 34464; a second of
    // 40000 is cut to that and fails, one of exactly 34464 passes.
    if (got > limit - taken) {
      out.append(block, limit - taken);
      errno = EFBIG;
      return false;
    }
    out.append(block, got);
    taken += got;
    // A short block means the end. A file of exactly 65536 bytes takes a second round that reads
    // 0.
    if (got < sizeof block) return true;
  }
}

UniqueFd OpenFile(const std::string& path, int flags, mode_t mode) {
  return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, mode));
}

bool SyncFile(int fd) { return ::fsync(fd) == 0; }

bool TruncateFile(int fd, std::uint64_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool SetFileMode(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0; }

void AdviseSequential(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

template <typename Bytes>
Result<Bytes> ReadWholeFile(const std::string& path, std::size_t limit) {
  // `error` is taken by value, so errno is saved before building the message can change it.
  auto fail = [&](int error, const char* why = nullptr) {
    return Status::SystemError(
        "cannot read " + path + ": " + (why != nullptr ? why : std::strerror(error)), error);
  };
  // Not blocking in open: a FIFO would wait there for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return fail(errno);
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks hold for the very file that is
  // read.
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL, "not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return fail(EFBIG);
  // The size is where the end should be; the file may have grown since,
  // and those of /proc tell 0, so what follows is read too.
  Bytes bytes(static_cast<std::size_t>(size), typename Bytes::value_type{});
  const ssize_t n = ReadAll(fd.get(), bytes.data(), bytes.size());
  if (n < 0) return fail(errno);
  if (static_cast<std::size_t>(n) < bytes.size()) {
    bytes.resize(static_cast<std::size_t>(n));  // it shrank: the end is here
    return bytes;
  }
  std::string rest;
  // Cannot wrap: the size was checked against the limit above. For a /proc file of size 0 the
  // buffer is empty and everything comes from here.
  if (!ReadToEnd(fd.get(), rest, limit - bytes.size())) return fail(errno);
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return bytes;
}

// The template's body is visible only here, so a further Bytes type needs its own line here and in
// the header.
template Result<std::string> ReadWholeFile(const std::string&, std::size_t);
template Result<std::vector<std::uint8_t>> ReadWholeFile(const std::string&, std::size_t);

}  // namespace platform
