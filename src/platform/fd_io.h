// Descriptor transfers that finish what they start: each goes on after a
// short transfer and after EINTR until every byte is moved, the end of the
// file is reached or an error comes. All but ReadToEnd and ReadWholeFile
// allocate nothing, take no lock and call only read, write, pread and
// pwrite, so a signal handler may use them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace platform {

// True once all `size` bytes are written; false with errno set otherwise
// (EIO for a descriptor that takes no bytes and gives no reason). `done`,
// when given, gets the count that went out, also on failure.
bool WriteAll(int fd, const void* data, std::size_t size, std::size_t* done = nullptr);
inline bool WriteAll(int fd, std::string_view bytes) {
  return WriteAll(fd, bytes.data(), bytes.size());
}
bool PwriteAll(int fd, const void* data, std::size_t size, std::uint64_t offset,
               std::size_t* done = nullptr);

// The count of bytes read, below `size` only at the end of the file; -1
// with errno set on an error.
ssize_t ReadAll(int fd, void* data, std::size_t size);
ssize_t PreadAll(int fd, void* data, std::size_t size, std::uint64_t offset);

// Appends the rest of `fd` to `out`. False with errno set on an error, or
// with EFBIG once more than `limit` bytes have come (what came is kept).
// Allocates: not for signal handlers.
bool ReadToEnd(int fd, std::string& out,
               std::size_t limit = std::numeric_limits<std::size_t>::max());

// Opens `path` as open(2) does, never inherited by a child: `flags` of
// O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_EXCL, O_TRUNC and O_APPEND; `mode`
// for a new file (not applied on Windows, which has no permission bits).
// Invalid with errno set on failure. Allocates on Windows.
UniqueFd OpenFile(const std::string& path, int flags, mode_t mode = 0);
// fsync(2): true once the file's data and size are on the disk, else
// false with errno set.
bool SyncFile(int fd);
// ftruncate(2) to `size` bytes; false with errno set on failure.
bool TruncateFile(int fd, std::uint64_t size);
// fchmod(2), exact (no umask). Windows has no permission bits: true there,
// and the file keeps the access its folder gives.
bool SetFileMode(int fd, mode_t mode);
// Tells the system that `fd` will be read from its start to its end: a
// hint only, which may do nothing.
void AdviseSequential(int fd);

// The bytes of the regular file `path`, read to its end, as a std::string
// or a std::vector<std::uint8_t>. Anything else is refused before a byte
// is read (a FIFO or a device could block or never end), and so is a file
// over `limit` bytes. Failures are SystemErrors "cannot read PATH: REASON"
// whose errno lets a caller word them its own way: EISDIR for a folder,
// EINVAL for another kind of file, EFBIG over the limit, else what open,
// fstat or read said.
template <typename Bytes = std::string>
Result<Bytes> ReadWholeFile(const std::string& path,
                            std::size_t limit = std::numeric_limits<std::size_t>::max());
extern template Result<std::string> ReadWholeFile(const std::string&, std::size_t);
extern template Result<std::vector<std::uint8_t>> ReadWholeFile(const std::string&, std::size_t);

}  // namespace platform
