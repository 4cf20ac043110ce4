/*
 * Converts a UTF-16 path to UTF-8, then turns every backslash into a slash.
 */
#include "filesys/native_path.h"

#include "platform/wide_string.h"

namespace filesys {

std::string ToNativePath(std::u16string_view path) {
  std::string native = platform::Utf16ToUtf8(path);
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

}  // namespace filesys
