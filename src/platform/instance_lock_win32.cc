// The lock is a LockFileEx range lock on the lock file, which the system
// drops with the handle, at any exit too. Not here yet: passing the lock to
// a child and the "come to the front" bell, which need the event loop.
#include <fcntl.h>
#include <io.h>

#include <cstring>

#include "platform/file_system.h"
#include "platform/instance_lock.h"
#include "platform/win32.h"

namespace platform {
namespace {

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LastErrorText() { return std::strerror(win32::ErrnoOf(::GetLastError())); }

}  // namespace

class InstanceLock::Bell {};

InstanceLock::InstanceLock(std::string path, UniqueFd fd)
    : m_path(std::move(path)), m_fd(std::move(fd)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() { m_bell.reset(); }

Result<InstanceLock> InstanceLock::Acquire(const std::string& path) {
  if (auto status = CreateFolders(FolderOf(path)); !status.ok()) return status;
  win32::UniqueHandle file(::CreateFileW(win32::WidePath(path).c_str(),
                                         GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid())
    return Status::Error("cannot open the lock file " + path + ": " + LastErrorText());
  OVERLAPPED whole{};
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
      return InstanceLock(path, UniqueFd());
    }
    return Status::Error("cannot lock " + path + ": " + std::strerror(win32::ErrnoOf(code)));
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDWR | _O_BINARY);
  if (fd < 0) return Status::Error("cannot lock " + path + ": " + std::strerror(errno));
  (void)file.release();  // the descriptor owns it, and with it the lock
  return InstanceLock(path, UniqueFd(fd));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the header's signature
Status InstanceLock::ListenForRing(std::function<void()> /*on_ring*/) {
  if (busy()) return Status::Error("the lock " + m_path + " is held by another process");
  return Status::Error("cannot listen on " + m_path + ".bell: not available on this system");
}

bool InstanceLock::Ring(const std::string& /*path*/) { return false; }

}  // namespace platform
