// Content the benchmarks write: text-like, deflating about 3:1 as game data do.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace bench {

// With `binary_bytes`, about one random byte in every 16 words, so the
// content is not plain text (the verify benchmark hashes what it reads).
inline std::string GameLikeContent(std::mt19937_64& rng, std::size_t size,
                                   bool binary_bytes = false) {
  static constexpr const char* kWords[] = {"mesh ",   "vertex ", "0.125 ", "texture ", "uv ",
                                           "normal ", "bone ",   "frame ", "42 ",      "index "};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += kWords[rng() % 10];
    if (rng() % 4 == 0) out += static_cast<char>('a' + rng() % 26);
    if (binary_bytes && rng() % 16 == 0) out += static_cast<char>(rng());
  }
  out.resize(size);
  return out;
}

}  // namespace bench
