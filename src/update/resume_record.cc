/*
 * Writes, reads and deletes the small key=value text kept beside an unfinished download.
 * WriteResumeRecord and ReadResumeRecord have to agree on the five keys and their spelling, and
 * both find the record through ResumeRecordPath. Text that does not parse is treated like a
 * missing record.
 */
#include "update/resume_record.h"

#include <charconv>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "platform/fd_io.h"
#include "platform/file_system.h"

namespace update {
namespace {

// Larger is no record of ours.
constexpr std::size_t kMaxRecordSize = 4096;

// The whole text has to be the number: "12x" is refused because ptr stops before the end, and
// 4294967296 is out of range for a 32-bit version.
template <typename Number>
bool ParseNumber(const std::string& text, Number* out) {
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, *out);
  return error == std::errc() && ptr == end && !text.empty();
}

}  // namespace

std::string ResumeRecordPath(const std::string& download) { return download + ".resume"; }

platform::Status WriteResumeRecord(const std::string& download, const ResumeRecord& record) {
  std::string text = "product=" + record.product + "\nversion=" + std::to_string(record.version) +
                     "\nfile=" + record.file + "\nsize=" + std::to_string(record.size) +
                     "\nserver=" + record.server + "\n";
  return platform::ReplaceFileAtomically(ResumeRecordPath(download), text, 0600);
}

std::optional<ResumeRecord> ReadResumeRecord(const std::string& download) {
  auto text = platform::ReadWholeFile(ResumeRecordPath(download), kMaxRecordSize);
  if (!text.ok()) return std::nullopt;
  ResumeRecord record;
  int seen = 0;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // The first '=' splits the line, so a value may hold more of them; a line with none, even a
    // blank one, voids the record.
    const auto eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    bool ok = true;
    if (key == "product") {
      record.product = value;
    } else if (key == "version") {
      ok = ParseNumber(value, &record.version);
    } else if (key == "file") {
      record.file = value;
    } else if (key == "size") {
      ok = ParseNumber(value, &record.size);
    } else if (key == "server") {
      record.server = value;
    } else {
      continue;  // a later writer's key
    }
    if (!ok) return std::nullopt;
    ++seen;
  }
  // A version of 0 and an empty file or server value still pass.
  if (seen < 5 || record.size == 0 || record.product.empty()) return std::nullopt;
  return record;
}

void DeleteDownload(const std::string& download) {
  std::error_code ignored;
  // Both removals are tried whatever the first one meets; a file that is not there is no error.
  std::filesystem::remove(download, ignored);
  std::filesystem::remove(ResumeRecordPath(download), ignored);
}

}  // namespace update
