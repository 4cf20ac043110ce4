// The Windows API as the *_win32.cc files of this folder include it: lean,
// without min/max macros, and with the names our own headers define kept
// apart from the system's (SYSTEMTIME, the ERROR_* codes of last_error.h).
#pragma once

#ifndef _WIN32
#error "platform/win32.h is for the Windows implementation files only"
#endif

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// The system's SYSTEMTIME is reached as WIN32_SYSTEMTIME; ours
// (system_time.h) keeps the plain name.
#define SYSTEMTIME WIN32_SYSTEMTIME
#define PSYSTEMTIME WIN32_PSYSTEMTIME
#define LPSYSTEMTIME WIN32_LPSYSTEMTIME
#include <windows.h>
#undef SYSTEMTIME
#undef PSYSTEMTIME
#undef LPSYSTEMTIME

// last_error.h declares these codes as constants of namespace platform; the
// system's macros of the same names would rewrite them.
#undef ERROR_SUCCESS
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_ACCESS_DENIED
#undef ERROR_INVALID_HANDLE
#undef ERROR_INVALID_PARAMETER
#undef ERROR_BAD_PATHNAME
#undef ERROR_ALREADY_EXISTS
#undef ERROR_MORE_DATA
#undef ERROR_REGISTRY_CORRUPT
#undef ERROR_REGISTRY_IO_FAILED
#undef ERROR_KEY_DELETED
#undef ERROR_UNSUPPORTED_TYPE

#include <string>
#include <string_view>

namespace platform::win32 {

// The system's wide strings are UTF-16 in wchar_t; ours are char16_t.
inline const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}
inline std::u16string_view FromWide(const wchar_t* text, std::size_t size) {
  return {reinterpret_cast<const char16_t*>(text), size};
}

}  // namespace platform::win32
