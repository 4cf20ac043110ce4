// One updater at a time per installation and user: an exclusive flock on a
// file, held for the life of the process and released by the kernel at any
// exit, a crash or SIGKILL included.
//
// The lock passes, without a gap, to the programs a holder starts to carry
// on its work (the self-replacement script and the updater the script
// runs): the holder hands its descriptor to the child as descriptor
// kPassedFd, and a process that finds that descriptor open on the lock file
// at start holds the lock already (flock belongs to the open file, which
// parent and child then share). A descriptor 3 that is anything else is
// left alone.
//
// A holder may also answer a "come to the front" request from a second
// start: a Unix socket beside the lock file (NAME.bell) that the holder
// listens on; the second start connects and says nothing. Socket and lock
// are handled on the calling thread; nothing here blocks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace platform {

class InstanceLock {
 public:
  // The descriptor number the lock has in a child it is passed to.
  static constexpr int kPassedFd = 3;

  // Takes the lock on `path` (created, with its folder, when missing)
  // without waiting, or adopts the one passed as kPassedFd. The result
  // holds the lock, or (busy()) another live process does. An error when
  // the file cannot be made or opened, or flock fails for another reason.
  static Result<InstanceLock> Acquire(const std::string& path);

  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  ~InstanceLock();

  // Another process holds the lock; this object holds nothing.
  bool busy() const { return !m_fd.valid(); }
  // The descriptor to pass to a child as kPassedFd; -1 when busy.
  int fd() const { return m_fd.get(); }
  const std::string& path() const { return m_path; }

  // Starts listening for "come to the front" requests on the event loop's
  // thread; `on_ring` runs once for each. Not when busy. An error when the
  // socket cannot be made (the lock is held all the same).
  Status ListenForRing(std::function<void()> on_ring);

  // Asks the holder of the lock on `path` to come to the front. False when
  // nobody listens.
  static bool Ring(const std::string& path);

 private:
  class Bell;
  InstanceLock(std::string path, UniqueFd fd);

  std::string m_path;
  UniqueFd m_fd;
  std::unique_ptr<Bell> m_bell;  // while listening
};

}  // namespace platform
