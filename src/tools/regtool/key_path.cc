/*
 * Splits a typed key path into a root handle, the path below it and a full name for messages. The
 * first component is compared with a table of root names; if none matches, the whole text is a
 * path under the first table entry.
 */
#include "key_path.h"

#include "platform/compiler_warnings.h"
#include "platform/wide_string.h"

namespace regtool {
namespace {

struct Root {
  std::u16string_view name;
  std::u16string_view alias;
  platform::HKEY key;
};

constexpr Root kRoots[] = {
    {u"HKEY_LOCAL_MACHINE", u"HKLM", platform::HKEY_LOCAL_MACHINE},
    {u"HKEY_CURRENT_USER", u"HKCU", platform::HKEY_CURRENT_USER},
};

}  // namespace

KeyPath ParseKeyPath(std::string_view text) {
  std::u16string wide = platform::Utf8ToUtf16(text);
  std::u16string_view first = std::u16string_view(wide).substr(0, wide.find(u'\\'));
  KeyPath result;
  result.path = wide;
  std::u16string_view root_name = kRoots[0].name;
  for (const Root& root : kRoots) {
    if (platform::EqualsAsciiNoCase(first, root.name) ||
        platform::EqualsAsciiNoCase(first, root.alias)) {
      result.root = root.key;
      // Skips the root and its backslash. For a bare "HKLM", size + 1 is 5 but the text has 4
      // characters; the min keeps substr from throwing and leaves an empty path.
      result.path = wide.substr(std::min(wide.size(), first.size() + 1));
      root_name = root.name;
      break;
    }
  }
  while (!result.path.empty() && result.path.back() == u'\\') result.path.pop_back();
  result.display = platform::Utf16ToUtf8(root_name);
  UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
  if (!result.path.empty()) result.display += "\\" + platform::Utf16ToUtf8(result.path);
  UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE
  return result;
}

}  // namespace regtool
