/*
 * Reads and writes whole files in binary mode, so that bytes pass through unchanged.
 */
#include "support/files.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace support {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes, int mode) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes what is still buffered, so a write that fails this late shows in the stream
  // state tested next.
  out.close();
  if (!out || (mode != kKeepMode && ::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace support
