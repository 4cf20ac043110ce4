// Starting the programs a benchmark measures so that their peak memory is
// their own. Linux carries a process's peak resident size across exec, and
// a spawned child starts as a copy of its parent (or shares its memory, for
// posix_spawn); so children are started by a small launcher forked at the
// start, before the benchmark holds any data, and their ru_maxrss is theirs.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/bench_stats.h"

extern char** environ;

namespace bench {

// Where a child's output goes.
struct ChildOutput {
  std::string path;          // stdout; empty: /dev/null
  bool append = false;       // else truncated
  bool with_stderr = false;  // stderr to the same place, else the benchmark's
  bool null_stdin = false;   // stdin from /dev/null, else the benchmark's
};

// One child's run: wall and CPU seconds and peak memory from wait4.
struct ChildRun {
  double wall = 0;
  double cpu = 0;  // user + system
  double sys = 0;  // system alone
  std::uint64_t peak_kib = 0;
  int status = -1;  // the exit code, 128 + the signal; -1: it did not start
};

class Launcher {
 public:
  Launcher() {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) Fail("pipe");
    m_pid = ::fork();
    if (m_pid < 0) Fail("fork");
    if (m_pid == 0) {
      ::close(to[1]);
      ::close(from[0]);
      Serve(to[0], from[1]);
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    m_to = to[1];
    m_from = from[0];
  }
  ~Launcher() {
    ::close(m_to);
    ::close(m_from);
    ::waitpid(m_pid, nullptr, 0);
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Runs argv to its end, killing it after `timeout` (zero: no limit).
  ChildRun Run(const std::vector<std::string>& argv, const ChildOutput& output,
               std::chrono::seconds timeout = std::chrono::seconds(0)) {
    std::string request = std::to_string(timeout.count()) + '\0' + output.path + '\0' +
                          (output.append ? 'a' : '-') + (output.with_stderr ? 'e' : '-') +
                          (output.null_stdin ? 'i' : '-') + '\0';
    for (const auto& a : argv) request += a + '\0';
    const auto size = static_cast<std::uint32_t>(request.size());
    Send(m_to, &size, sizeof size);
    Send(m_to, request.data(), request.size());
    ChildRun run;
    if (!Receive(m_from, &run, sizeof run)) Fail("the launcher went away");
    return run;
  }

 private:
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "launcher: %s\n", what);
    std::exit(1);
  }
  static void Send(int fd, const void* data, std::size_t size) {
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) Fail("pipe");
  }
  static bool Receive(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t got = ::read(fd, bytes, size);
      if (got <= 0) return false;
      bytes += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // The next field of a request: up to its zero byte.
  static std::string Field(const std::string& request, std::size_t& at) {
    const std::size_t end = request.find('\0', at);
    std::string field = request.substr(at, end - at);
    at = end + 1;
    return field;
  }
  static void Serve(int in, int out) {
    for (;;) {
      std::uint32_t size = 0;
      if (!Receive(in, &size, sizeof size)) return;
      std::string request(size, '\0');
      if (!Receive(in, request.data(), size)) return;
      std::size_t at = 0;
      const auto timeout = std::chrono::seconds(std::atoll(Field(request, at).c_str()));
      const std::string path = Field(request, at);
      const std::string flags = Field(request, at);
      std::vector<char*> argv;
      while (at < request.size()) {
        argv.push_back(request.data() + at);
        at = request.find('\0', at) + 1;
      }
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      if (flags[2] == 'i') posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, path.empty() ? "/dev/null" : path.c_str(),
                                       O_WRONLY | O_CREAT | (flags[0] == 'a' ? O_APPEND : O_TRUNC),
                                       0644);
      if (flags[1] == 'e') posix_spawn_file_actions_adddup2(&actions, 1, 2);
      ChildRun run;
      const auto start = Clock::now();
      pid_t pid = -1;
      if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        struct rusage usage {};
        if (timeout.count() == 0) {
          ::wait4(pid, &status, 0, &usage);
        } else {
          for (;;) {
            const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
            if (done == pid || done < 0) break;
            if (Clock::now() - start > timeout) {
              ::kill(pid, SIGKILL);
              ::wait4(pid, &status, 0, &usage);
              break;
            }
            ::usleep(1000);
          }
        }
        auto seconds = [](const timeval& t) {
          return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
        };
        run.sys = seconds(usage.ru_stime);
        run.cpu = seconds(usage.ru_utime) + run.sys;
        run.peak_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      run.wall = SecondsSince(start);
      posix_spawn_file_actions_destroy(&actions);
      Send(out, &run, sizeof run);
    }
  }

  pid_t m_pid = -1;
  int m_to = -1;
  int m_from = -1;
};

}  // namespace bench
