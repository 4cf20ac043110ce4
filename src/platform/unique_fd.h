// A file descriptor closed when its owner goes out of scope. Header-only
// and allocation-free, so signal-safe code may use it too.
#pragma once

#include <unistd.h>

namespace platform {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}

  int get() const { return m_fd; }
  // Hands the descriptor to the caller, who closes it.
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  bool valid() const { return m_fd >= 0; }

 private:
  int m_fd;
};

}  // namespace platform
