// Key paths as people type them: "SOFTWARE\Mirthworks\Tumbly\RunParam" is
// under HKEY_LOCAL_MACHINE; a leading "HKEY_LOCAL_MACHINE\" or "HKLM\" (and
// "HKEY_CURRENT_USER\", "HKCU\") names the root, in any case.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry.h"

namespace regtool {

struct KeyPath {
  platform::HKEY root = platform::HKEY_LOCAL_MACHINE;
  std::u16string path;  // below the root, as typed; may be empty
  std::string display;  // the root's full name and the path, for messages
};

KeyPath ParseKeyPath(std::string_view text);

}  // namespace regtool
