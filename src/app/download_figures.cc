/*
 * Turns byte counts and a measured rate into the text beside the download bar. DownloadFigures
 * picks one unit and one number of decimals from the total and uses them for both amounts, so the
 * text keeps its shape as the count grows. DownloadRate feeds it: Add turns per-file counts into
 * one running total of samples, and BytesPerSecond divides the growth between the oldest and
 * newest sample by their distance in time.
 */
#include "app/download_figures.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace app {
namespace {

constexpr auto kWindow = std::chrono::seconds(5);
constexpr auto kMinimumSpan = std::chrono::seconds(1);

struct Unit {
  double size;
  const char* name;
};
constexpr std::array<Unit, 4> kUnits = {{{1, "B"}, {1e3, "kB"}, {1e6, "MB"}, {1e9, "GB"}}};

const Unit& UnitFor(std::uint64_t bytes) {
  std::size_t i = 0;
  while (i + 1 < kUnits.size() && static_cast<double>(bytes) >= kUnits[i + 1].size) ++i;
  return kUnits[i];
}

// One decimal (with a comma) for a unit's value below 100, none above;
// whole bytes always.
bool Decimals(std::uint64_t bytes, const Unit& unit) {
  // Taken from the total: 1,200,000 of 5,000,000 bytes gives "1,2 van 5,0 MB".
  return unit.size != 1 && static_cast<double>(bytes) / unit.size < 100;
}

// `bytes` in `unit`, with the decimals a figure beside it (its total) has.
std::string Amount(std::uint64_t bytes, const Unit& unit, bool decimals) {
  double value = static_cast<double>(bytes) / unit.size;
  if (!decimals) return std::to_string(std::llround(value));
  auto tenths = std::llround(value * 10);
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
}

std::string TwoDigits(long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%02lld", value);
  return text;
}

std::string TimeLeft(double seconds) {
  // Rounded up, so a fraction of a second left shows as "1 s"; 125 seconds give "2:05" and 3723
  // give "1:02:03".
  auto whole = static_cast<long long>(std::ceil(seconds));
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) return std::to_string(whole / 60) + ":" + TwoDigits(whole % 60);
  return std::to_string(whole / 3600) + ":" + TwoDigits(whole / 60 % 60) + ":" +
         TwoDigits(whole % 60);
}

}  // namespace

std::string ByteAmount(std::uint64_t bytes) {
  const Unit& unit = UnitFor(bytes);
  return Amount(bytes, unit, Decimals(bytes, unit)) + " " + unit.name;
}

std::string DownloadFigures(std::uint64_t done, std::uint64_t total,
                            std::optional<double> bytes_per_second) {
  const Unit& unit = UnitFor(total);
  const bool decimals = Decimals(total, unit);
  std::string text =
      Amount(done, unit, decimals) + " van " + Amount(total, unit, decimals) + " " + unit.name;
  // Without a positive rate there is no time left to compute, and the division below would be by
  // zero.
  if (!bytes_per_second || *bytes_per_second <= 0) return text;
  text += " · " + ByteAmount(static_cast<std::uint64_t>(*bytes_per_second)) + "/s";
  if (done < total) {
    text += " · nog " + TimeLeft(static_cast<double>(total - done) / *bytes_per_second);
  }
  return text;
}

void DownloadRate::Add(std::uint32_t now, std::uint32_t size, Clock::time_point at) {
  // After 900 of 1000 bytes, a report of 200 of 500 adds 200, not a negative step.
  if (now < m_last_now || size != m_last_size) {
    m_run_bytes += now;  // a new file: all of it is new
  } else {
    m_run_bytes += now - m_last_now;
  }
  m_last_now = now;
  m_last_size = size;
  // The front goes only once the second sample is itself five seconds old. With samples at 0, 2, 6
  // and 7 seconds the one at 0 goes and the span stays 5.
  m_samples.push_back({at, m_run_bytes});
  while (m_samples.size() > 2 && at - m_samples[1].at >= kWindow) m_samples.pop_front();
}

std::optional<double> DownloadRate::BytesPerSecond() const {
  if (m_samples.size() < 2) return std::nullopt;
  auto span = m_samples.back().at - m_samples.front().at;
  if (span < kMinimumSpan) return std::nullopt;
  double seconds = std::chrono::duration<double>(span).count();
  return static_cast<double>(m_samples.back().bytes - m_samples.front().bytes) / seconds;
}

}  // namespace app
