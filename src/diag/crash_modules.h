// Which loaded object holds an address, found from /proc/self/maps and the
// object's ELF headers on disk. Async-signal-safe: open/read/pread only, into
// fixed buffers, so it works while the loader's own lock may be held.
#pragma once

#include <cstddef>
#include <cstdint>

namespace diag {

// Fills `module` (NUL-terminated, cut to `module_size`) with the full path of
// the mapped file that contains `address`, or leaves it empty for a region
// without a file. True when the address lies in a section of that file:
// `section` is then the 1-based ELF section index and `offset` the distance
// from the section's start. Files without a section table count their
// loadable segments instead.
bool GetLogicalAddress(std::uintptr_t address, char* module, std::size_t module_size,
                       unsigned* section, std::uintptr_t* offset);

}  // namespace diag
