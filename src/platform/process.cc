/*
 * Starts programs in sessions of their own through posix_spawn and makes sure their exit status
 * gets collected. SpawnDetached turns a request into file actions and attributes, spawns, and
 * returns a ChildProcess that owns the pid. The owner may call Wait for the exit code; a pid still
 * held at destruction goes to a GLib child watch, which needs the default main context to run.
 * StartDetached takes that second path at once, and OpenWebAddress uses it after checking the
 * address.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

// waitpid takes no timeout, so Wait polls at this pace.
constexpr auto kWaitPollInterval = std::chrono::milliseconds(2);

std::string ErrorText(int error) { return std::strerror(error); }

// Not copyable, because two copies would destroy the same action list twice.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&m_actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&m_actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &m_actions; }

 private:
  posix_spawn_file_actions_t m_actions;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&m_attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&m_attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &m_attributes; }

 private:
  posix_spawnattr_t m_attributes;
};

// Returns 0 or an error number. The child performs the actions in the order added: with stdin null
// and both outputs on 5, it runs dup2(5, 1), dup2(5, 2), opens /dev/null as 0, then closes
// everything from 3 up.
int BuildFileActions(const SpawnRequest& request, FileActions& actions) {
  const std::array<int, 3> sources = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
  // Duplications first, so /dev/null opened onto a stream cannot replace a
  // descriptor another stream still has to take.
  for (int stream = 0; stream < 3; ++stream) {
    if (sources[stream] == kNullStream) continue;
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), sources[stream], stream)) {
      return rc;
    }
  }
  for (int stream = 0; stream < 3; ++stream) {
    if (sources[stream] != kNullStream) continue;
    int flags = stream == 0 ? O_RDONLY : O_WRONLY;
    if (int rc = posix_spawn_file_actions_addopen(actions.get(), stream, "/dev/null", flags, 0)) {
      return rc;
    }
  }
  int first_closed = 3;
  if (request.passed_fd != kNullStream) {
    // Comes after the streams have taken their sources, as one of them may itself be descriptor 3,
    // which this overwrites.
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), request.passed_fd, 3)) return rc;
    first_closed = 4;
  }
  // Our sockets, the registry database and pipes are nobody else's business.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), first_closed)) return rc;
  // The folder changes before the program is executed, so a relative program path containing a
  // slash is looked up from there.
  if (!request.working_folder.empty()) {
    return posix_spawn_file_actions_addchdir_np(actions.get(), request.working_folder.c_str());
  }
  return 0;
}

int BuildAttributes(SpawnAttributes& attributes) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // A new session detaches the child from our terminal. Blocked and ignored signals would
  // otherwise survive exec, so the mask is emptied and each signal set back to its default.
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (int rc = posix_spawnattr_setflags(attributes.get(), flags)) return rc;
  if (int rc = posix_spawnattr_setsigmask(attributes.get(), &none)) return rc;
  return posix_spawnattr_setsigdefault(attributes.get(), &all);
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Nothing to do here: GLib has already reaped the child when it calls this.
void IgnoreExit(GPid, gint, gpointer) {}

// `prefix` is lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Takes an unsigned char so that UTF-8 bytes from 0x80 up are not negative and mistaken for
// control characters.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

ChildProcess::ChildProcess(pid_t pid) : m_pid(pid) {}

// The source drops the pid, so a single object remains responsible for reaping it.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : m_pid(other.m_pid) { other.m_pid = 0; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Release();
    m_pid = other.m_pid;
    other.m_pid = 0;
  }
  return *this;
}

ChildProcess::~ChildProcess() { Release(); }

void ChildProcess::Release() {
  if (m_pid <= 0) return;
  // Without the watch the ended child would stay a zombie. GLib must be the only one waiting for
  // this pid, hence the reset below.
  g_child_watch_add(m_pid, &IgnoreExit, nullptr);
  m_pid = 0;
}

// Blocks the calling thread. A child ended by a signal gives 128 plus its number, so SIGKILL (9)
// gives 137. After a timeout the pid is kept and Wait may be called again.
Result<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (m_pid <= 0) return Status::Error("no child to wait for");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t rc = ::waitpid(m_pid, &status, WNOHANG);
    if (rc == m_pid) {
      // Once reaped, the number may be reused by another process, so it must not be waited for
      // again.
      m_pid = 0;
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return WEXITSTATUS(status);
    }
    if (rc < 0 && errno != EINTR) {
      int error = errno;
      m_pid = 0;
      return Status::Error("cannot wait for process: " + ErrorText(error));
    }
    // Tested after waitpid, so even a zero timeout checks the child once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Status::Error("process " + std::to_string(m_pid) + " still running after " +
                           std::to_string(timeout.count()) + " ms");
    }
    std::this_thread::sleep_for(kWaitPollInterval);
  }
}

Result<ChildProcess> SpawnDetached(const SpawnRequest& request) {
  if (request.argv.empty() || request.argv[0].empty()) {
    return Status::Error("cannot start a program: no program given");
  }
  const std::string& program = request.argv[0];
  // Checked ahead of the spawn so the error can name the folder; a failed spawn yields just an
  // error number.
  if (!request.working_folder.empty() && !IsFolder(request.working_folder)) {
    return Status::Error("cannot start " + program + ": working folder " + request.working_folder +
                         " is not a folder");
  }
  // dup2 onto itself would leave close-on-exec set: pass a copy instead.
  SpawnRequest copy;
  UniqueFd passed_copy;
  const SpawnRequest* effective = &request;
  if (request.passed_fd == 3) {
    // The copy gets number 4 or higher and shares the open file, so a flock on it carries over. It
    // has to stay open until the spawn below.
    passed_copy.reset(::fcntl(3, F_DUPFD_CLOEXEC, 4));
    if (!passed_copy.valid()) {
      return Status::Error("cannot start " + program + ": " + ErrorText(errno));
    }
    copy = request;
    copy.passed_fd = passed_copy.get();
    effective = &copy;
  }
  FileActions actions;
  SpawnAttributes attributes;
  int rc = BuildFileActions(*effective, actions);
  if (rc == 0) rc = BuildAttributes(attributes);
  if (rc != 0) return Status::Error("cannot start " + program + ": " + ErrorText(rc));

  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  // The pointers borrow the request's strings, which posix_spawnp does not modify.
  for (const std::string& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return Status::Error("cannot start " + program + ": " + ErrorText(rc));
  return ChildProcess(pid);
}

Status StartDetached(const SpawnRequest& request) {
  // The child object dies on return, which hands the pid to the watch.
  Result<ChildProcess> child = SpawnDetached(request);
  return child.status();
}

Status OpenWebAddress(std::string_view address, const std::string& opener) {
  std::string text(address);
  bool web = StartsWithNoCase(address, "http://") || StartsWithNoCase(address, "https://");
  bool control = false;
  // Runs to the end so that every control character is replaced in the message. A zero byte counts
  // too; it would otherwise cut the argument short.
  for (char& c : text) {
    if (!IsControl(static_cast<unsigned char>(c))) continue;
    control = true;
    c = '?';  // keeps the error message on one line
  }
  if (!web || control) return Status::Error("not a web address: " + text);
  // The address is one argument and no shell parses it; the required scheme also keeps it from
  // starting with a dash and reading as an option.
  return StartDetached(SpawnRequest{{opener, text}});
}

}  // namespace platform
