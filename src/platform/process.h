// Starting other programs: the game, the self-replacement script, and the
// desktop's opener for web addresses (what the shell's "open" did).
//
// A program is started detached: in a session of its own (no controlling
// terminal, untouched by our terminal's signals), with an empty signal mask
// and every signal at its default disposition (so a SIGPIPE we ignore is
// not ignored by the game), with only the three standard streams open (and
// descriptor 3 when one is passed), and with our environment. Arguments go to the program as they
// are; no shell ever sees them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace platform {

// A standard stream of the child that reads from or writes to /dev/null.
inline constexpr int kNullStream = -1;

struct SpawnRequest {
  SpawnRequest() = default;
  explicit SpawnRequest(std::vector<std::string> args, std::string folder = {})
      : argv(std::move(args)), working_folder(std::move(folder)) {}

  // argv[0] is the program: a path, or a bare name looked up in PATH. A
  // relative path counts from the working folder.
  std::vector<std::string> argv;
  // The child's current folder; empty keeps ours.
  std::string working_folder;
  // Our descriptors that become the child's stdin, stdout and stderr, or
  // kNullStream. To share one of ours, pass its own number (1 for stdout);
  // a descriptor above 2 is safe in any position.
  int stdin_fd = kNullStream;
  int stdout_fd = kNullStream;
  int stderr_fd = kNullStream;
  // A descriptor of ours that the child gets as its descriptor 3 (for the
  // single-instance lock), or kNullStream for none.
  int passed_fd = kNullStream;
};

// A started child. Move-only. Dropping it without Wait never blocks and
// never stops the child: a GLib child watch on the default main context
// reaps it once it has ended and the event loop runs, so no zombie stays
// behind (and at our exit the child is handed to init anyway).
class ChildProcess {
 public:
  // On Windows the child's handle is taken here, to wait on.
  explicit ChildProcess(pid_t pid);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return m_pid; }

  // Waits at most `timeout` for the child to end and reaps it. Result: its
  // exit code, or 128 + the number of the signal that ended it. A child
  // still running at the timeout is left running (and can be waited for
  // again); the result is then an error.
  Result<int> Wait(std::chrono::milliseconds timeout);

 private:
  void Release();
  pid_t m_pid;  // 0 once reaped or moved from
#ifdef _WIN32
  void* m_handle = nullptr;  // the process's handle, null with m_pid 0
#endif
};

// Starts the program of `request` detached. Fails, with a one-line message
// naming the program, when argv is empty, the working folder is not a
// folder, or the program cannot be executed (not found, not executable).
Result<ChildProcess> SpawnDetached(const SpawnRequest& request);

// SpawnDetached for a child nobody waits for.
Status StartDetached(const SpawnRequest& request);

// Opens a web address in the player's browser through `opener` (the
// desktop's "xdg-open"; tests pass another program). Only http:// and
// https:// addresses without control characters are passed on: the opener
// would open a local file or run a handler for anything else, and an
// address starting with "-" would be read as an option.
Status OpenWebAddress(std::string_view address, const std::string& opener = "xdg-open");

}  // namespace platform
