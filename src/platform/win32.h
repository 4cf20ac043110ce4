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

// file_system.h names functions as the system's A/W macros do.
#undef DeleteFile
#undef CopyFile
#undef MoveFile
#undef CreateFile
#undef CreateProcess

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/wide_string.h"

namespace platform::win32 {

// The system's wide strings are UTF-16 in wchar_t; ours are char16_t.
inline const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}
inline std::u16string_view FromWide(const wchar_t* text, std::size_t size) {
  return {reinterpret_cast<const char16_t*>(text), size};
}

// A system handle, closed when its owner goes. INVALID_HANDLE_VALUE and
// null both count as none (CreateFileW gives the one, OpenProcess the
// other).
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : m_handle(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : m_handle(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  HANDLE get() const { return m_handle; }
  HANDLE release() {
    HANDLE handle = m_handle;
    m_handle = INVALID_HANDLE_VALUE;
    return handle;
  }
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (valid()) ::CloseHandle(m_handle);
    m_handle = handle;
  }
  bool valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }

 private:
  HANDLE m_handle = INVALID_HANDLE_VALUE;
};

// A UTF-8 path of our API as the W functions take it. An absolute path,
// and any path near MAX_PATH, is made full (".", ".." and "/" resolved as
// the system would) and gets the "\\\\?\\" prefix, which lifts MAX_PATH for
// it and for every path built on it (what std::filesystem walks below it).
inline std::wstring WidePath(std::string_view utf8) {
  const std::u16string units = Utf8ToUtf16(utf8);
  std::wstring path(units.begin(), units.end());
  const bool drive = path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
  const bool unc = path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') &&
                   (path[1] == L'\\' || path[1] == L'/');
  if (path.rfind(L"\\\\?\\", 0) == 0 || (!drive && !unc && path.size() < MAX_PATH - 12)) {
    for (wchar_t& c : path) {
      if (c == L'/') c = L'\\';
    }
    return path;
  }
  std::wstring full(path.size() + MAX_PATH, L'\0');
  DWORD size =
      ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (size >= full.size()) {
    full.resize(size);
    size = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (size == 0 || size >= full.size()) return path;
  full.resize(size);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The errno closest to a system error code, for the SystemErrors our API
// returns (callers test EEXIST, ENOENT, EACCES, ...).
inline int ErrnoOf(DWORD code) {
  switch (code) {
    case 2:    // ERROR_FILE_NOT_FOUND
    case 3:    // ERROR_PATH_NOT_FOUND
    case 15:   // ERROR_INVALID_DRIVE
    case 161:  // ERROR_BAD_PATHNAME
    case 123:  // ERROR_INVALID_NAME
      return ENOENT;
    case 5:   // ERROR_ACCESS_DENIED
    case 32:  // ERROR_SHARING_VIOLATION
    case 33:  // ERROR_LOCK_VIOLATION
      return EACCES;
    case 80:   // ERROR_FILE_EXISTS
    case 183:  // ERROR_ALREADY_EXISTS
      return EEXIST;
    case 145:  // ERROR_DIR_NOT_EMPTY
      return ENOTEMPTY;
    case 267:  // ERROR_DIRECTORY
      return ENOTDIR;
    case 6:  // ERROR_INVALID_HANDLE
      return EBADF;
    case 39:   // ERROR_HANDLE_DISK_FULL
    case 112:  // ERROR_DISK_FULL
      return ENOSPC;
    case 8:   // ERROR_NOT_ENOUGH_MEMORY
    case 14:  // ERROR_OUTOFMEMORY
      return ENOMEM;
    case 87:  // ERROR_INVALID_PARAMETER
      return EINVAL;
    case 17:  // ERROR_NOT_SAME_DEVICE
      return EXDEV;
    case 206:  // ERROR_FILENAME_EXCED_RANGE
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}
// The errno of the calling thread's last error, also stored in errno.
inline int SetErrnoFromLastError() {
  errno = ErrnoOf(::GetLastError());
  return errno;
}

}  // namespace platform::win32
