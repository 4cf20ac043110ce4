/*
 * Wraps POSIX and std::filesystem calls so that failures come back as Status or Result values with
 * the path and the reason. Replacing a file runs through AtomicFileWriter: bytes go to a temporary
 * file beside the target, a background flusher may sync its descriptor meanwhile, and a commit
 * flushes, closes, renames and then flushes the folder. CopyFile and ReplaceFileAtomically build
 * on that path and leave the clean-up of early returns to the writer's destructor. A non-empty
 * m_temp means there is a temporary file to remove, so it is cleared once a rename has used it up.
 * Both listing functions share one routine.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/background_flush.h"
#include "platform/debug_output.h"
#include "platform/fd_io.h"
#include "platform/temp_file.h"

namespace platform {
namespace {

// The error number arrives by value, so building the message works on a saved copy and cannot
// disturb it.
Status Fail(std::string_view what, const std::string& path, int error) {
  return Status::SystemError(std::string(what) + " " + path + ": " + std::strerror(error), error);
}

// Works on the text alone: "a/b.txt" gives "a", "/b.txt" gives "/" and "b.txt" gives ".".
std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Flushes the folder of `renamed` after a rename into it. A failure here is
// no failure of the rename, which has happened, so callers return success
// (the old file is gone) and keep this only as a warning; it is also told
// to the debugger output.
Status SyncFolderOf(const std::string& renamed) {
  const std::string folder = ParentOf(renamed);
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int rc = fd.valid() ? ::fsync(fd.get()) : -1;
  // Copied at once, as the calls below may change errno. When the open failed, rc is -1 without
  // any fsync and this is the error of the open.
  const int error = errno;
  // Some file systems cannot flush a folder: nothing is lost there.
  if (rc == 0 || (fd.valid() && (error == EINVAL || error == EROFS))) return Status::Ok();
  Status failed = Fail(fd.valid() ? "cannot flush folder" : "cannot open folder", folder, error);
  DebugOutput(renamed + " is in place, but may not survive a crash: " + failed.message());
  return failed;
}

// The link case can only match a mode read without following links, as List reads it; a plain stat
// would describe what the link points to.
EntryKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  if (S_ISLNK(mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

}  // namespace

// A link whose target is gone counts as missing, and so does a path that stat cannot reach for
// another reason, such as a parent folder that may not be searched.
bool Exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status CreateFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Status::Error("cannot create folder " + path + ": " + ec.message());
  // Judges by what is there now: a path that is no folder is an error even when the library
  // reported none.
  if (!IsFolder(path)) return Fail("cannot create folder", path, ENOTDIR);
  return Status::Ok();
}

Status CreateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) {
    // Saved before the message is built, because callers are promised this errno and string
    // allocation may change it.
    const int error = errno;
    return Status::SystemError("cannot create folder " + path + ": " + std::strerror(error), error);
  }
  return Status::Ok();
}

Status RemoveEmptyFolder(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return Fail("cannot remove folder", path, errno);
  return Status::Ok();
}

Status RemoveFolderTree(const std::string& path) {
  std::error_code ec;
  // For a missing path remove_all counts zero removals and sets no error, which gives the promised
  // Ok.
  std::filesystem::remove_all(path, ec);
  if (ec) return Status::Error("cannot remove folder " + path + ": " + ec.message());
  return Status::Ok();
}

Status DeleteFile(const std::string& path) {
  // ENOENT counts as success since the file is gone either way. A folder is still an error, as
  // unlink does not remove one.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail("cannot delete", path, errno);
  return Status::Ok();
}

bool SameContents(const std::string& a, const std::string& b) {
  UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fa.valid() || !fb.valid()) return false;
  std::vector<char> ba(65536), bb(65536);
  for (;;) {
    const ssize_t na = ReadAll(fa.get(), ba.data(), ba.size());
    const ssize_t nb = ReadAll(fb.get(), bb.data(), bb.size());
    // The order of the tests matters: a negative count must be ruled out before it serves as an
    // iterator offset, and unequal counts mean unequal lengths.
    if (na < 0 || na != nb || !std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
    // A short count is taken as the end of both files. Two equal files of 70000 bytes match on
    // 65536 and then on 4464 bytes, which ends the loop; at exactly 65536 bytes a second round
    // reads 0 and ends it.
    if (static_cast<std::size_t>(na) < ba.size()) return true;
  }
}

Status CopyFile(const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Fail("cannot open", from, errno);
  struct stat st;
  // Asks the open descriptor, not the path, so the type and mode belong to the very file being
  // read even if the name is replaced meanwhile.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail("cannot copy", from, EINVAL);
  auto writer = AtomicFileWriter::Create(to, st.st_mode & 07777);
  if (!writer) return writer.status();
  char buffer[65536];
  for (;;) {
    ssize_t n = ReadAll(in.get(), buffer, sizeof buffer);
    if (n < 0) return Fail("cannot read", from, errno);
    // A file of 100000 bytes is written as 65536 and then 34464 bytes, and the short count ends
    // the loop. Returning early from here destroys the writer, which removes the temporary file
    // and leaves `to` untouched.
    Status status = writer->Write(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!status) return status;
    if (static_cast<std::size_t>(n) < sizeof buffer) break;
  }
  return writer->Commit();
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Fail("cannot rename " + from + " to", to, errno);
  (void)SyncFolderOf(to);  // told to the debugger output; the rename is done
  return Status::Ok();
}

Status RenameReplacingUnflushed(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    return Status::SystemError("cannot rename " + from + " to " + to + ": " + std::strerror(error),
                               error);
  }
  return Status::Ok();
}

Status FlushFileSystem(const std::string& path) {
  // syncfs only uses the descriptor to find the file system, so opening any readable file or
  // folder on it for reading is enough.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail("cannot open", path, errno);
  if (::syncfs(fd.get()) != 0) return Fail("cannot flush the file system of", path, errno);
  return Status::Ok();
}

Status ClearReadOnly(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail("cannot read attributes of", path, errno);
  // Leaving early spares a chmod, which would fail for a caller who does not own the file.
  if ((st.st_mode & S_IWUSR) != 0) return Status::Ok();
  // The other bits are kept: 0444 becomes 0644 and 0555 becomes 0755.
  if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0)
    return Fail("cannot change attributes of", path, errno);
  return Status::Ok();
}

Result<FileInfo> GetFileInfo(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail("cannot read attributes of", path, errno);
  FileInfo info;
  info.is_folder = S_ISDIR(st.st_mode);
  // For a folder this is the file system's own figure for the directory, not the total of what it
  // holds.
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime = st.st_mtim.tv_sec;
  return info;
}

Status SetModificationTime(const std::string& path, std::int64_t mtime) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(mtime);
  times[0].tv_nsec = 0;
  // Entry 0 is the access time and entry 1 the modification time; both get the same whole second.
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    return Fail("cannot set the time of", path, errno);
  return Status::Ok();
}

namespace {

// The kind the folder's listing gives, where the file system fills it in.
std::optional<EntryKind> ListedKind(unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryKind::kFile;
    case DT_DIR:
      return EntryKind::kFolder;
    case DT_LNK:
      return EntryKind::kSymlink;
    // Kept apart from kOther so that List knows to ask fstatat for the real kind.
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return EntryKind::kOther;
  }
}

Result<std::vector<FolderEntry>> List(const std::string& path, bool kinds_only) {
  // The deleter closes the folder on every way out, including the early return and an exception
  // while the list grows.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return Fail("cannot list", path, errno);
  std::vector<FolderEntry> entries;
  while (struct dirent* d = ::readdir(dir.get())) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry;
    entry.name = name;
    if (kinds_only) {
      if (std::optional<EntryKind> kind = ListedKind(d->d_type)) {
        entry.kind = *kind;
        entries.push_back(std::move(entry));
        continue;
      }
    }
    struct stat st;
    // The name is looked up relative to the open folder, so no path is joined. If the entry
    // vanished since it was read, it is still listed, as kOther with size and time 0. With
    // kinds_only, just the entries whose kind the listing left unknown get this far.
    if (::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.kind = KindOf(st.st_mode);
      if (entry.kind == EntryKind::kFile) entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.mtime = st.st_mtim.tv_sec;
    }
    entries.push_back(std::move(entry));
  }
  // readdir promises no order, so the names are sorted here, byte by byte.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

Result<std::vector<FolderEntry>> ListFolder(const std::string& path) { return List(path, false); }

Result<std::vector<FolderEntry>> ListFolderKinds(const std::string& path) {
  return List(path, true);
}

Result<std::uint64_t> FreeSpace(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return Fail("cannot read free space of", path, errno);
  // The count is in units of f_frsize and is widened before the product: 2000000 free blocks of
  // 4096 bytes make 8192000000, more than 32 bits hold.
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

std::string NearestExistingFolder(const std::string& path) {
  std::string probe = path;
  // With only "/data" present, "/data/new/sub" is cut to "/data/new" and then to "/data".
  // "new/sub" with neither present is cut to "new", has no slash left and gives ".", as does an
  // empty path.
  while (!probe.empty() && !IsFolder(probe)) {
    auto slash = probe.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    probe.resize(slash);
  }
  return probe.empty() ? "." : probe;
}

Result<AtomicFileWriter> AtomicFileWriter::Create(const std::string& target, mode_t mode) {
  // The temporary file has to be on the target's file system, since rename cannot cross to
  // another. O_RDWR is needed because fd() offers the descriptor for reading too.
  auto temp = CreateTempFileBeside(target, mode, O_RDWR);
  if (!temp) return temp.status();
  return AtomicFileWriter(target, std::move(temp->path), std::move(temp->fd));
}

Result<AtomicFileWriter> AtomicFileWriter::CreateKeepingMode(const std::string& target,
                                                             mode_t mode) {
  struct stat st {};
  // Remembered so that the mode bits are applied only when this stat filled them in; for a new
  // target the mode given to Create stands.
  const bool exists = ::stat(target.c_str(), &st) == 0;
  auto writer = Create(target, mode);
  // Exact bits, as the target has them; the umask applied to new files only.
  if (writer && exists) (void)::fchmod(writer->fd(), st.st_mode & 07777);
  return writer;
}

// The flush callback captures the descriptor number, not the writer, so it stays right when the
// writer is moved. It reads m_fd, which is declared before m_flusher and therefore set first.
AtomicFileWriter::AtomicFileWriter(std::string target, std::string temp, UniqueFd fd)
    : m_target(std::move(target)),
      m_temp(std::move(temp)),
      m_fd(std::move(fd)),
      m_flusher(std::make_unique<BackgroundFlush>(
          [fd = m_fd.get()] { return ::fdatasync(fd) == 0 ? 0 : errno; })) {}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : m_target(std::move(other.m_target)),
      m_temp(std::move(other.m_temp)),
      m_fd(std::move(other.m_fd)),
      m_flusher(std::move(other.m_flusher)),
      m_folder_flush(std::move(other.m_folder_flush)) {
  // A moved-from string may still hold text. Without this, the destructor of `other` would delete
  // the temporary file that now belongs here.
  other.m_temp.clear();
}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
  if (this != &other) {
    // Drops this writer's own unfinished file first, which also stops its flusher before the
    // descriptor it uses is replaced.
    Abandon();
    m_target = std::move(other.m_target);
    m_temp = std::move(other.m_temp);
    m_fd = std::move(other.m_fd);
    m_flusher = std::move(other.m_flusher);
    m_folder_flush = std::move(other.m_folder_flush);
    other.m_temp.clear();
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() { Abandon(); }

// The flusher must end before the descriptor closes, or its thread could sync a number the system
// has already given to another file. Calling this twice does no harm: the second time the members
// are empty.
void AtomicFileWriter::Abandon() {
  m_flusher.reset();
  m_fd.reset();
  if (!m_temp.empty()) ::unlink(m_temp.c_str());
  m_temp.clear();
}

Status AtomicFileWriter::Write(std::string_view bytes) {
  if (!m_fd.valid()) return Status::Error("write to a finished file " + m_target);
  if (!WriteAll(m_fd.get(), bytes)) return Fail("cannot write", m_temp, errno);
  return Status::Ok();
}

Status AtomicFileWriter::WriteAt(const void* bytes, std::size_t size, std::uint64_t offset) {
  if (!m_fd.valid()) return Status::Error("write to a finished file " + m_target);
  if (!PwriteAll(m_fd.get(), bytes, size, offset)) return Fail("cannot write", m_temp, errno);
  return Status::Ok();
}

void AtomicFileWriter::StartWriteback() {
  // The flusher is gone after a move or after Abandon; the request is then dropped.
  if (m_flusher) m_flusher->Request();
}

Status AtomicFileWriter::FlushAndClose() {
  // A valid descriptor also means m_flusher is set, so Finish needs no null test.
  if (!m_fd.valid()) return Status::Error("commit of a finished file " + m_target);
  Status status = Status::Ok();
  // The background result has to be checked by itself: the system may report a failed write-back
  // only once, so the fsync that follows could succeed after it. That fsync covers whatever was
  // written since the last background flush.
  if (const int error = m_flusher->Finish(); error != 0) {
    status = Fail("cannot flush", m_temp, error);
  } else if (::fsync(m_fd.get()) != 0) {
    status = Fail("cannot flush", m_temp, errno);
  } else if (m_fd.close() != 0) {
    status = Fail("cannot close", m_temp, errno);
  }
  // On success the closed temporary file stays under m_temp, and the caller must rename it or call
  // Abandon.
  if (!status.ok()) Abandon();
  return status;
}

Status AtomicFileWriter::Commit() {
  if (Status s = FlushAndClose(); !s) return s;
  // Held open across the rename, the old file is freed only when we let go
  // of it after the folder flush, so that flush does not wait for the disk
  // to record the freeing of its blocks.
  UniqueFd old_file(
      ::open(m_target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (::rename(m_temp.c_str(), m_target.c_str()) != 0) {
    // The message is built before Abandon, whose unlink may change errno.
    Status s = Fail("cannot rename over", m_target, errno);
    Abandon();
    return s;
  }
  // The temporary name is no longer ours after the rename; kept, it would make the destructor
  // unlink whatever has that name by then.
  m_temp.clear();
  m_folder_flush = SyncFolderOf(m_target);
  return Status::Ok();
}

Result<std::string> AtomicFileWriter::CommitUnderFreeName() {
  if (Status s = FlushAndClose(); !s) return s;
  constexpr int kNames = 1000;
  for (int n = 1; n <= kNames; ++n) {
    // For the target "log" the names tried are "log", "log-2", "log-3" and so on up to "log-1000";
    // when all are taken the result is EEXIST.
    const std::string name = n == 1 ? m_target : m_target + "-" + std::to_string(n);
    // The name is taken first, by a file made only if none is there; the
    // rename then replaces nothing but that empty file of our own. (Every
    // file system has this, unlike hard links.)
    UniqueFd reserved(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!reserved.valid() && errno == EEXIST) continue;
    if (!reserved.valid() || ::rename(m_temp.c_str(), name.c_str()) != 0) {
      // errno is from the open or from the rename, whichever failed, and is read before the unlink
      // below. The name is removed only if this call made it.
      Status s = Fail("cannot create", name, errno);
      if (reserved.valid()) ::unlink(name.c_str());
      Abandon();
      return s;
    }
    m_temp.clear();
    m_folder_flush = SyncFolderOf(name);
    return name;
  }
  Abandon();
  return Fail("cannot create", m_target, EEXIST);
}

Status ReplaceFileAtomically(const std::string& path, std::string_view contents, mode_t mode) {
  auto writer = AtomicFileWriter::Create(path, mode);
  if (!writer) return writer.status();
  Status s = writer->Write(contents);
  // Leaving here destroys the writer, which removes the temporary file; the old file at `path` is
  // untouched.
  if (!s) return s;
  return writer->Commit();
}

}  // namespace platform
