// Descriptor transfers that finish what they start: each goes on after a
// short transfer and after EINTR until every byte is moved, the end of the
// file is reached or an error comes. All but ReadToEnd allocate nothing,
// take no lock and call only read, write, pread and pwrite, so a signal
// handler may use them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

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

}  // namespace platform
