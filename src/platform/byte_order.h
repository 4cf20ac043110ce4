// Little-endian loads and stores of 16-, 32- and 64-bit words at any byte
// offset, for the byte formats the programs read and write. Header-only and
// allocation-free. At run time a word moves through memcpy, which compilers
// turn into one plain load or store, byte-swapped only on a big-endian host;
// in a constant expression the bytes are put together one by one.
//
// The pointer forms touch exactly the word's size in bytes from `p`; the
// span forms do the same at the span's start, which must hold that many.
// Neither checks more than that: the caller owns the bounds.
#pragma once

#include <bit>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace platform {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

// The word with its bytes in the opposite order (std::byteswap is C++23).
template <std::unsigned_integral T>
constexpr T ByteSwap(T value) noexcept {
  if constexpr (sizeof(T) == 1) {
    return value;
  } else if constexpr (sizeof(T) == 2) {
    return __builtin_bswap16(value);
  } else if constexpr (sizeof(T) == 4) {
    return __builtin_bswap32(value);
  } else {
    static_assert(sizeof(T) == 8);
    return __builtin_bswap64(value);
  }
}

namespace byte_order_internal {

template <std::unsigned_integral T>
constexpr T LoadLe(const std::uint8_t* p) noexcept {
  if (std::is_constant_evaluated()) {
    T value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>(value << 8 | p[i]);
    return value;
  }
  T value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = ByteSwap(value);
  return value;
}

template <std::unsigned_integral T>
constexpr void StoreLe(std::uint8_t* p, T value) noexcept {
  if (std::is_constant_evaluated()) {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return;
  }
  if constexpr (std::endian::native == std::endian::big) value = ByteSwap(value);
  std::memcpy(p, &value, sizeof value);
}

}  // namespace byte_order_internal

constexpr std::uint16_t LoadLe16(const std::uint8_t* p) noexcept {
  return byte_order_internal::LoadLe<std::uint16_t>(p);
}
constexpr std::uint32_t LoadLe32(const std::uint8_t* p) noexcept {
  return byte_order_internal::LoadLe<std::uint32_t>(p);
}
constexpr std::uint64_t LoadLe64(const std::uint8_t* p) noexcept {
  return byte_order_internal::LoadLe<std::uint64_t>(p);
}

constexpr void StoreLe16(std::uint8_t* p, std::uint16_t value) noexcept {
  byte_order_internal::StoreLe(p, value);
}
constexpr void StoreLe32(std::uint8_t* p, std::uint32_t value) noexcept {
  byte_order_internal::StoreLe(p, value);
}
constexpr void StoreLe64(std::uint8_t* p, std::uint64_t value) noexcept {
  byte_order_internal::StoreLe(p, value);
}

constexpr std::uint16_t LoadLe16(std::span<const std::uint8_t> bytes) noexcept {
  assert(bytes.size() >= 2);
  return LoadLe16(bytes.data());
}
constexpr std::uint32_t LoadLe32(std::span<const std::uint8_t> bytes) noexcept {
  assert(bytes.size() >= 4);
  return LoadLe32(bytes.data());
}
constexpr std::uint64_t LoadLe64(std::span<const std::uint8_t> bytes) noexcept {
  assert(bytes.size() >= 8);
  return LoadLe64(bytes.data());
}

constexpr void StoreLe16(std::span<std::uint8_t> bytes, std::uint16_t value) noexcept {
  assert(bytes.size() >= 2);
  StoreLe16(bytes.data(), value);
}
constexpr void StoreLe32(std::span<std::uint8_t> bytes, std::uint32_t value) noexcept {
  assert(bytes.size() >= 4);
  StoreLe32(bytes.data(), value);
}
constexpr void StoreLe64(std::span<std::uint8_t> bytes, std::uint64_t value) noexcept {
  assert(bytes.size() >= 8);
  StoreLe64(bytes.data(), value);
}

}  // namespace platform
