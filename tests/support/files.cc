/*
 * Reads and writes whole files in binary and, for as long as a FileSizeLimit lives, caps file
 * growth through the process's soft RLIMIT_FSIZE, putting back the old limit and signal handler at
 * the end.
 */
#include "support/files.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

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
  // Closing flushes the buffer, so a failed last write shows in the check below.
  out.close();
  if (!out || (mode != kKeepMode && ::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  m_old_limit = limit.rlim_cur;
  m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit changes; the hard one stays, which lets the destructor raise it again
  // without privileges.
  limit.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("cannot limit file sizes");
}

FileSizeLimit::~FileSizeLimit() {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = m_old_limit;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, m_old_handler);
}

}  // namespace support
