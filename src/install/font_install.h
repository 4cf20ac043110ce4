// InstallFont: puts one font of a product into the player's fonts folder
// (the setting folders.fonts, created when missing), records it in the
// registry store under the Windows fonts key (value: the file name without
// its extension; data: the file name), adds it to fontconfig for this
// process, and has fontconfig's cache rebuilt for the folder (fc-cache,
// started detached: other programs see the font once it has run).
//
// Each failure is shown and stops this font only:
// "Font Copy Failed [src->dst]", "Font RegSet Failed [value/file]",
// "AddFontResource Failed [dst]". A value name above 63 characters is not
// written (the RegSet failure).
#pragma once

#include <string>

namespace install {

inline constexpr std::size_t kFontValueNameLimit = 63;

// `folder` is the fonts folder; empty installs nothing.
void InstallFont(const std::u16string& tpFontPath, const std::string& folder);

}  // namespace install
