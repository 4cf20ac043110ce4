// The base the delta fuzz target applies its inputs to, and the results its
// seeds were made for: fixed bytes, so seeds made once stay valid.
#pragma once

#include <cstdint>
#include <string>

namespace fuzz {

inline constexpr std::uint64_t kDeltaFuzzMaxResult = 1 << 20;
// Small, so seeds made with this cap have several segments.
inline constexpr std::uint64_t kDeltaFuzzMaxStep = 32 * 1024;

inline std::string DeltaFuzzBase() {
  static const char* const kWords[] = {"mesh ", "vertex ", "0.25 ", "bone ", "frame ", "uv "};
  std::string bytes;
  std::uint32_t state = 12345;
  while (bytes.size() < 40'000) {
    state = state * 1103515245u + 12345u;
    bytes += kWords[(state >> 16) % 6];
    if ((state >> 8) % 8 == 0) bytes += static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace fuzz
