// Small file-system helpers over POSIX and <filesystem>, for code that needs
// more than the file manager's handles: existence and kind tests, folders,
// copies, crash-safe replacement, folder listings, free space.
//
// Paths are UTF-8 (std::string) with "/" as separator; code that holds a
// UTF-16 path converts it with Utf16ToUtf8 first. Nothing here turns "\"
// into "/": that belongs to the callers that read paths from data.
//
// Failures are values: a Status or Result carrying "<what> <path>: <reason>".
// No function throws.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace platform {

class BackgroundFlush;

// Follows symbolic links (a link to a folder is a folder).
bool Exists(const std::string& path);
bool IsFolder(const std::string& path);

// Creates the folder and every missing parent; ok when it exists already.
Status CreateFolders(const std::string& path);
// Creates one folder (0755, less the umask) in a parent that is there. The
// error carries its errno (Status::system_error): EEXIST when anything is
// at `path` already.
Status CreateFolder(const std::string& path);
// Removes a folder that holds nothing; an error when it holds anything.
Status RemoveEmptyFolder(const std::string& path);
// Removes a folder and all it holds; symbolic links are removed, never
// followed. Ok when the path does not exist.
Status RemoveFolderTree(const std::string& path);

// Removes a file (or a symbolic link); ok when it does not exist.
Status DeleteFile(const std::string& path);

// Whether both files can be read and hold the same bytes.
bool SameContents(const std::string& a, const std::string& b);

// Copies the bytes and permission bits of `from` over `to`, crash-safely
// (see AtomicFileWriter): `to` is either its old self or a full copy.
Status CopyFile(const std::string& from, const std::string& to);

// Renames `from` over `to` and flushes the folder of `to`, so the rename
// survives a crash. Both must be on one file system. Fails only when the
// rename does: a failed folder flush (the new file is in place, its name
// may not survive a crash) is told to the debugger output.
Status RenameReplacing(const std::string& from, const std::string& to);
// Renames `from` over `to` and flushes nothing: for a caller that renames
// many files and then makes them all last with one FlushFileSystem. Until
// then a crash may leave either name. The error carries its errno.
Status RenameReplacingUnflushed(const std::string& from, const std::string& to);
// Flushes every write and rename made so far on the file system that holds
// `path` (a file or a folder) to the disk (syncfs).
Status FlushFileSystem(const std::string& path);

// Clears read-only: sets the owner's write bit.
Status ClearReadOnly(const std::string& path);

struct FileInfo {
  bool is_folder = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
};
Result<FileInfo> GetFileInfo(const std::string& path);

// Sets the modification (and access) time, seconds since the epoch.
Status SetModificationTime(const std::string& path, std::int64_t mtime);

enum class EntryKind { kFile, kFolder, kSymlink, kOther };
struct FolderEntry {
  std::string name;  // without the folder, never "." or ".."
  EntryKind kind = EntryKind::kOther;
  std::uint64_t size = 0;  // bytes, files only
  std::int64_t mtime = 0;  // seconds since the epoch
};
// The entries of one folder, sorted by name. Links are reported as links.
Result<std::vector<FolderEntry>> ListFolder(const std::string& path);
// The same without sizes and times (0): the kinds come from the listing
// itself where the file system gives them, so no entry is looked at alone.
Result<std::vector<FolderEntry>> ListFolderKinds(const std::string& path);

// Bytes an unprivileged user can still write on the file system of `path`.
Result<std::uint64_t> FreeSpace(const std::string& path);

// `path` if it is a folder, else the nearest of its parents that is: what
// to ask FreeSpace about for a folder not made yet. Ends at "/" for an
// absolute path and at "." for a relative one.
std::string NearestExistingFolder(const std::string& path);

// Writes a file crash-safely: the bytes go to a temporary file beside the
// target (named and locked as temp_file.h says); Commit flushes it, renames
// it over the target and flushes the folder. A crash at any moment leaves
// the old target or the new one, never a mixture, and a temporary file that
// the next sweep removes. Destroying an uncommitted writer removes the
// temporary file.
// Failures are SystemErrors, "<what> <path>: <reason>" with the errno.
// WriteAt and StartWriteback may be called from several threads at once;
// the rest is for one thread, not at the same time as those. Move-only.
class AtomicFileWriter {
 public:
  // Creates the temporary file beside `target`; `mode` (less the umask)
  // for the new file.
  static Result<AtomicFileWriter> Create(const std::string& target, mode_t mode = 0644);
  // The same, but the new file gets the target's permission bits when the
  // target exists: for a file that is replaced in place.
  static Result<AtomicFileWriter> CreateKeepingMode(const std::string& target, mode_t mode = 0666);

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  // Writes at the file position, which moves on.
  Status Write(std::string_view bytes);
  // Writes all of it at `offset`; the file position stays (on Windows it
  // moves: mix no Write with WriteAt there). Disjoint ranges may be
  // written from several threads at once.
  Status WriteAt(const void* bytes, std::size_t size, std::uint64_t offset);
  // Has a background thread flush what was written so far (fdatasync), so
  // the disk works while the caller goes on and the flush of Commit has
  // little left to wait for. Requests during a flush are merged into one
  // more. A failed background flush fails Commit.
  void StartWriteback();
  // The temporary file's descriptor (open for reading and writing), for
  // callers that copy by descriptor.
  int fd() const { return m_fd.get(); }

  // Waits for the background flushes, flushes and closes the file, renames
  // it over the target and flushes the folder. A failure before the rename
  // leaves the target as it was and removes the temporary file. Once the
  // rename is done, Commit succeeds: see folder_flush.
  Status Commit();
  // Like Commit, but never replaces a file: the file gets the target's name
  // when it is free, else the first free one of target + "-2", "-3", ...
  // Returns the name it got.
  Result<std::string> CommitUnderFreeName();
  // After a commit, the flush of the folder: when it failed, the new file
  // is in place and whole but the rename may not survive a crash (the old
  // file could come back). Also told to the debugger output.
  const Status& folder_flush() const { return m_folder_flush; }

  const std::string& temp_path() const { return m_temp; }

 private:
  AtomicFileWriter(std::string target, std::string temp, UniqueFd fd);
  // Ends the background flushes, flushes and closes the file; on failure
  // the temporary file goes.
  Status FlushAndClose();
  void Abandon();

  std::string m_target;
  std::string m_temp;
  UniqueFd m_fd;
  std::unique_ptr<BackgroundFlush>
      m_flusher;  // null only when moved from; stopped before m_fd closes
  Status m_folder_flush = Status::Ok();
};

// Replaces `path` with `contents` through an AtomicFileWriter.
Status ReplaceFileAtomically(const std::string& path, std::string_view contents,
                             mode_t mode = 0644);

}  // namespace platform
