// The names of temporary files, the same on every system.
#include <unistd.h>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/temp_file.h"

namespace platform {
namespace {

constexpr std::string_view kMarker = ".tmp.";
constexpr std::size_t kTokenDigits = 16;
// Room for the marker, a process id and the token within a file name of
// 255 bytes.
constexpr std::size_t kMaxNameBytes = 200;
// No process id above this is taken for one (Linux's PID_MAX_LIMIT).
constexpr long kMaxPid = 4194304;

std::atomic<std::uint64_t> g_test_token{0};

std::uint64_t NextToken() {
  if (const std::uint64_t fixed = g_test_token.load(); fixed != 0) return fixed;
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return random();
}

// `name` cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string_view CutName(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

bool IsDecimal(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// 16 hex digits; earlier builds wrote a decimal number of up to 10 digits,
// or "staged" for a game archive's staged copy.
bool IsToken(std::string_view token) {
  if (token.size() == kTokenDigits) {
    return token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  }
  return token == "staged" || (token.size() <= 10 && IsDecimal(token));
}

// The folder part of `target` (with its "/", or empty) and the NAME its
// temporary files carry.
std::pair<std::string_view, std::string_view> SplitTarget(const std::string& target) {
  const std::size_t slash = target.find_last_of('/');
  const std::string_view all(target);
  const std::string_view folder =
      slash == std::string::npos ? std::string_view() : all.substr(0, slash + 1);
  std::string_view base = slash == std::string::npos ? all : all.substr(slash + 1);
  base = CutName(base, kMaxNameBytes);
  if (base.empty()) base = "file";
  return {folder, base};
}

}  // namespace

std::string TempPathBeside(const std::string& target) {
  const auto [folder, base] = SplitTarget(target);
  char token[kTokenDigits + 1];
  std::snprintf(token, sizeof token, "%016" PRIx64, NextToken());
  std::string path;
  path.reserve(folder.size() + base.size() + 40);
  path.append(folder).append(".").append(base).append(kMarker);
  path.append(std::to_string(::getpid())).append(".").append(token);
  return path;
}

std::pair<std::string, std::string> TempNameStart(const std::string& target) {
  const auto [folder, base] = SplitTarget(target);
  std::string start = ".";
  start.append(base).append(".");
  return {std::string(folder), start};
}

bool IsTempFileName(std::string_view name, pid_t* pid) {
  if (name.size() < 2 || name.front() != '.') return false;
  const std::size_t token_dot = name.rfind('.');
  if (token_dot == 0 || !IsToken(name.substr(token_dot + 1))) return false;
  const std::size_t pid_dot = name.rfind('.', token_dot - 1);
  if (pid_dot == std::string_view::npos || pid_dot < kMarker.size()) return false;
  const std::string_view digits = name.substr(pid_dot + 1, token_dot - pid_dot - 1);
  if (!IsDecimal(digits) || digits.front() == '0' || digits.size() > 7) return false;
  const std::size_t marker = pid_dot + 1 - kMarker.size();
  if (name.substr(marker, kMarker.size()) != kMarker) return false;
  // NAME, between the leading dot and the marker, is not empty.
  if (marker < 2) return false;
  const long value = std::strtol(std::string(digits).c_str(), nullptr, 10);
  if (value > kMaxPid) return false;
  if (pid != nullptr) *pid = static_cast<pid_t>(value);
  return true;
}

void SetTempTokenForTesting(std::uint64_t token) { g_test_token.store(token); }

}  // namespace platform
