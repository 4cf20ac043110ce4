/*
 * Brings a string back from a forked child through a pipe. The parent hands over the files while
 * still root, the child drops its rights and writes, and the parent reads to end of file before it
 * kills and reaps.
 */
#include "support/unprivileged.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace support {

namespace fs = std::filesystem;

std::string AsUnprivileged(const fs::path& dir, const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // lchown changes a link itself, not its target, which may lie outside `dir`.
    if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) {
      return "cannot hand " + entry.path().string() + " to nobody";
    }
  }
  if (::chown(dir.c_str(), kNobody, kNobody) != 0)
    return "cannot hand " + dir.string() + " to nobody";
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Group first: once setuid has given up root, setgid would be refused.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      static constexpr char kNoNobody[] = "cannot become nobody";
      (void)!::write(fds[1], kNoNobody, sizeof kNoNobody - 1);
      ::_exit(3);
    }
    const std::string out = body();
    ssize_t written = ::write(fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(fds[1]);
  std::string out;
  pollfd poll_fd{fds[0], POLLIN, 0};
  char buffer[4096];
  // A closed pipe wakes poll too; read then gives 0. That needs the parent's own write end closed
  // above.
  while (::poll(&poll_fd, 1, 30000) == 1) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);  // ends a child that overran its time; harmless after its end
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace support
