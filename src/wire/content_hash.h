// The content hash: BLAKE2b-256 of a file's bytes. The content manifest
// names every file by it, and a delta names its base and its result by it,
// so both agree on what "the same file" means.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/status.h"

namespace wire {

inline constexpr std::size_t kContentHashBytes = 32;

using ContentHash = std::array<std::uint8_t, kContentHashBytes>;

// BLAKE2b-256 of a file, read in blocks; `size` gets the bytes hashed.
platform::Result<ContentHash> HashFile(const std::string& path, std::uint64_t* size);
ContentHash HashBytes(const void* data, std::size_t size);
// Lower-case hex, 64 digits.
std::string HashHex(const ContentHash& hash);

// The same hash over bytes that come in pieces.
class ContentHasher {
 public:
  ContentHasher();
  void Update(const void* data, std::size_t size);
  // Once; the hasher is spent afterwards.
  ContentHash Final();

 private:
  crypto_generichash_state m_state;
};

}  // namespace wire
