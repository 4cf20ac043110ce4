// The download speed cap (network.max_rate): a token bucket over the bytes
// received, so a player can go on playing or streaming while a patch
// downloads. The network client asks how much it may read before each
// receive; when the bucket is empty it waits (a timer) instead of reading,
// and the kernel's receive window slows the sender down.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/status.h"

namespace update {

// A rate in bytes per second: digits with an optional K, M or G (binary
// multiples: 2M is 2,097,152). 0 means no cap.
platform::Result<std::uint64_t> ParseByteRate(std::string_view text);

class ReceivePacer {
 public:
  using Clock = std::chrono::steady_clock;

  // 0: no cap. The bucket holds 50 ms of the rate (at least 1 KiB) and
  // starts full.
  explicit ReceivePacer(std::uint64_t bytes_per_second = 0, Clock::time_point now = Clock::now());

  bool limited() const { return m_rate != 0; }
  std::uint64_t rate() const { return m_rate; }

  // How many of `wanted` bytes may be read at `now`; 0 means wait (until
  // half a bucket, or `wanted` when that is less, has accrued).
  std::size_t Allow(std::size_t wanted, Clock::time_point now);
  // The bytes actually read.
  void Consume(std::size_t bytes);
  // How long from `now` until a read of `wanted` bytes (at most half a
  // bucket) is allowed; at least 1 ms.
  std::chrono::milliseconds WaitTime(std::size_t wanted, Clock::time_point now) const;

 private:
  void Refill(Clock::time_point now);

  std::uint64_t m_rate = 0;
  double m_capacity = 0;
  double m_tokens = 0;
  Clock::time_point m_last;
};

}  // namespace update
