#include "update/receive_pacer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/compiler_warnings.h"

namespace update {

platform::Result<std::uint64_t> ParseByteRate(std::string_view text) {
  auto bad = [&] {
    UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
    return platform::Status::Error("\"" + std::string(text) +
                                   "\" is not a rate in bytes per second (digits, then K, M or G)");
    UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE
  };
  if (text.empty()) return bad();
  std::uint64_t unit = 1;
  switch (text.back()) {
    case 'K':
    case 'k':
      unit = 1ULL << 10;
      break;
    case 'M':
    case 'm':
      unit = 1ULL << 20;
      break;
    case 'G':
    case 'g':
      unit = 1ULL << 30;
      break;
    default:
      break;
  }
  std::string_view digits = unit == 1 ? text : text.substr(0, text.size() - 1);
  if (digits.empty() || digits.size() > 12) return bad();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value * unit;
}

ReceivePacer::ReceivePacer(std::uint64_t bytes_per_second, Clock::time_point now)
    : m_rate(bytes_per_second),
      m_capacity(std::max(1024.0, static_cast<double>(bytes_per_second) / 20.0)),
      m_tokens(m_capacity),
      m_last(now) {}

void ReceivePacer::Refill(Clock::time_point now) {
  if (now <= m_last) return;
  double seconds = std::chrono::duration<double>(now - m_last).count();
  m_tokens = std::min(m_capacity, m_tokens + seconds * static_cast<double>(m_rate));
  m_last = now;
}

std::size_t ReceivePacer::Allow(std::size_t wanted, Clock::time_point now) {
  if (!limited()) return wanted;
  Refill(now);
  // Tokens trickle in all the time; reading each trickle would spin the
  // loop on tiny receives, so a read waits for half a bucket (or all it
  // wants, when that is less).
  double threshold = std::max(1.0, std::min(static_cast<double>(wanted), m_capacity / 2));
  if (m_tokens < threshold) return 0;
  return static_cast<std::size_t>(std::min(static_cast<double>(wanted), std::floor(m_tokens)));
}

void ReceivePacer::Consume(std::size_t bytes) {
  if (limited()) m_tokens -= static_cast<double>(bytes);
}

std::chrono::milliseconds ReceivePacer::WaitTime(std::size_t wanted, Clock::time_point now) const {
  if (!limited()) return std::chrono::milliseconds(0);
  double tokens = m_tokens;
  if (now > m_last) {
    tokens = std::min(m_capacity, tokens + std::chrono::duration<double>(now - m_last).count() *
                                               static_cast<double>(m_rate));
  }
  // Half a bucket: a timer that fires late still finds room for what
  // accrued meanwhile, so no rate is lost to the bucket's limit.
  double needed = std::min(static_cast<double>(wanted), m_capacity / 2) - tokens;
  if (needed <= 0) return std::chrono::milliseconds(1);
  auto ms = static_cast<std::int64_t>(std::ceil(needed * 1000.0 / static_cast<double>(m_rate)));
  return std::chrono::milliseconds(std::max<std::int64_t>(1, ms));
}

}  // namespace update
