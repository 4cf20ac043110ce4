#include "platform/debug_output.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/fd_io.h"
#include "platform/wide_string.h"

namespace platform {
namespace {

// Read once at static initialisation so the signal-safe path never calls
// getenv.
const bool g_enabled = std::getenv("UPDATER_DEBUG") != nullptr;

}  // namespace

bool DebugOutputEnabled() { return g_enabled; }

void DebugOutput(std::string_view text) {
  if (!g_enabled) return;
  std::string line(text);
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

void DebugOutput(std::u16string_view text) {
  if (!g_enabled) return;
  DebugOutput(Utf16ToUtf8(text));
}

void DebugOutputRaw(const char* bytes, std::size_t size) {
  if (g_enabled) WriteAll(STDERR_FILENO, bytes, size);
}

}  // namespace platform
