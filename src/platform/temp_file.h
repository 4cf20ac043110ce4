// Temporary files beside their targets, and the sweep that removes the ones
// a killed process left behind.
//
// Every temporary file the programs write is named
//
//     "." NAME ".tmp." PID "." TOKEN
//
// in the folder of its target: NAME the target's file name (cut short when
// the whole would be too long), PID the writer's process id in decimal,
// TOKEN 16 lower-case hex digits. The writer holds an exclusive flock on
// the file while it writes it. A name of this form is never a player's: a
// player's "foo.tmp.txt" or ".foo.tmp" has no process id and token.
//
// The sweep removes such a file only when no running process can still be
// writing it: nobody holds a lock on it, and the process its name carries
// is gone or started after the file was last changed (the id was reused).
// A file another run wrote, closed and will still rename (a staged file
// waiting for its commit) is therefore kept while that run lives.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace platform {

// A fresh temporary path for `target`, in its folder. Nothing is created.
std::string TempPathBeside(const std::string& target);

// The folder part of `target` (with its "/", or empty) and the start of
// every temporary name of it (".NAME.").
std::pair<std::string, std::string> TempNameStart(const std::string& target);

// Creates the file `path` (never through a symbolic link, never over an
// existing file) with `mode` less the umask, opened with `access`
// (O_WRONLY or O_RDWR), and takes an exclusive flock on it, held until the
// descriptor closes. Invalid with errno set on failure, as open(2). On
// Windows, which has no permission bits, `mode` is not applied and the
// lock is the open handle (see temp_file_win32.cc).
UniqueFd CreateTempFile(const std::string& path, mode_t mode, int access = O_WRONLY);

struct TempFile {
  std::string path;
  UniqueFd fd;
};
// TempPathBeside and CreateTempFile, with another name when one is taken.
// The message names the target.
Result<TempFile> CreateTempFileBeside(const std::string& target, mode_t mode,
                                      int access = O_WRONLY);

// Whether `name` (a file name without folder) is a temporary name as above;
// *pid, when given, gets the process id it carries. Also true for the names
// earlier builds gave game archive writes: a decimal token of up to 10
// digits, or "staged" in place of the token.
bool IsTempFileName(std::string_view name, pid_t* pid = nullptr);

// Removes the temporary files that no running process writes (see above).
// Never follows a symbolic link below the folder it is given, never leaves
// the file system of that folder, never descends more than 32 folders deep
// and lists at most a million entries in all. Folders that cannot be read
// are passed over: a sweep never fails.
// One object walks each folder at most once, so nested trees (an
// installation inside the data folder) are read once. Not thread-safe.
class TempFileSweep {
 public:
  // The files of `folder` itself.
  void Folder(const std::string& folder);
  // The files of `folder` and of every folder below it.
  void Tree(const std::string& folder);
  // Only the temporary files of `target`, in its folder: for a folder that
  // other programs share (the fonts folder, a folder for process ids).
  void Beside(const std::string& target);

  std::size_t removed() const { return m_removed; }
  std::uint64_t removed_bytes() const { return m_removed_bytes; }
  // Temporary files left in place because a live process may write them.
  std::size_t kept() const { return m_kept; }

 private:
  // The device and file number (on Windows: volume and file index).
  using FolderId = std::pair<std::uint64_t, std::uint64_t>;
  struct Walker;  // the walk on Windows
  // `only`: when not empty, the start all names must have.
  void Walk(int fd, dev_t device, int depth, bool tree, std::string_view only = {});
  void Consider(int folder_fd, const char* name, pid_t pid);

  std::set<FolderId> m_checked;  // folders whose files were looked at
  std::set<FolderId> m_trees;    // folders walked with all below them
  std::size_t m_removed = 0;
  std::uint64_t m_removed_bytes = 0;
  std::size_t m_kept = 0;
  std::size_t m_listed = 0;
};

// For tests: the token every new temporary name gets (0: random again).
void SetTempTokenForTesting(std::uint64_t token);

}  // namespace platform
