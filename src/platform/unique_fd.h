// A file descriptor closed when its owner goes out of scope. Header-only
// and allocation-free, so signal-safe code may use it too.
#pragma once

#include <unistd.h>

namespace platform {

class UniqueFd {
 public:
  UniqueFd() : m_fd(-1) {}
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return m_fd; }
  // Hands the descriptor to the caller, who closes it.
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes the one held, if any, and holds `fd` instead.
  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }
  // Closes now, for a caller who needs to know whether that worked (a
  // written file's last error may come only here): close(2)'s result, 0
  // when nothing is held.
  int close() {
    int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
  }
  bool valid() const { return m_fd >= 0; }

 private:
  int m_fd;
};

}  // namespace platform
