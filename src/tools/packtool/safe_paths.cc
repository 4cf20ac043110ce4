/*
 * Turns member paths into folders and files below a base folder. A path is split at either kind of
 * slash and judged component by component; MakeFolderInside then walks it from the base down, and
 * WriteFileInside fills a file whose folder already stands.
 */
#include "tools/packtool/safe_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace packtool {
namespace {

// Keeps empty components, which is what exposes odd slashes: "/etc" gives "" and "etc", and "a//b"
// gives "a", "" and "b", so IsSafeRelativePath refuses both.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts(1);
  for (char c : path) {
    if (c == '/' || c == '\\') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

// Reads errno, so call it straight after the failed call.
platform::Status Errno(const std::string& what, const std::filesystem::path& path) {
  return platform::Status::Error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

bool IsSafeRelativePath(const std::string& path) {
  if (path.empty()) return false;
  for (const std::string& part : Components(path)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

platform::Status MakeFolderInside(const std::filesystem::path& base, const std::string& relative) {
  if (!IsSafeRelativePath(relative)) {
    return platform::Status::Error("unsafe member path '" + relative + "'");
  }
  std::filesystem::path at = base;
  for (const std::string& part : Components(relative)) {
    at /= part;
    // lstat reports a link itself rather than its target, so a link to a folder fails the S_ISDIR
    // test below.
    struct stat info {};
    if (lstat(at.c_str(), &info) != 0) {
      if (errno != ENOENT || mkdir(at.c_str(), 0777) != 0) return Errno("cannot make folder", at);
      continue;
    }
    if (!S_ISDIR(info.st_mode)) {
      return platform::Status::Error("not a folder (or a symbolic link): " + at.string());
    }
  }
  return platform::Status::Ok();
}

platform::Status WriteFileInside(const std::filesystem::path& base, const std::string& relative,
                                 const void* bytes, std::size_t size) {
  // A backslash is an ordinary file name character here, so "tex\hero.dds" must become
  // "tex/hero.dds" to land in the folder MakeFolderInside made.
  std::string native = relative;
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  const std::filesystem::path path = base / native;
  platform::UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return Errno("cannot create", path);
  // Closing can report a write error that came late, so its result counts too.
  if (!platform::WriteAll(fd.get(), bytes, size) || fd.close() != 0) {
    return Errno("cannot write", path);
  }
  return platform::Status::Ok();
}

}  // namespace packtool
