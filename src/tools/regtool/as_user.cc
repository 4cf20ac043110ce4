/*
 * Looks the user up in the password database, then switches the process's ids and finally its
 * environment. Each stage starts only when the one before has succeeded, so an unknown user or a
 * missing home folder changes nothing.
 */
#include "as_user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace regtool {

using platform::Status;

Status BecomeUser(const std::string& name) {
  const std::string what = "--user " + name + ": ";
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(1 << 16);
  // Returns its error number directly, not in errno. An unknown name is no error: it gives 0 with
  // `found` null. The strings in `entry` point into `buffer`, so `home` is a copy.
  const int error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (error != 0)
    return Status::Error(what + "cannot read the user database: " + std::strerror(error));
  if (found == nullptr) return Status::Error(what + "no such user");
  const std::string home = entry.pw_dir != nullptr ? entry.pw_dir : "";
  if (home.empty() || home[0] != '/') return Status::Error(what + "the user has no home folder");
  if (entry.pw_uid != ::geteuid() || entry.pw_uid != ::getuid()) {
    if (::geteuid() != 0) return Status::Error(what + "only root can write another user's store");
    // The user id goes last, because setting the groups needs the root rights that setuid gives
    // up.
    if (::initgroups(name.c_str(), entry.pw_gid) != 0 || ::setgid(entry.pw_gid) != 0 ||
        ::setuid(entry.pw_uid) != 0) {
      return Status::Error(what + "cannot become the user: " + std::strerror(errno));
    }
    // Root's rights must be gone for good, not kept in the saved user id.
    if (entry.pw_uid != 0 && ::setuid(0) == 0) {
      return Status::Error(what + "root's rights could not be given up");
    }
  }
  ::setenv("HOME", home.c_str(), 1);
  for (const char* variable :
       {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    ::unsetenv(variable);
  }
  return Status::Ok();
}

}  // namespace regtool
