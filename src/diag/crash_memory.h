// Memory probes that never fault: the kernel copies on our behalf and
// reports an unreadable or read-only address as an error. Async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace diag {

// Copies `size` bytes at `address` of this process into `out`; false when
// any of them cannot be read.
bool ReadMemory(std::uintptr_t address, void* out, std::size_t size);

// True when `size` bytes at `address` can be written. Writes back what it
// reads, so use it only on memory no other thread changes meanwhile (the
// stack of the thread being reported).
bool IsWritableMemory(std::uintptr_t address, std::size_t size);

}  // namespace diag
