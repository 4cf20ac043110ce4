/*
 * Both probes share one helper that makes the process copy to or from itself by pid; the write
 * test reads into a local buffer and then puts the same bytes back.
 */
#include "diag/crash_memory.h"

#include <sys/uio.h>
#include <unistd.h>

namespace diag {
namespace {

constexpr std::size_t kMaxProbe = 64;

bool Transfer(std::uintptr_t address, void* local, std::size_t size, bool write) {
  struct iovec mine = {local, size};
  struct iovec theirs = {reinterpret_cast<void*>(address), size};
  ssize_t n = write ? ::process_vm_writev(::getpid(), &mine, 1, &theirs, 1, 0)
                    : ::process_vm_readv(::getpid(), &mine, 1, &theirs, 1, 0);
  // A partial copy counts as failure: 8 bytes moved of 16 gives false.
  return n == static_cast<ssize_t>(size);
}

}  // namespace

bool ReadMemory(std::uintptr_t address, void* out, std::size_t size) {
  return Transfer(address, out, size, false);
}

bool IsWritableMemory(std::uintptr_t address, std::size_t size) {
  unsigned char copy[kMaxProbe];
  // More than 64 bytes is reported as not writable, whatever the memory allows.
  if (size > kMaxProbe) return false;
  if (!Transfer(address, copy, size, false)) return false;
  return Transfer(address, copy, size, true);
}

}  // namespace diag
