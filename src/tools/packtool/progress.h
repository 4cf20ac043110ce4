// One self-overwriting line of progress on stderr, only when stderr is a
// terminal; at most ten updates a second.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace packtool {

class Progress {
 public:
  Progress();
  ~Progress() { Finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Update(const std::string& label, std::size_t done, std::size_t total);
  // Clears the line.
  void Finish();

 private:
  bool m_enabled;
  bool m_shown = false;
  std::chrono::steady_clock::time_point m_last{};
};

}  // namespace packtool
