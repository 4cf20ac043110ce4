/*
 * Starts a child process, gathers its output and waits for it with deadlines. The output comes
 * through two pipes that Pump empties, or from log files that ReadLogs reads again; both fill the
 * same strings, which ReadLine, out and err serve. A positive m_pid means a child not yet reaped,
 * and signalling and waiting depend on it. Wait reaps the child and gathers its last output,
 * WaitOrKill and Stop build on Wait, and Run does the whole sequence in one call.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "support/files.h"

extern char** environ;

namespace support {
namespace {

// Our environment with the changes applied, as "NAME=value" strings.
std::vector<std::string> Environment(const std::vector<std::string>& changes) {
  // A map keeps one value for each name, so a change replaces ours and a later change beats an
  // earlier one. The split is at the first '=': "A=b=c" sets A to "b=c".
  std::map<std::string, std::string> values;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const std::string& change : changes) {
    const auto equals = change.find('=');
    if (equals == std::string::npos) {
      values.erase(change);
    } else {
      values[change.substr(0, equals)] = change.substr(equals + 1);
    }
  }
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& [name, value] : values) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into `strings`, which must stay alive and unchanged until the spawn. The null
// at the end is how exec finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Milliseconds left, never negative, since poll would take a negative timeout as no limit. Less
// than one whole millisecond counts as 0.
int Remaining(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, RunOptions options)
    : m_options(std::move(options)) {
  if (argv.empty()) {
    m_start_error = "nothing to run";
    return;
  }
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in the order they are added.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (m_options.log.empty()) {
    // O_CLOEXEC keeps the pipe ends out of other programs we start; the copies that dup2 makes at
    // 1 and 2 do not carry the flag and stay open in the child.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      m_start_error = std::string("pipe: ") + std::strerror(errno);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else {
    const std::string out_file = m_options.log + ".out", err_file = m_options.log + ".err";
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND;
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), kFlags, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), kFlags, 0644);
  }
  if (!m_options.folder.empty()) {
    // Added after the log files, so a relative `log` is resolved in our folder and not in the
    // child's.
    posix_spawn_file_actions_addchdir_np(&actions, m_options.folder.c_str());
  }
  // In a session of its own with default signals, as a player's desktop
  // would start it; our terminal's signals stay ours.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = Environment(m_options.environment);
  std::vector<char*> arg_pointers = Pointers(args), env_pointers = Pointers(env);
  if (m_start_error.empty()) {
    const int rc = posix_spawnp(&m_pid, args[0].c_str(), &actions, &attributes, arg_pointers.data(),
                                env_pointers.data());
    // posix_spawnp returns the error number itself. m_pid may hold anything after a failure, so it
    // goes back to -1 to keep the destructor from killing a stranger.
    if (rc != 0) {
      m_pid = -1;
      m_start_error = "cannot run " + args[0] + ": " + std::strerror(rc);
    }
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // Our copies of the write ends must go, or the pipes would never report their end after the
  // child has closed its own.
  for (int fd : {out[1], err[1]}) {
    if (fd >= 0) ::close(fd);
  }
  m_out_fd = out[0];
  m_err_fd = err[0];
}

Child::~Child() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  for (int fd : {m_out_fd, m_err_fd}) {
    if (fd >= 0) ::close(fd);
  }
}

// Waits up to `wait` for output and takes at most 4096 bytes from each pipe. True only when bytes
// arrived; false may be a timeout, an interruption, or pipes that ended.
bool Child::Pump(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{m_out_fd, POLLIN, 0}, {m_err_fd, POLLIN, 0}};
  if (m_out_fd < 0 && m_err_fd < 0) return false;
  if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return false;
  bool any = false;
  for (pollfd& p : fds) {
    if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    // A reference to the member, so that the -1 set at the end of a pipe is remembered; poll skips
    // negative descriptors.
    int& fd = p.fd == m_out_fd ? m_out_fd : m_err_fd;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      (&fd == &m_out_fd ? m_out : m_err).append(buffer, static_cast<std::size_t>(n));
      any = true;
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }
  return any;
}

// Replaces both strings with the whole files. m_out_read remains usable because it counts from the
// start of the file.
void Child::ReadLogs() {
  if (m_options.log.empty()) return;
  m_out = ReadFile(m_options.log + ".out");
  m_err = ReadFile(m_options.log + ".err");
}

// With "a\nbc" gathered, the first call returns "a" and moves m_out_read to 2; "bc" stays until
// its newline arrives. Text already gathered is searched before the deadline is looked at.
std::optional<std::string> Child::ReadLine(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (!m_options.log.empty()) ReadLogs();
    const auto newline = m_out.find('\n', m_out_read);
    if (newline != std::string::npos) {
      std::string line = m_out.substr(m_out_read, newline - m_out_read);
      m_out_read = newline + 1;
      return line;
    }
    const int left = Remaining(until);
    if (left == 0) return std::nullopt;
    const auto slice = std::chrono::milliseconds(std::min(left, 20));
    if (m_options.log.empty() && (m_out_fd >= 0 || m_err_fd >= 0)) {
      Pump(slice);
    } else {
      ::poll(nullptr, 0, static_cast<int>(slice.count()));
    }
  }
}

// The check matters: kill with -1 would signal every process we are allowed to reach.
void Child::Signal(int signal) {
  if (m_pid > 0) ::kill(m_pid, signal);
}

// Output is read while waiting, since a child blocked on a full pipe would never end. The code is
// handed out once: after reaping, m_pid is -1 and another call returns nullopt. An end by SIGKILL
// gives 128 + 9 = 137.
std::optional<int> Child::Wait(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (m_pid > 0) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      // What it wrote before it ended; a descendant that keeps the pipe
      // open is not waited for.
      while (Pump(std::chrono::milliseconds(0))) {
      }
      ReadLogs();
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      m_end_signal = WTERMSIG(status);
      return 128 + m_end_signal;
    }
    const int left = Remaining(until);
    if (left == 0) break;
    const auto slice = std::chrono::milliseconds(std::min(left, 10));
    // With both pipes closed, or when logging to files, Pump returns at once, so a sleep is needed
    // to avoid a busy loop.
    if (!Pump(slice) && m_out_fd < 0 && m_err_fd < 0) {
      ::poll(nullptr, 0, static_cast<int>(slice.count()));
    }
  }
  ReadLogs();
  return std::nullopt;
}

// The second Wait reaps the killed child and gathers its output; its code is dropped so that the
// caller still sees nullopt for the missed deadline.
std::optional<int> Child::WaitOrKill(std::chrono::milliseconds deadline) {
  auto code = Wait(deadline);
  if (!code && m_pid > 0) {
    Signal(SIGKILL);
    (void)Wait(std::chrono::seconds(5));
  }
  return code;
}

std::optional<int> Child::Stop(std::chrono::milliseconds grace) {
  if (m_pid <= 0) return std::nullopt;
  Signal(SIGTERM);
  return WaitOrKill(grace);
}

// While the child runs, this takes only what is there now, without waiting. The reference is to
// the member, so its text changes with later calls.
const std::string& Child::out() {
  if (m_pid > 0) (void)Pump(std::chrono::milliseconds(0));
  if (m_pid > 0) ReadLogs();
  return m_out;
}

const std::string& Child::err() {
  if (m_pid > 0) (void)Pump(std::chrono::milliseconds(0));
  if (m_pid > 0) ReadLogs();
  return m_err;
}

RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const RunOptions& options) {
  Child child(argv, options);
  RunResult result;
  if (!child.start_error().empty()) {
    result.err = child.start_error();
    return result;
  }
  // Read before the wait, because reaping resets it to -1.
  result.pid = child.pid();
  result.exit_code = child.WaitOrKill(timeout).value_or(-1);
  // After a kill at the deadline end_signal holds our own SIGKILL, which is not reported as the
  // program's end.
  result.signal = result.exit_code == -1 ? 0 : child.end_signal();
  result.out = child.out();
  result.err = child.err();
  return result;
}

// `any` tells an empty quoted word from no word at all: a '' 'b c' gives "a", "" and "b c", while
// several spaces in a row add nothing. Quotes may also stand inside a word: x'y z' gives "xy z".
std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '\'') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

}  // namespace support
