// Paths of the file access layer are UTF-16 and may carry "\" as separator,
// as paths from data do. Every such path becomes a native one through
// Vela3D::File::ToNativePath (engine/file.h): UTF-8, every "\" turned into
// "/".
#pragma once

namespace filesys {

// Whether the code unit separates folders ("/" or "\").
inline bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

}  // namespace filesys
