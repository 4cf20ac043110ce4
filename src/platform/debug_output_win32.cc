#include <cstdlib>
#include <string>

#include "platform/debug_output.h"
#include "platform/wide_string.h"
#include "platform/win32.h"

namespace platform {
namespace {

// Read once at static initialisation, as on the other systems, so the raw
// path never looks at the environment.
const bool g_enabled = std::getenv("UPDATER_DEBUG") != nullptr;

void WriteStderr(const char* bytes, std::size_t size) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  while (size > 0) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(size > 0x10000 ? 0x10000 : size);
    if (WriteFile(err, bytes, chunk, &written, nullptr) == 0 || written == 0) return;
    bytes += written;
    size -= written;
  }
}

}  // namespace

bool DebugOutputEnabled() { return g_enabled; }

void DebugOutput(std::string_view text) {
  if (!g_enabled) return;
  std::string line(text);
  line.push_back('\n');
  WriteStderr(line.data(), line.size());
  // A debugger attached to the process sees the line too.
  OutputDebugStringA(line.c_str());
}

void DebugOutput(std::u16string_view text) {
  if (!g_enabled) return;
  DebugOutput(Utf16ToUtf8(text));
}

void DebugOutputRaw(const char* bytes, std::size_t size) {
  if (g_enabled) WriteStderr(bytes, size);
}

}  // namespace platform
