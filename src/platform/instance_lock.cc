#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/event_loop.h"
#include "platform/file_system.h"

namespace platform {
namespace {

std::string ErrorText(int error) { return std::strerror(error); }

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BellPath(const std::string& lock_path) { return lock_path + ".bell"; }

int TryLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The descriptor a holder passed us, when it is open on the lock file and
// holds the lock: flock on the description that holds it succeeds again.
// Only one that came through exec counts (it cannot be close-on-exec);
// every descriptor of our own is.
UniqueFd AdoptPassed(const std::string& path) {
  int flags = ::fcntl(InstanceLock::kPassedFd, F_GETFD);
  if (flags < 0 || (flags & FD_CLOEXEC) != 0) return {};
  struct stat passed {};
  struct stat file {};
  if (::fstat(InstanceLock::kPassedFd, &passed) != 0 || !S_ISREG(passed.st_mode)) return {};
  if (::stat(path.c_str(), &file) != 0) return {};
  if (passed.st_dev != file.st_dev || passed.st_ino != file.st_ino) return {};
  if (TryLock(InstanceLock::kPassedFd) != 0) return {};
  // Ours from now on: nothing we start later inherits it by accident.
  (void)::fcntl(InstanceLock::kPassedFd, F_SETFD, FD_CLOEXEC);
  return UniqueFd(InstanceLock::kPassedFd);
}

bool BellAddress(const std::string& lock_path, sockaddr_un& address) {
  const std::string bell = BellPath(lock_path);
  address = {};
  address.sun_family = AF_UNIX;
  if (bell.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, bell.c_str(), bell.size() + 1);
  return true;
}

}  // namespace

class InstanceLock::Bell {
 public:
  Bell(std::string path, UniqueFd socket, std::function<void()> on_ring)
      : m_path(std::move(path)), m_socket(std::move(socket)), m_on_ring(std::move(on_ring)) {
    m_watch =
        EventLoop::Get().WatchFd(m_socket.get(), kIoRead, [this](int, unsigned) { AnswerAll(); });
  }
  ~Bell() {
    EventLoop::Get().UnwatchFd(m_watch);
    (void)::unlink(m_path.c_str());
  }
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;

 private:
  void AnswerAll() {
    for (;;) {
      UniqueFd caller(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!caller.valid()) return;
      caller.reset();
      m_on_ring();
    }
  }

  std::string m_path;
  UniqueFd m_socket;
  std::function<void()> m_on_ring;
  EventLoop::WatchId m_watch = EventLoop::kNoWatch;
};

InstanceLock::InstanceLock(std::string path, UniqueFd fd)
    : m_path(std::move(path)), m_fd(std::move(fd)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
// The bell goes before the lock, so no second start rings a socket whose
// holder has gone.
InstanceLock::~InstanceLock() { m_bell.reset(); }

Result<InstanceLock> InstanceLock::Acquire(const std::string& path) {
  if (UniqueFd passed = AdoptPassed(path); passed.valid()) {
    return InstanceLock(path, std::move(passed));
  }
  if (auto status = CreateFolders(FolderOf(path)); !status.ok()) return status;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    return Status::Error("cannot open the lock file " + path + ": " + ErrorText(errno));
  }
  int error = TryLock(fd.get());
  if (error == EWOULDBLOCK) return InstanceLock(path, UniqueFd());
  if (error != 0) return Status::Error("cannot lock " + path + ": " + ErrorText(error));
  return InstanceLock(path, std::move(fd));
}

Status InstanceLock::ListenForRing(std::function<void()> on_ring) {
  if (busy()) return Status::Error("the lock " + m_path + " is held by another process");
  sockaddr_un address{};
  if (!BellAddress(m_path, address)) {
    return Status::Error("the path " + BellPath(m_path) + " is too long for a socket");
  }
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return Status::Error("cannot make a socket: " + ErrorText(errno));
  // Whoever made a socket file here before ended without removing it: we
  // hold the lock, so it is nobody's.
  (void)::unlink(address.sun_path);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(socket.get(), 4) != 0) {
    return Status::Error("cannot listen on " + BellPath(m_path) + ": " + ErrorText(errno));
  }
  m_bell = std::make_unique<Bell>(BellPath(m_path), std::move(socket), std::move(on_ring));
  return Status::Ok();
}

bool InstanceLock::Ring(const std::string& path) {
  sockaddr_un address{};
  if (!BellAddress(path, address)) return false;
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return false;
  return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

}  // namespace platform
