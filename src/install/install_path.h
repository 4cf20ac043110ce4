// Path helpers of the install steps. Paths inside the system are UTF-16 and
// may carry "\" from data; the file system sees UTF-8 with "/"
// (Vela3D::File::ToNativePath).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace install {

// The longest installation folder the updater works with, in UTF-16 units:
// what every use of it (the start check, the product phase, the game
// launch) can read back from the registry store.
inline constexpr std::size_t kMaxInstallPath = 255;

// The installation folder registered under InstallPathList as
// `value_name` ("TumblyNL.main"): an absolute path of 1 to kMaxInstallPath
// units. Fails, with a line naming the value and the reason, when it is not
// registered, not text, empty, relative or longer. Never creates the key.
// *registered, when given, tells whether the value exists at all.
platform::Result<std::u16string> ReadInstallPath(std::u16string_view value_name,
                                                 bool* registered = nullptr);

// Whether a relative path taken from data stays inside its base folder: not
// absolute, no drive ("x:"), and no ".." part that climbs above the start.
// "\" and "/" both separate.
bool IsContainedRelativePath(std::u16string_view path);

// The name of a ZIP entry as the install uses it: "\" made "/", empty and
// "." parts dropped, ".." taking back the part before it, a trailing "/" (a
// folder entry) kept. False when the name is absolute, carries a drive
// ("x:") or climbs out of its folder. "./" alone gives "".
bool NormalizeEntryName(std::u16string_view tpName, std::u16string* normalized);

// The part after the last "\" or "/"; the whole path when it holds none.
std::u16string_view FileNameOf(std::u16string_view path);

}  // namespace install

namespace install {

// Whether `native_path` (UTF-8, "/") lies inside the folder `base` once
// symbolic links are resolved: its deepest existing ancestor must resolve
// to `base` or below it. Parts that do not exist yet are taken as they are
// (the caller has checked them with IsContainedRelativePath).
bool StaysInsideFolder(const std::string& base, const std::string& native_path);

// A symbolic link that leads out of a base folder or to nothing.
struct LinkLeadingOut {
  std::string link;      // as the path being checked spells it
  std::string leads_to;  // absolute: where the chain of links ends, or the name that is missing
  bool dangling = false;
};

// The first symbolic link on the way from `base` down to `native_path`
// (which starts with `base`; `native_path` itself included) whose chain of
// links ends outside `base`, or at nothing; none when every link there
// stays inside. Parts that do not exist end the walk.
std::optional<LinkLeadingOut> FindLinkLeadingOut(const std::string& base,
                                                 const std::string& native_path);

// Where the symbolic link `link` leads, once every link on the way is
// followed: its real path when it stays inside `base`, else what leads out
// (also when `link` is no link: then it is its own real path).
struct FollowedLink {
  std::string real;  // set when inside
  std::optional<LinkLeadingOut> out;
};
FollowedLink FollowInside(const std::string& base, const std::string& link);

// "symbolic link L leads outside B, to T" or "symbolic link L leads to T,
// which does not exist"; `base_name` says what B is.
std::string DescribeLink(const LinkLeadingOut& link, const std::string& base_name);

}  // namespace install
