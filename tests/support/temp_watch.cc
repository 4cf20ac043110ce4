/*
 * Catches a program in the middle of writing by polling folders for files whose names match the
 * platform's temporary-file pattern. The kill function looks at one folder level and at sizes,
 * while the listing function walks a whole tree and ignores size. Both use error codes, so a
 * folder that is missing or cannot be read counts as holding nothing.
 */
#include "support/temp_watch.h"

#include <signal.h>

#include <thread>

#include "platform/temp_file.h"

namespace support {
namespace {

namespace fs = std::filesystem;

bool HoldsTemp(const fs::path& folder, std::uint64_t min_bytes) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!platform::IsTempFileName(it->path().filename().string())) continue;
    // The writer may rename or remove the file between listing and sizing; its own error code lets
    // the scan go on to the next entry.
    std::error_code size_ec;
    const std::uintmax_t size = it->file_size(size_ec);
    if (!size_ec && size >= min_bytes) return true;
  }
  return false;
}

}  // namespace

bool KillWhileWritingTemp(Child& child, const std::vector<fs::path>& folders,
                          std::uint64_t min_bytes, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < until) {
    // Checked before each scan, so a file left by a program that already ended is not taken for
    // one being written.
    if (child.Wait(std::chrono::milliseconds(0))) return false;
    for (const fs::path& folder : folders) found = found || HoldsTemp(folder, min_bytes);
    if (!found) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  child.Signal(SIGKILL);
  const std::optional<int> code = child.Wait(std::chrono::seconds(20));
  // The child may finish between the scan and the signal, so the way it ended is checked as well.
  return found && code && child.end_signal() == SIGKILL;
}

std::vector<std::string> TempFilesBelow(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (platform::IsTempFileName(it->path().filename().string())) {
      found.push_back(fs::relative(it->path(), root).string());
    }
  }
  return found;
}

}  // namespace support
