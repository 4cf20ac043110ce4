/*
 * Draws the progress line by returning to column one and overwriting it; `m_shown` records whether
 * anything needs erasing, so Finish can be called repeatedly, as the destructor does after an
 * explicit call.
 */
#include "tools/packtool/progress.h"

#include <unistd.h>

#include <cstdio>

namespace packtool {

Progress::Progress() : m_enabled(isatty(STDERR_FILENO) == 1) {}

void Progress::Update(const std::string& label, std::size_t done, std::size_t total) {
  if (!m_enabled) return;
  const auto now = std::chrono::steady_clock::now();
  // The final count skips the time limit, so the line can reach total/total.
  if (done != total && now - m_last < std::chrono::milliseconds(100)) return;
  m_last = now;
  std::fprintf(stderr, "\r%s %zu/%zu members\x1b[K", label.c_str(), done, total);
  std::fflush(stderr);
  m_shown = true;
}

void Progress::Finish() {
  if (!m_shown) return;
  std::fprintf(stderr, "\r\x1b[K");
  std::fflush(stderr);
  m_shown = false;
}

}  // namespace packtool
