#include "engine/replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/fd_io.h"
#include "platform/temp_file.h"

namespace Vela3D {
namespace {

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

platform::Status Failure(const std::string& what, const std::string& path, int error) {
  return platform::Status::SystemError(what + " " + path + ": " + std::strerror(error), error);
}

}  // namespace

// Flushes the file on its own thread whenever asked. A writeback error is
// reported to only one flush of a descriptor, so a background failure is
// kept here for Commit to see.
class ReplacementFile::Flusher {
 public:
  explicit Flusher(int fd) : m_fd(fd), m_thread([this] { Run(); }) {}
  ~Flusher() { Finish(); }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  void Request() {
    {
      std::lock_guard guard(m_lock);
      m_requested = true;
    }
    m_wake.notify_one();
  }

  // Lets a requested flush run, stops the thread; the errno of the first
  // flush that failed, else 0.
  int Finish() {
    {
      std::lock_guard guard(m_lock);
      m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
    return m_error;
  }

 private:
  void Run() {
    std::unique_lock guard(m_lock);
    for (;;) {
      m_wake.wait(guard, [this] { return m_requested || m_stop; });
      if (!m_requested) return;  // stopping, nothing left to flush here
      m_requested = false;
      guard.unlock();
      const int error = fdatasync(m_fd) == 0 ? 0 : errno;
      guard.lock();
      if (m_error == 0) m_error = error;
    }
  }

  const int m_fd;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_requested = false;
  bool m_stop = false;
  int m_error = 0;
  std::thread m_thread;  // last: starts once the rest is set up
};

ReplacementFile::ReplacementFile(std::string target, std::string temp, platform::UniqueFd fd)
    : m_target(std::move(target)),
      m_tempPath(std::move(temp)),
      m_fd(std::move(fd)),
      m_flusher(std::make_unique<Flusher>(m_fd.get())) {}

platform::Result<ReplacementFile> ReplacementFile::Create(const std::string& target) {
  struct stat info {};
  const bool exists = stat(target.c_str(), &info) == 0;
  // Mode 0666 lets the umask apply, as for any new file.
  auto temp = platform::CreateTempFileBeside(target, 0666, O_RDWR);
  if (!temp) return temp.status();
  if (exists) fchmod(temp->fd.get(), info.st_mode & 07777);
  return ReplacementFile(target, std::move(temp->path), std::move(temp->fd));
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : m_target(std::move(other.m_target)),
      m_tempPath(std::move(other.m_tempPath)),
      m_fd(std::move(other.m_fd)),
      m_flusher(std::move(other.m_flusher)) {}

ReplacementFile::~ReplacementFile() {
  m_flusher.reset();
  if (!m_fd.valid()) return;
  m_fd.reset();
  unlink(m_tempPath.c_str());
}

platform::Status ReplacementFile::WriteAt(const void* bytes, std::size_t size, uint64_t offset) {
  if (!platform::PwriteAll(m_fd.get(), bytes, size, offset)) {
    return Failure("cannot write", m_tempPath, errno);
  }
  return platform::Status::Ok();
}

void ReplacementFile::StartWriteback() { m_flusher->Request(); }

platform::Status ReplacementFile::Commit() {
  if (const int error = m_flusher->Finish(); error != 0) {
    return Failure("cannot flush", m_tempPath, error);
  }
  if (fsync(m_fd.get()) != 0) return Failure("cannot flush", m_tempPath, errno);
  if (m_fd.close() != 0) {
    const int error = errno;
    unlink(m_tempPath.c_str());
    return Failure("cannot close", m_tempPath, error);
  }
  // Held open across the rename, the old file is freed only when we let go
  // of it after the folder flush, so that flush does not wait for the disk
  // to record the freeing of its blocks.
  platform::UniqueFd old_file(
      open(m_target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (rename(m_tempPath.c_str(), m_target.c_str()) != 0) {
    platform::Status failed = Failure("cannot replace", m_target, errno);
    unlink(m_tempPath.c_str());
    return failed;
  }
  // The rename is durable only once the folder is flushed. Its outcome is
  // not a failure of the write: the new file is in place and whole (it was
  // flushed above), and the caller must not take the target for untouched.
  platform::UniqueFd folder(open(FolderOf(m_target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) (void)fsync(folder.get());
  return platform::Status::Ok();
}

}  // namespace Vela3D
