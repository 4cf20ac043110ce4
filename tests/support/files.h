// Whole files as byte strings.
#pragma once

#include <cstdint>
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

// A disk that takes no more: while it lives, no file of this process (or
// of a child started meanwhile) grows beyond `bytes`; a write past that
// fails with EFBIG ("File too large") instead of raising SIGXFSZ. Where
// /dev/full cannot stand in (a file that must be a regular file), this
// shows the failure paths of a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  std::uint64_t m_old_limit;
  void (*m_old_handler)(int);
};

}  // namespace support
