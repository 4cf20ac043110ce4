// Running a program under test. The arguments go to it as they are (no
// shell), stdin reads /dev/null, stdout and stderr are captured, and every
// wait has a deadline: a child still running when its object goes is
// killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct RunOptions {
  // The child's current folder; empty keeps ours.
  std::string folder;
  // Changes to our environment for the child: "NAME=value" sets NAME,
  // a bare "NAME" removes it.
  std::vector<std::string> environment;
  // When set, stdout and stderr go to `log`.out and `log`.err (appended
  // to, after truncation) instead of pipes: for a child whose output the
  // test reads while it runs, or that writes much while nobody reads.
  std::string log;
};

class Child {
 public:
  // argv[0] is a path, or a bare name looked up in PATH.
  explicit Child(const std::vector<std::string>& argv, RunOptions options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Empty once started; otherwise why it did not start.
  const std::string& start_error() const { return m_start_error; }
  // While it runs; -1 once reaped.
  pid_t pid() const { return m_pid; }
  // The signal that ended it; 0 while it runs or when it exited.
  int end_signal() const { return m_end_signal; }

  // The next line of stdout, without its newline; nullopt at the deadline.
  std::optional<std::string> ReadLine(
      std::chrono::milliseconds deadline = std::chrono::seconds(10));
  void Signal(int signal);
  // The exit code (128 + the signal's number when a signal ended it), or
  // nullopt when it is still running at the deadline. Gathers the rest of
  // the output.
  std::optional<int> Wait(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Wait; a child still running at the deadline is killed (result nullopt).
  std::optional<int> WaitOrKill(std::chrono::milliseconds deadline);
  // SIGTERM, then SIGKILL when it has not ended after `grace`.
  std::optional<int> Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // The output so far (all of it once waited for).
  const std::string& out();
  const std::string& err();

 private:
  bool Pump(std::chrono::milliseconds wait);
  void ReadLogs();

  RunOptions m_options;
  std::string m_start_error;
  pid_t m_pid = -1;
  int m_end_signal = 0;
  int m_out_fd = -1;
  int m_err_fd = -1;
  std::string m_out;
  std::string m_err;
  std::size_t m_out_read = 0;  // bytes of m_out handed out by ReadLine
};

struct RunResult {
  // -1 when it did not start or was killed at the deadline; 128 + the
  // signal's number when a signal ended it.
  int exit_code = -1;
  // The signal that ended it, or 0.
  int signal = 0;
  pid_t pid = -1;
  std::string out;
  std::string err;
};

// Runs argv to its end, at most `timeout`.
RunResult Run(const std::vector<std::string>& argv,
              std::chrono::milliseconds timeout = std::chrono::seconds(60),
              const RunOptions& options = {});

// A command line written as text, split at spaces; 'single quotes' keep
// spaces and stand for nothing themselves. No other character is special.
std::vector<std::string> SplitWords(const std::string& line);

}  // namespace support
