#include "platform/debug_output.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/wide_string.h"

namespace platform {
namespace {

// Read once at static initialisation so the signal-safe path never calls
// getenv.
const bool g_enabled = std::getenv("UPDATER_DEBUG") != nullptr;

void WriteAll(const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(STDERR_FILENO, bytes, size);
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

bool DebugOutputEnabled() { return g_enabled; }

void DebugOutput(std::string_view text) {
  if (!g_enabled) return;
  std::string line(text);
  line.push_back('\n');
  WriteAll(line.data(), line.size());
}

void DebugOutput(std::u16string_view text) {
  if (!g_enabled) return;
  DebugOutput(Utf16ToUtf8(text));
}

void DebugOutputRaw(const char* bytes, std::size_t size) {
  if (g_enabled) WriteAll(bytes, size);
}

}  // namespace platform
