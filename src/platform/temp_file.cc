#include "platform/temp_file.h"

#include <dirent.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include "platform/fd_io.h"

namespace platform {
namespace {

constexpr int kMaxDepth = 32;
// Entries one sweep lists at most: a tree far larger than an installation
// (a home folder registered by mistake) is not walked to its end.
constexpr std::size_t kMaxEntries = 1000000;

// Seconds since the epoch at boot, from /proc/stat; nullopt when unknown.
std::optional<std::int64_t> BootTime() {
  static const std::optional<std::int64_t> boot = []() -> std::optional<std::int64_t> {
    auto text = ReadWholeFile("/proc/stat", 1 << 20);
    if (!text) return std::nullopt;
    const std::size_t at = text->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    return std::strtoll(text->c_str() + at + 7, nullptr, 10);
  }();
  return boot;
}

// Whether process `pid` may still be writing a file last changed at
// `changed`: it runs and started before then. Unknown counts as yes.
bool MayBeWriting(pid_t pid, const struct timespec& changed) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return !(::kill(pid, 0) != 0 && errno == ESRCH);
  char text[1024];
  const ssize_t n = ReadAll(fd.get(), text, sizeof text - 1);
  if (n <= 0) return true;
  text[n] = '\0';
  // The name in parentheses may hold anything; the fields follow the last ')'.
  const char* close = std::strrchr(text, ')');
  if (close == nullptr) return true;
  char state = 0;
  unsigned long long start_ticks = 0;
  // state is field 3, starttime field 22.
  if (std::sscanf(
          close + 1,
          " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
          &state, &start_ticks) != 2) {
    return true;
  }
  // A zombie writes nothing any more.
  if (state == 'Z' || state == 'X') return false;
  const std::optional<std::int64_t> boot = BootTime();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks <= 0) return true;
  const std::int64_t started = *boot + static_cast<std::int64_t>(start_ticks / ticks);
  // Changed before that process started: an earlier process with the same
  // id wrote it. The boot time is whole seconds, hence the slack.
  return changed.tv_sec >= started - 2;
}

}  // namespace

UniqueFd CreateTempFile(const std::string& path, mode_t mode, int access) {
  UniqueFd fd(::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return fd;
  // Where the file system has no locks the file is written unlocked; the
  // sweep cannot lock it either and leaves it alone.
  while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  return fd;
}

Result<TempFile> CreateTempFileBeside(const std::string& target, mode_t mode, int access) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    TempFile file;
    file.path = TempPathBeside(target);
    file.fd = CreateTempFile(file.path, mode, access);
    if (file.fd.valid()) return file;
    if (errno != EEXIST) break;
  }
  const int error = errno;
  return Status::SystemError("cannot create a file beside " + target + ": " + std::strerror(error),
                             error);
}

void TempFileSweep::Folder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return;
  Walk(fd.release(), st.st_dev, 0, false);
}

void TempFileSweep::Tree(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return;
  Walk(fd.release(), st.st_dev, 0, true);
}

void TempFileSweep::Beside(const std::string& target) {
  const auto [folder, start] = TempNameStart(target);
  const std::string path = folder.empty() ? "." : folder;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return;
  Walk(fd.release(), st.st_dev, 0, false, start);
}

// Takes `fd` over. Only names of the temporary form cost more than the
// listing itself: no stat for any other file.
void TempFileSweep::Walk(int fd, dev_t device, int depth, bool tree, std::string_view only) {
  UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  const FolderId id{st.st_dev, st.st_ino};
  if (m_trees.count(id) != 0) return;
  // A folder looked at in part is not taken as done.
  const bool check = only.empty() ? m_checked.insert(id).second : m_checked.count(id) == 0;
  if (tree) m_trees.insert(id);
  if (!check && !tree) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(owned.release()), &::closedir);
  if (!dir) return;
  const int dir_fd = ::dirfd(dir.get());
  while (struct dirent* entry = ::readdir(dir.get())) {
    if (++m_listed > kMaxEntries) return;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    unsigned char type = entry->d_type;
    pid_t pid = 0;
    const bool temporary =
        check && std::string_view(name).starts_with(only) && IsTempFileName(name, &pid);
    if (type == DT_UNKNOWN && (tree || temporary)) {
      struct stat entry_st;
      if (::fstatat(dir_fd, name, &entry_st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(entry_st.st_mode) ? DT_DIR : S_ISREG(entry_st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (!tree || depth >= kMaxDepth) continue;
      UniqueFd sub(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat sub_st;
      if (!sub.valid() || ::fstat(sub.get(), &sub_st) != 0 || sub_st.st_dev != device) continue;
      Walk(sub.release(), device, depth + 1, true);
    } else if (type == DT_REG && temporary) {
      Consider(dir_fd, name, pid);
    }
  }
}

void TempFileSweep::Consider(int folder_fd, const char* name, pid_t pid) {
  UniqueFd fd(::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (MayBeWriting(pid, st.st_mtim) || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    ++m_kept;
    return;
  }
  // Removed under the lock, and only when the name still is the file
  // that was checked.
  struct stat now;
  if (::fstatat(folder_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    return;
  }
  if (::unlinkat(folder_fd, name, 0) != 0) return;
  ++m_removed;
  m_removed_bytes += static_cast<std::uint64_t>(st.st_size);
}

}  // namespace platform
