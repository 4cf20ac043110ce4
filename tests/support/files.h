// Whole files as byte strings.
#pragma once

#include <filesystem>
#include <string>

namespace support {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Writes `bytes` as the whole file (making its folders) with `mode`;
// throws std::runtime_error when it cannot, so the test fails there.
void WriteFile(const std::filesystem::path& path, const std::string& bytes, int mode = 0644);

}  // namespace support
