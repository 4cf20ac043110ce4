// The descriptors are the C runtime's, each over a system handle: read and
// write go through the runtime, the positioned transfers through the handle
// with an offset of their own.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/fd_io.h"
#include "platform/unique_fd.h"
#include "platform/win32.h"

namespace platform {
namespace {

// At most this much per call: the runtime counts in unsigned int, the
// system in DWORD.
constexpr std::size_t kMaxStep = 1U << 30;

// The cast cannot lose bits, as the value is at most 2^30. A 3 GiB transfer thus takes at least
// three calls, which the loop in Transfer joins up.
unsigned StepSize(std::size_t left) { return static_cast<unsigned>(std::min(left, kMaxStep)); }

// `step` must return a count above 0, 0 for nothing moved, or -1 with errno set. The steps that
// call the system directly therefore have to translate its last error themselves.
template <typename Step>
ssize_t Transfer(std::size_t size, bool stop_at_zero, std::size_t* moved, Step step) {
  std::size_t done = 0;
  ssize_t result = 0;
  while (done < size) {
    const ssize_t n = step(done);
    // An interrupted step moved nothing, so it is repeated at the same place.
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && stop_at_zero) break;
    if (n <= 0) {
      // Reached only by the writes, since reads stop at zero above. Errno is set because the call
      // reported no failure of its own.
      if (n == 0) errno = EIO;
      result = -1;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Set on failure too, so a caller can tell how much went out before the error.
  if (moved != nullptr) *moved = done;
  return result < 0 ? -1 : static_cast<ssize_t>(done);
}

// The handle is only borrowed: the descriptor still owns it, so callers must not close it. The
// runtime's -1 becomes INVALID_HANDLE_VALUE.
HANDLE HandleOf(int fd) {
  const intptr_t handle = ::_get_osfhandle(fd);
  return handle == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
}

// The system takes the 64-bit offset in two halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

}  // namespace

bool WriteAll(int fd, const void* data, std::size_t size, std::size_t* done) {
  const auto* bytes = static_cast<const char*>(data);
  return Transfer(size, false, done, [&](std::size_t at) -> ssize_t {
           return ::_write(fd, bytes + at, StepSize(size - at));
         }) >= 0;
}

// With an offset of its own, WriteFile also moves the file position on a
// handle opened for synchronous use; callers of the positioned writes do
// not use the position.
bool PwriteAll(int fd, const void* data, std::size_t size, std::uint64_t offset,
               std::size_t* done) {
  const auto* bytes = static_cast<const char*>(data);
  const HANDLE handle = HandleOf(fd);
  return Transfer(size, false, done, [&](std::size_t at) -> ssize_t {
           // Built anew for each step, so a transfer that goes on after a short write continues at
           // the right place in the file.
           OVERLAPPED where = At(offset + at);
           DWORD written = 0;
           if (!::WriteFile(handle, bytes + at, StepSize(size - at), &written, &where)) {
             win32::SetErrnoFromLastError();
             return -1;
           }
           return static_cast<ssize_t>(written);
         }) >= 0;
}

ssize_t ReadAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  // The runtime's _read gives 0 at the end of the file, which Transfer takes as the end and not as
  // an error.
  return Transfer(size, true, nullptr, [&](std::size_t at) -> ssize_t {
    return ::_read(fd, bytes + at, StepSize(size - at));
  });
}

ssize_t PreadAll(int fd, void* data, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(data);
  const HANDLE handle = HandleOf(fd);
  return Transfer(size, true, nullptr, [&](std::size_t at) -> ssize_t {
    OVERLAPPED where = At(offset + at);
    DWORD got = 0;
    if (!::ReadFile(handle, bytes + at, StepSize(size - at), &got, &where)) {
      // With an explicit offset, a read at or past the end fails with this error where pread would
      // return 0. Mapping it to 0 lets Transfer finish normally with the count so far.
      if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
      win32::SetErrnoFromLastError();
      return -1;
    }
    return static_cast<ssize_t>(got);
  });
}

bool ReadToEnd(int fd, std::string& out, std::size_t limit) {
  char block[65536];
  std::size_t taken = 0;
  for (;;) {
    const ssize_t n = ReadAll(fd, block, sizeof block);
    if (n < 0) return false;
    const auto got = static_cast<std::size_t>(n);
    // Written as a subtraction because `taken + got` could overflow when the limit is the largest
    // size_t; `taken` never exceeds `limit`, so this cannot wrap. Input of exactly `limit` bytes
    // is accepted.
    if (got > limit - taken) {
      out.append(block, limit - taken);
      errno = EFBIG;
      return false;
    }
    out.append(block, got);
    taken += got;
    // ReadAll fills the block unless the file ends, so a short one is the last. When the length is
    // a multiple of the block size, one more round reads 0 and ends here.
    if (got < sizeof block) return true;
  }
}

UniqueFd OpenFile(const std::string& path, int flags, mode_t /*mode*/) {
  // The access mode is a value and not a set of bits: O_RDONLY is 0 here and cannot be tested for,
  // so it is what remains when the other two do not match.
  const int access = flags & (O_RDONLY | O_WRONLY | O_RDWR);
  const DWORD rights = access == O_RDWR     ? GENERIC_READ | GENERIC_WRITE
                       : access == O_WRONLY ? GENERIC_WRITE
                                            : GENERIC_READ;
  const bool create = (flags & O_CREAT) != 0;
  const bool truncate = (flags & O_TRUNC) != 0;
  // The order of the tests matters: O_CREAT | O_EXCL | O_TRUNC must give CREATE_NEW, which fails
  // on an existing file, and not CREATE_ALWAYS, which would empty it. O_EXCL without O_CREAT has
  // no effect.
  const DWORD disposition = create && (flags & O_EXCL) != 0 ? CREATE_NEW
                            : create && truncate            ? CREATE_ALWAYS
                            : create                        ? OPEN_ALWAYS
                            : truncate                      ? TRUNCATE_EXISTING
                                                            : OPEN_EXISTING;
  win32::UniqueHandle handle(::CreateFileW(win32::WidePath(path).c_str(), rights,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) {
    win32::SetErrnoFromLastError();
    return UniqueFd();
  }
  // Binary mode keeps the runtime from turning line feeds into CR LF on writing, or from taking a
  // Ctrl-Z as the end on reading; byte counts and offsets depend on that.
  int crt = _O_BINARY | (access == O_RDWR ? _O_RDWR : access == O_WRONLY ? _O_WRONLY : _O_RDONLY);
  if ((flags & O_APPEND) != 0) crt |= _O_APPEND;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), crt);
  // Once the descriptor exists, closing it closes the handle, so the wrapper must let go or the
  // handle would be closed twice. On failure the wrapper keeps it and cleans up.
  if (fd >= 0) (void)handle.release();
  return UniqueFd(fd);
}

bool SyncFile(int fd) {
  if (::FlushFileBuffers(HandleOf(fd))) return true;
  win32::SetErrnoFromLastError();
  return false;
}

bool TruncateFile(int fd, std::uint64_t size) {
  // _chsize_s returns the error code itself, with 0 for success, so its result is what callers
  // find in errno. A size beyond the present end extends the file with zeros.
  errno = ::_chsize_s(fd, static_cast<__int64>(size));
  return errno == 0;
}

bool SetFileMode(int /*fd*/, mode_t /*mode*/) { return true; }

// FILE_FLAG_SEQUENTIAL_SCAN is given at open only: nothing to do later.
void AdviseSequential(int /*fd*/) {}

template <typename Bytes>
Result<Bytes> ReadWholeFile(const std::string& path, std::size_t limit) {
  // Takes the error by value, before building the message can disturb errno. `why` replaces the
  // system's wording where the code alone would say too little.
  auto fail = [&](int error, const char* why = nullptr) {
    return Status::SystemError(
        "cannot read " + path + ": " + (why != nullptr ? why : std::strerror(error)), error);
  };
  // Folders are opened too (for the EISDIR below); others may read and
  // write the file meanwhile, as on other systems.
  win32::UniqueHandle handle(::CreateFileW(
      win32::WidePath(path).c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!handle.valid()) return fail(win32::SetErrnoFromLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    return fail(win32::SetErrnoFromLastError());
  }
  // Tested ahead of the file type and the size, so a folder is reported as EISDIR whatever else is
  // true of it.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return fail(EISDIR);
  if (::GetFileType(handle.get()) != FILE_TYPE_DISK) return fail(EINVAL, "not a regular file");
  // Widened before the shift, which would be undefined on a 32-bit value: halves of 1 and 5 give
  // 4294967301.
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // Refused before the buffer is allocated, so the limit also bounds the memory taken up front.
  if (size > limit) return fail(EFBIG);
  UniqueFd fd(::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDONLY | _O_BINARY));
  // Here the handle is still the wrapper's, which closes it on this return; it is released only
  // once the descriptor has taken over.
  if (!fd.valid()) return fail(errno);
  (void)handle.release();  // the descriptor owns it now
  Bytes bytes(static_cast<std::size_t>(size), typename Bytes::value_type{});
  const ssize_t n = ReadAll(fd.get(), bytes.data(), bytes.size());
  if (n < 0) return fail(errno);
  // Fewer bytes than the size promised means that the file shrank after it was measured; the
  // zero-filled tail is cut off.
  if (static_cast<std::size_t>(n) < bytes.size()) {
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
  }
  std::string rest;
  // Picks up what was appended since the size was taken. The limit left is what the first part did
  // not use: with a limit of 100 and 60 bytes read, at most 40 more are accepted.
  if (!ReadToEnd(fd.get(), rest, limit - bytes.size())) return fail(errno);
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return bytes;
}

// These two lines provide the code that the header's extern declarations promise, so the two lists
// of types must agree.
template Result<std::string> ReadWholeFile(const std::string&, std::size_t);
template Result<std::vector<std::uint8_t>> ReadWholeFile(const std::string&, std::size_t);

}  // namespace platform
