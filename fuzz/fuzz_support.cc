/*
 * Gives the fuzz targets their per-process disk space, record framing and abort-on-violation
 * check. The first call that needs a folder creates a uniquely named scratch root and registers
 * its removal at exit; FreshFolder then empties and recreates named subfolders there, so a target
 * can reuse one name for input after input. SplitRecords undoes the framing that EncodeRecords
 * writes. A false condition in Require, which WriteBytes also goes through, ends in abort, which
 * the fuzzing driver sees as a crash.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "diag/crash_reporter.h"
#include "diag/report_error.h"
#include "platform/event_loop.h"

namespace fuzz {
namespace {

class SilentPresenter : public diag::ReportPresenter {
 public:
  void ShowMessageBox(std::u16string_view, std::u16string_view, Icon) override {}
};

// Memory-backed when there is such a folder: targets create and remove
// files for every input, which costs milliseconds on a journalling disk.
std::filesystem::path MakeRoot() {
  std::error_code ec;
  std::filesystem::path base = ::access("/dev/shm", W_OK) == 0
                                   ? std::filesystem::path("/dev/shm")
                                   : std::filesystem::temp_directory_path(ec);
  std::string pattern = (base / "tumbly-fuzz-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

}  // namespace

const std::filesystem::path& ScratchRoot() {
  static const std::filesystem::path root = [] {
    auto path = MakeRoot();
    static const std::filesystem::path* remove_at_exit = nullptr;
    static std::filesystem::path kept;
    kept = path;
    remove_at_exit = &kept;
    // The handler captures nothing, so it reaches the path through statics. kept is constructed
    // before atexit is called and is therefore still alive when the handler runs.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*remove_at_exit, ec);
    });
    return path;
  }();
  return root;
}

std::filesystem::path FreshFolder(const std::string& name) {
  auto path = ScratchRoot() / name;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  std::filesystem::create_directories(path);
  return path;
}

void WriteBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  Require(out.good(), "scratch file written");
}

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::span<const std::uint8_t>> SplitRecords(std::span<const std::uint8_t> input) {
  std::vector<std::span<const std::uint8_t>> records;
  while (input.size() >= 2) {
    std::size_t length = input[0] | (static_cast<std::size_t>(input[1]) << 8);
    input = input.subspan(2);
    // A length past the end is cut to what is left: 05 00 'a' 'b' gives one record of 2 bytes. A
    // lone last byte makes no record. The spans point into the caller's buffer.
    length = std::min(length, input.size());
    records.push_back(input.first(length));
    input = input.subspan(length);
  }
  return records;
}

std::vector<std::uint8_t> EncodeRecords(const std::vector<std::vector<std::uint8_t>>& records) {
  std::vector<std::uint8_t> out;
  for (const auto& record : records) {
    // Low byte first: 300 becomes 2C 01. A record must stay within 65535 bytes to fit.
    out.push_back(static_cast<std::uint8_t>(record.size() & 0xFF));
    out.push_back(static_cast<std::uint8_t>(record.size() >> 8));
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

void Init() {
  diag::UninstallCrashReporter();
  QuietReports();
}

void QuietReports() {
  static SilentPresenter presenter;
  diag::SetReportPresenter(&presenter);
}

void ResetLoop() {
  auto& loop = platform::EventLoop::Get();
  // Pumping comes first so that a quit requested by pending work is cleared as well.
  loop.PumpPending();
  loop.ClearQuit();
}

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

}  // namespace fuzz
