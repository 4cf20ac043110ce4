// Whole files as byte strings.
#pragma once

#include <filesystem>
#include <string>

namespace support {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Writes `bytes` as the whole file, making its folders, and gives it `mode`
// when one is given (kKeepMode: a new file gets the usual 0666 less the
// umask). Throws std::runtime_error when it cannot, so the test fails there.
inline constexpr int kKeepMode = -1;
void WriteFile(const std::filesystem::path& path, const std::string& bytes, int mode = kKeepMode);

}  // namespace support
