// Paths of the file access layer are UTF-16 and may carry "\" as separator,
// as paths from data do. Every such path becomes a native one here: UTF-8,
// every "\" turned into "/".
#pragma once

#include <string>
#include <string_view>

namespace filesys {

std::string ToNativePath(std::u16string_view path);

// Whether the code unit separates folders ("/" or "\").
inline bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

}  // namespace filesys
