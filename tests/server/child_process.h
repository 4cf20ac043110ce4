// Runs a program of ours as a child process with its stdout and stderr on
// pipes, for tests of the command line. Every wait has a deadline; a child
// still running when the object goes away is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace server::testing {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of stdout, without its newline.
  std::optional<std::string> ReadLine(
      std::chrono::milliseconds deadline = std::chrono::seconds(10));
  void Signal(int signal);
  // Exit code, or nullopt when it did not exit normally before the deadline.
  // Gathers the rest of stdout and stderr.
  std::optional<int> Wait(std::chrono::milliseconds deadline = std::chrono::seconds(20));

  const std::string& out() const { return m_out; }
  const std::string& err() const { return m_err; }

 private:
  bool Pump(std::chrono::milliseconds wait);

  pid_t m_pid = -1;
  int m_out_fd = -1;
  int m_err_fd = -1;
  std::string m_out;
  std::string m_err;
  std::size_t m_out_read = 0;  // bytes of m_out handed out by ReadLine
};

// Runs to completion: {exit code or -1, stdout, stderr}.
struct RunResult {
  int code;
  std::string out;
  std::string err;
};
RunResult RunToEnd(const std::vector<std::string>& argv);

}  // namespace server::testing
