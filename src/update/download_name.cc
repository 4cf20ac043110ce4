/*
 * Judges names by scanning their UTF-16 units and makes them fit to show. The product check adds
 * its own limits on top of the download check; both only accept or refuse, and only the display
 * function builds new text.
 */
#include "update/download_name.h"

#include "filesys/native_path.h"

namespace update {
namespace {

bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool IsSafeDownloadName(std::u16string_view name) {
  if (name.empty() || filesys::IsSeparator(name[0])) return false;
  if (name.find(u':') != std::u16string_view::npos) return false;
  for (char16_t c : name) {
    if (IsControl(c)) return false;
  }
  std::size_t start = 0;
  // Component by component: "a/.." is cut into "a" and ".." and refused, while "a..b" is one
  // component and passes. The bound includes size() because a trailing separator leaves one last,
  // empty component.
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !filesys::IsSeparator(name[end])) ++end;
    if (name.substr(start, end - start) == u"..") return false;
    start = end + 1;
  }
  return true;
}

bool IsSafeProductName(std::u16string_view name) {
  if (name.size() > kMaxProductNameChars || !IsSafeDownloadName(name)) return false;
  for (char16_t c : name) {
    if (filesys::IsSeparator(c)) return false;
  }
  // "." names the folder itself: the sub-product would be installed over
  // the product.
  return name != u".";
}

std::u16string PrintableName(std::u16string_view name) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string out;
  for (char16_t c : name) {
    if (!IsControl(c)) {
      out += c;
      continue;
    }
    // Two digits are enough, as IsControl matches nothing above 0x9F: 0x1B becomes \x1B.
    out += u"\\x";
    out += kHex[(c >> 4) & 0xF];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace update
