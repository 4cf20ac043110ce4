/*
 * Starts a program with its output on two pipes and collects what it writes. Pump is the single
 * place that reads the pipes; ReadLine and Wait call it repeatedly until they have their result or
 * the deadline passes. m_pid stays positive while a started child has not been reaped, and Signal,
 * Wait and the destructor act on it only then.
 */
#include "server/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace server::testing {

// argv must not be empty, and its first entry must be a path, since posix_spawn does not search
// PATH. The pipe ends close on exec, but the dup2 copies on 1 and 2 stay open in the child. The
// parent closes its write ends, as otherwise its reads would never reach end of file.
ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) m_pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  m_out_fd = out[0];
  m_err_fd = err[0];
}

// Waiting after the kill reaps the child, so no zombie remains.
ChildProcess::~ChildProcess() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  if (m_out_fd >= 0) ::close(m_out_fd);
  if (m_err_fd >= 0) ::close(m_err_fd);
}

// Returns true only if bytes were added; a timeout and end of file both give false.
bool ChildProcess::Pump(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{m_out_fd, POLLIN, 0}, {m_err_fd, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return false;
  bool any = false;
  for (auto& p : fds) {
    if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
    char buffer[4096];
    ssize_t n = ::read(p.fd, buffer, sizeof buffer);
    if (n <= 0) continue;
    (p.fd == m_out_fd ? m_out : m_err).append(buffer, static_cast<std::size_t>(n));
    any = true;
  }
  return any;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    // Searches from the first byte not yet handed out. An unfinished line stays in m_out until its
    // newline arrives.
    auto newline = m_out.find('\n', m_out_read);
    if (newline != std::string::npos) {
      std::string line = m_out.substr(m_out_read, newline - m_out_read);
      m_out_read = newline + 1;
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    Pump(std::min(left, std::chrono::milliseconds(100)));
  }
}

void ChildProcess::Signal(int signal) {
  // The check matters: kill with -1 would signal every process the user may signal.
  if (m_pid > 0) ::kill(m_pid, signal);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (m_pid > 0 && std::chrono::steady_clock::now() < until) {
    // Reads while waiting, because a child blocked on a full pipe could never exit.
    Pump(std::chrono::milliseconds(20));
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      // Once reaped, the id may be reused by the system, so it must not be signalled again.
      m_pid = -1;
      while (Pump(std::chrono::milliseconds(0))) {
      }
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

RunResult RunToEnd(const std::vector<std::string>& argv) {
  ChildProcess child(argv);
  auto code = child.Wait();
  // A child that outlives the deadline gives -1 here and is killed when child goes out of scope.
  return {code.value_or(-1), child.out(), child.err()};
}

}  // namespace server::testing
