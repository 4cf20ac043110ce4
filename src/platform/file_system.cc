#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/fd_io.h"
#include "platform/temp_file.h"

namespace platform {
namespace {

Status Fail(std::string_view what, const std::string& path, int error) {
  return Status::Error(std::string(what) + " " + path + ": " + std::strerror(error));
}

std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status SyncFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail("cannot open folder", folder, errno);
  int rc = ::fsync(fd.get());
  int error = errno;
  // Some file systems cannot flush a folder; the rename has happened anyway.
  if (rc != 0 && error != EINVAL && error != EROFS) return Fail("cannot flush", folder, error);
  return Status::Ok();
}

EntryKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  if (S_ISLNK(mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

}  // namespace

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
  if (!IsFolder(path)) return Fail("cannot create folder", path, ENOTDIR);
  return Status::Ok();
}

Status CreateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) {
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
  std::filesystem::remove_all(path, ec);
  if (ec) return Status::Error("cannot remove folder " + path + ": " + ec.message());
  return Status::Ok();
}

Status DeleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail("cannot delete", path, errno);
  return Status::Ok();
}

Status CopyFile(const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Fail("cannot open", from, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail("cannot copy", from, EINVAL);
  auto writer = AtomicFileWriter::Create(to, st.st_mode & 07777);
  if (!writer) return writer.status();
  char buffer[65536];
  for (;;) {
    ssize_t n = ReadAll(in.get(), buffer, sizeof buffer);
    if (n < 0) return Fail("cannot read", from, errno);
    Status status = writer->Write(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!status) return status;
    if (static_cast<std::size_t>(n) < sizeof buffer) break;
  }
  return writer->Commit();
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Fail("cannot rename " + from + " to", to, errno);
  return SyncFolder(ParentOf(to));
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
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail("cannot open", path, errno);
  if (::syncfs(fd.get()) != 0) return Fail("cannot flush the file system of", path, errno);
  return Status::Ok();
}

Status ClearReadOnly(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail("cannot read attributes of", path, errno);
  if ((st.st_mode & S_IWUSR) != 0) return Status::Ok();
  if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0)
    return Fail("cannot change attributes of", path, errno);
  return Status::Ok();
}

Result<FileInfo> GetFileInfo(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail("cannot read attributes of", path, errno);
  FileInfo info;
  info.is_folder = S_ISDIR(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime = st.st_mtim.tv_sec;
  return info;
}

Status SetModificationTime(const std::string& path, std::int64_t mtime) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(mtime);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    return Fail("cannot set the time of", path, errno);
  return Status::Ok();
}

Result<std::vector<FolderEntry>> ListFolder(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return Fail("cannot list", path, errno);
  std::vector<FolderEntry> entries;
  while (struct dirent* d = ::readdir(dir.get())) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry;
    entry.name = name;
    struct stat st;
    if (::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.kind = KindOf(st.st_mode);
      if (entry.kind == EntryKind::kFile) entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.mtime = st.st_mtim.tv_sec;
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::uint64_t> FreeSpace(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return Fail("cannot read free space of", path, errno);
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

std::string NearestExistingFolder(const std::string& path) {
  std::string probe = path;
  while (!probe.empty() && !IsFolder(probe)) {
    auto slash = probe.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    probe.resize(slash);
  }
  return probe.empty() ? "." : probe;
}

Result<AtomicFileWriter> AtomicFileWriter::Create(const std::string& target, mode_t mode) {
  auto temp = CreateTempFileBeside(target, mode);
  if (!temp) return temp.status();
  return AtomicFileWriter(target, std::move(temp->path), std::move(temp->fd));
}

AtomicFileWriter::AtomicFileWriter(std::string target, std::string temp, UniqueFd fd)
    : m_target(std::move(target)), m_temp(std::move(temp)), m_fd(std::move(fd)) {}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : m_target(std::move(other.m_target)),
      m_temp(std::move(other.m_temp)),
      m_fd(std::move(other.m_fd)) {
  other.m_temp.clear();
}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
  if (this != &other) {
    Abandon();
    m_target = std::move(other.m_target);
    m_temp = std::move(other.m_temp);
    m_fd = std::move(other.m_fd);
    other.m_temp.clear();
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() { Abandon(); }

void AtomicFileWriter::Abandon() {
  m_fd.reset();
  if (!m_temp.empty()) ::unlink(m_temp.c_str());
  m_temp.clear();
}

Status AtomicFileWriter::Write(std::string_view bytes) {
  if (!m_fd.valid()) return Status::Error("write to a finished file " + m_target);
  if (!WriteAll(m_fd.get(), bytes)) return Fail("cannot write", m_temp, errno);
  return Status::Ok();
}

Status AtomicFileWriter::Commit() {
  if (!m_fd.valid()) return Status::Error("commit of a finished file " + m_target);
  if (::fsync(m_fd.get()) != 0 || m_fd.close() != 0) {
    Status s = Fail("cannot flush", m_temp, errno);
    Abandon();
    return s;
  }
  if (::rename(m_temp.c_str(), m_target.c_str()) != 0) {
    Status s = Fail("cannot rename over", m_target, errno);
    Abandon();
    return s;
  }
  m_temp.clear();
  return SyncFolder(ParentOf(m_target));
}

Result<std::string> AtomicFileWriter::CommitUnderFreeName() {
  if (!m_fd.valid()) return Status::Error("commit of a finished file " + m_target);
  if (::fsync(m_fd.get()) != 0 || m_fd.close() != 0) {
    Status s = Fail("cannot flush", m_temp, errno);
    Abandon();
    return s;
  }
  constexpr int kNames = 1000;
  for (int n = 1; n <= kNames; ++n) {
    const std::string name = n == 1 ? m_target : m_target + "-" + std::to_string(n);
    // The name is taken first, by a file made only if none is there; the
    // rename then replaces nothing but that empty file of our own. (Every
    // file system has this, unlike hard links.)
    UniqueFd reserved(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!reserved.valid() && errno == EEXIST) continue;
    if (!reserved.valid() || ::rename(m_temp.c_str(), name.c_str()) != 0) {
      Status s = Fail("cannot create", name, errno);
      if (reserved.valid()) ::unlink(name.c_str());
      Abandon();
      return s;
    }
    m_temp.clear();
    if (Status s = SyncFolder(ParentOf(name)); !s) return s;
    return name;
  }
  Abandon();
  return Fail("cannot create", m_target, EEXIST);
}

Status ReplaceFileAtomically(const std::string& path, std::string_view contents, mode_t mode) {
  auto writer = AtomicFileWriter::Create(path, mode);
  if (!writer) return writer.status();
  Status s = writer->Write(contents);
  if (!s) return s;
  return writer->Commit();
}

}  // namespace platform
