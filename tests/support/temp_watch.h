// Killing a program under test while it writes a temporary file
// (platform/temp_file.h), and finding what such files were left.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"

namespace support {

// Watches `folders` (each by itself, not below) until one holds a
// temporary file of at least `min_bytes`, then SIGKILLs `child` and reaps
// it. True when it was killed so; false when it ended first or `deadline`
// passed (it is killed then too).
bool KillWhileWritingTemp(Child& child, const std::vector<std::filesystem::path>& folders,
                          std::uint64_t min_bytes, std::chrono::milliseconds deadline);

// The temporary files anywhere below `root`, as paths relative to it.
std::vector<std::string> TempFilesBelow(const std::filesystem::path& root);

}  // namespace support
