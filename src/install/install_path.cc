/*
 * Checks paths that come from data in two stages, and reads the installation folder from the
 * registry store. The first stage looks at the text alone, on UTF-16 names with either separator,
 * and touches no file. The second works on UTF-8 native paths and asks the file system: both sides
 * are resolved with realpath and then compared as text, so a path counts as inside by where its
 * links end. No state is kept between calls, so an answer holds only for the links as they stood
 * at that moment.
 */
#include "install/install_path.h"

#include <vector>

#include "platform/last_error.h"
#include "platform/registry_settings.h"
#include "platform/wide_string.h"

namespace install {

// Depth counts the folders entered so far, and the walk fails the moment it drops below zero, even
// if later parts would climb back in. "a/../b" goes 1, 0, 1 and passes; "a/../../b" goes 1, 0, -1
// and fails. An empty path is refused.
bool IsContainedRelativePath(std::u16string_view path) {
  if (path.empty()) return false;
  if (path[0] == u'/' || path[0] == u'\\') return false;
  if (path.find(u':') != std::u16string_view::npos) return false;
  int depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(u"/\\", start);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string_view part = path.substr(start, end - start);
    if (part == u"..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != u".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// The parts are views into tpName, so it must not point into *normalized, which is cleared first
// and stays empty on failure. "a\.\b/../c/" keeps a, adds and drops b, adds c and gives "a/c/".
bool NormalizeEntryName(std::u16string_view tpName, std::u16string* normalized) {
  normalized->clear();
  if (tpName.empty() || tpName[0] == u'/' || tpName[0] == u'\\') return false;
  if (tpName.find(u':') != std::u16string_view::npos) return false;
  std::vector<std::u16string_view> parts;
  bool is_folder = false;  // ends in a separator, "." or ".."
  std::size_t start = 0;
  while (start < tpName.size()) {
    std::size_t end = tpName.find_first_of(u"/\\", start);
    if (end == std::u16string_view::npos) end = tpName.size();
    std::u16string_view part = tpName.substr(start, end - start);
    // Set anew for each part, so the last one decides: "a/b" is a file, while "a/b/" and "a/b/.."
    // are folders, the latter giving "a/".
    is_folder = end < tpName.size() || part == u"." || part == u"..";
    if (part == u"..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  for (std::u16string_view part : parts) {
    if (!normalized->empty()) normalized->push_back(u'/');
    normalized->append(part);
  }
  // Without the empty check "./" would become "/", an absolute path.
  if (is_folder && !normalized->empty()) normalized->push_back(u'/');
  return true;
}

std::u16string_view FileNameOf(std::u16string_view path) {
  std::size_t slash = path.find_last_of(u"/\\");
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace install

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace install {
namespace {

// realpath allocates the buffer when given null, hence the free. An empty result stands for a
// failure of whatever kind.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

bool IsInside(const std::string& real_base, const std::string& real) {
  if (real == real_base || real_base == "/") return true;
  // The byte after the prefix must be a separator, or "/opt/game2" would count as inside
  // "/opt/game".
  return real.size() > real_base.size() && real.compare(0, real_base.size(), real_base) == 0 &&
         real[real_base.size()] == '/';
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// For a chain of links that ends at nothing: the first name on the way
// that does not exist, absolute, for the message.
std::string MissingEnd(const std::string& link) {
  std::string hop = link;
  // As many hops as the kernel follows before it gives up (ELOOP).
  for (int i = 0; i < 40; ++i) {
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlink(hop.c_str(), text.data(), text.size());
    if (n <= 0) break;
    text.resize(static_cast<std::size_t>(n));
    // A relative link text counts from the folder that holds the link. That folder is resolved
    // first so that a leading ".." can be dropped as text: "../x" in /g/a gives /g/x.
    const std::string folder = RealPath(FolderOf(hop));
    std::string next = text.front() == '/' || folder.empty() ? text : folder + "/" + text;
    next = std::filesystem::path(next).lexically_normal().string();
    while (next.size() > 1 && next.back() == '/') next.pop_back();
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return next;
    if (!S_ISLNK(st.st_mode)) break;
    hop = std::move(next);
  }
  return hop;
}

}  // namespace

// The last part is cut off before the first lookup, so the path itself is not resolved, only the
// folders above it. With /g/new/sub/f and only /g on disk, the probe goes /g/new/sub, /g/new, /g
// and stops there.
bool StaysInsideFolder(const std::string& base, const std::string& native_path) {
  std::string real_base = RealPath(base);
  if (real_base.empty()) return false;
  std::string probe = native_path;
  std::string real;
  while (true) {
    std::size_t slash = probe.find_last_of('/');
    if (slash == std::string::npos) return false;
    probe.resize(slash == 0 ? 1 : slash);
    real = RealPath(probe);
    if (!real.empty() || probe == "/") break;
  }
  return IsInside(real_base, real);
}

FollowedLink FollowInside(const std::string& base, const std::string& link) {
  FollowedLink followed;
  const std::string real_base = RealPath(base);
  const std::string real = RealPath(link);
  if (real.empty() || real_base.empty()) {
    followed.out = LinkLeadingOut{link, MissingEnd(link), true};
  } else if (!IsInside(real_base, real)) {
    followed.out = LinkLeadingOut{link, real, false};
  } else {
    followed.real = real;
  }
  return followed;
}

// Goes down one name at a time with lstat, which reports a link at the end of the probe instead of
// following it. A link that stays inside is passed, and the names after it are then looked up in
// the folder it leads to.
std::optional<LinkLeadingOut> FindLinkLeadingOut(const std::string& base,
                                                 const std::string& native_path) {
  if (native_path.compare(0, base.size(), base) != 0) return std::nullopt;
  std::string probe = base;
  std::size_t start = base.size();
  while (start < native_path.size()) {
    std::size_t end = native_path.find('/', start);
    if (end == std::string::npos) end = native_path.size();
    if (end > start) {
      if (probe.empty() || probe.back() != '/') probe += '/';
      probe.append(native_path, start, end - start);
      struct stat st {};
      if (::lstat(probe.c_str(), &st) != 0) return std::nullopt;
      if (S_ISLNK(st.st_mode)) {
        FollowedLink followed = FollowInside(base, probe);
        if (followed.out) return followed.out;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string DescribeLink(const LinkLeadingOut& link, const std::string& base_name) {
  if (link.dangling) {
    return "symbolic link " + link.link + " leads to " + link.leads_to + ", which does not exist";
  }
  return "symbolic link " + link.link + " leads outside " + base_name + ", to " + link.leads_to;
}

}  // namespace install

namespace install {

platform::Result<std::u16string> ReadInstallPath(std::u16string_view value_name, bool* registered) {
  // Cleared again only when the store reports the value as not found; one that is too long or of
  // another type still counts as registered.
  if (registered != nullptr) *registered = true;
  std::string name = "the installation path (" + platform::Utf16ToUtf8(kInstallPathListKey) + ", " +
                     platform::Utf16ToUtf8(value_name) + ")";
  std::u16string path;
  CRegistryReader reader;
  if (!reader.ReadString(&path, kMaxInstallPath + 1, kInstallPathListKey, value_name)) {
    switch (platform::GetLastError()) {
      case platform::ERROR_MORE_DATA:
        return platform::Status::Error(name + " is longer than " + std::to_string(kMaxInstallPath) +
                                       " characters");
      case platform::ERROR_FILE_NOT_FOUND:
        if (registered != nullptr) *registered = false;
        return platform::Status::Error(name + " is not registered");
      case platform::ERROR_UNSUPPORTED_TYPE:
        return platform::Status::Error(name + " is not a text (REG_SZ)");
      default:
        return platform::Status::Error(name + " cannot be read");
    }
  }
  if (path.empty()) return platform::Status::Error(name + " is empty");
  // Every path the updater composes hangs below it: a relative one would
  // count from wherever the updater was started.
  if (path[0] != u'/') {
    return platform::Status::Error(name + " is not absolute: " + platform::Utf16ToUtf8(path));
  }
  return path;
}

}  // namespace install
