// The rules for names that come from the update server and become paths
// below our folders or registry value names. A server is outside our
// control: a name that could lead out of its folder is refused, never
// mended into another name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace update {

// The longest product or sub-product name a request can carry.
inline constexpr std::size_t kMaxProductNameChars = 62;

// Whether a file name from the server names a file below the download
// folder: not empty, relative, no drive, no ".." component ("\" and "/"
// both separate), no control characters. Folders inside are allowed.
bool IsSafeDownloadName(std::u16string_view name);

// Whether a sub-product name may be used at all: a safe download name of
// one component (no separator), 1 to 62 units. It becomes the download
// file, the install folder and the version's registry value name.
bool IsSafeProductName(std::u16string_view name);

// `name` as it may be shown: control characters appear as \xNN, so a
// hostile name cannot rewrite a terminal line.
std::u16string PrintableName(std::u16string_view name);

}  // namespace update
