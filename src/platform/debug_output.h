// The debugger output of the system: one line on stderr, written only when
// the environment variable UPDATER_DEBUG is set (to anything).
#pragma once

#include <string_view>

namespace platform {

bool DebugOutputEnabled();

// Writes `text` and a line feed. The wide form converts to UTF-8.
void DebugOutput(std::string_view text);
void DebugOutput(std::u16string_view text);

// For signal handlers: the bytes as they are, written whole, no
// allocation, no line feed added. Ignores UPDATER_DEBUG's cached state and
// looks at the environment once at start-up instead.
void DebugOutputRaw(const char* bytes, std::size_t size);

}  // namespace platform
