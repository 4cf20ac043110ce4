#include "install/install_path.h"

#include "platform/wide_string.h"

namespace install {

std::string NativePath(std::u16string_view tpPath) {
  std::u16string slashed(tpPath);
  for (char16_t& c : slashed) {
    if (c == u'\\') c = u'/';
  }
  return platform::Utf16ToUtf8(slashed);
}

bool IsContainedRelativePath(std::u16string_view tpPath) {
  if (tpPath.empty()) return false;
  if (tpPath[0] == u'/' || tpPath[0] == u'\\') return false;
  if (tpPath.find(u':') != std::u16string_view::npos) return false;
  int depth = 0;
  std::size_t start = 0;
  while (start <= tpPath.size()) {
    std::size_t end = tpPath.find_first_of(u"/\\", start);
    if (end == std::u16string_view::npos) end = tpPath.size();
    std::u16string_view part = tpPath.substr(start, end - start);
    if (part == u"..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != u".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

std::u16string_view FileNameOf(std::u16string_view tpPath) {
  std::size_t slash = tpPath.find_last_of(u"/\\");
  return slash == std::u16string_view::npos ? tpPath : tpPath.substr(slash + 1);
}

}  // namespace install
