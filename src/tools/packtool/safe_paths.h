// Member paths come from the archive, so they are outside input: they must
// name a place inside the folder they are extracted to.
#pragma once

#include <filesystem>
#include <string>

#include "platform/status.h"

namespace packtool {

// True for a relative path of non-empty components, none "." or "..".
// A backslash counts as a separator.
bool IsSafeRelativePath(const std::string& path);

// Makes base/relative a folder, creating what is missing, and refuses to
// step through a symbolic link or anything else that is not a folder.
platform::Status MakeFolderInside(const std::filesystem::path& base, const std::string& relative);

// Creates or truncates base/relative (its folder already made) without
// following a symbolic link at the last step, and writes the bytes.
platform::Status WriteFileInside(const std::filesystem::path& base, const std::string& relative,
                                 const void* bytes, std::size_t size);

}  // namespace packtool
