// Paths are converted to UTF-16 for the W functions (win32::WidePath);
// descriptors are the C runtime's over system handles, as in fd_io.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/background_flush.h"
#include "platform/debug_output.h"
#include "platform/fd_io.h"
#include "platform/file_system.h"
#include "platform/temp_file.h"
#include "platform/win32.h"

namespace platform {
namespace {

// `error` must be a C errno, since strerror does not know Windows error codes; those go through
// win32::ErrnoOf first.
Status Fail(std::string_view what, const std::string& path, int error) {
  return Status::SystemError(std::string(what) + " " + path + ": " + std::strerror(error), error);
}
// Reads the calling thread's last error, so it has to come before other system calls that could
// overwrite it.
Status FailLast(std::string_view what, const std::string& path) {
  return Fail(what, path, win32::ErrnoOf(::GetLastError()));
}

// The handle is only borrowed: the descriptor still owns it, so callers must not close it.
HANDLE HandleOf(int fd) {
  const intptr_t handle = ::_get_osfhandle(fd);
  return handle == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
}

// Seconds since the epoch and FILETIME's 100 ns since 1601.
constexpr std::int64_t kEpochSeconds = 11644473600;
// The division drops the fraction of a second: 116444736015000000 ticks give 11644473601 whole
// seconds since 1601, which is second 1 of the epoch. Times before 1970 come out negative.
std::int64_t UnixTime(const FILETIME& time) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10000000) - kEpochSeconds;
}
// The inverse of UnixTime for whole seconds. The earliest value it can express is -11644473600,
// which gives 0 ticks; anything lower would wrap in the unsigned cast.
FILETIME FileTime(std::int64_t seconds) {
  const auto ticks = static_cast<std::uint64_t>(seconds + kEpochSeconds) * 10000000;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

// Joins the two halves Windows reports: high 1 and low 5 make 4294967301 bytes. The cast must come
// before the shift, as a DWORD has only 32 bits.
std::uint64_t SizeOf(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

// An empty path counts as missing without asking the system.
DWORD Attributes(const std::string& path) {
  return path.empty() ? INVALID_FILE_ATTRIBUTES
                      : ::GetFileAttributesW(win32::WidePath(path).c_str());
}

// Shares the file fully, so others may write, rename or delete it while it is open here. On
// failure errno is set from the Windows error, because the callers report errno.
UniqueFd OpenForReading(const std::string& path) {
  win32::UniqueHandle handle(::CreateFileW(win32::WidePath(path).c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                                           nullptr));
  if (!handle.valid()) {
    win32::SetErrnoFromLastError();
    return UniqueFd();
  }
  // Binary mode keeps the C runtime from translating line ends, so the bytes arrive as they are
  // stored.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDONLY | _O_BINARY);
  // On success the descriptor owns the handle and closes it, so the wrapper must let go or it
  // would be closed twice. On failure the wrapper still closes it.
  if (fd >= 0) (void)handle.release();
  return UniqueFd(fd);
}

// MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk: the
// folder flush of other systems.
bool Move(const std::string& from, const std::string& to, bool flushed) {
  // Copying is not allowed by these flags, so a move to another volume fails instead of turning
  // into a copy and a delete, which would not be one step.
  DWORD flags = MOVEFILE_REPLACE_EXISTING;
  if (flushed) flags |= MOVEFILE_WRITE_THROUGH;
  return ::MoveFileExW(win32::WidePath(from).c_str(), win32::WidePath(to).c_str(), flags) != 0;
}

}  // namespace

bool Exists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool IsFolder(const std::string& path) {
  const DWORD attributes = Attributes(path);
  // INVALID_FILE_ATTRIBUTES has all its bits set, so it must be ruled out before the folder bit
  // means anything.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Status CreateFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(win32::WidePath(path)), ec);
  if (ec) return Status::Error("cannot create folder " + path + ": " + ec.message());
  if (!IsFolder(path)) return Fail("cannot create folder", path, ENOTDIR);
  return Status::Ok();
}

Status CreateFolder(const std::string& path) {
  if (!::CreateDirectoryW(win32::WidePath(path).c_str(), nullptr)) {
    return FailLast("cannot create folder", path);
  }
  return Status::Ok();
}

Status RemoveEmptyFolder(const std::string& path) {
  if (!::RemoveDirectoryW(win32::WidePath(path).c_str())) {
    return FailLast("cannot remove folder", path);
  }
  return Status::Ok();
}

// By the W calls rather than std::filesystem, whose walk loses the long
// path prefix. A link or junction is removed as itself, never entered.
Status RemoveFolderTree(const std::string& path) {
  const std::wstring wide = win32::WidePath(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    // These two codes count as success, in keeping with the promised Ok for a path that does not
    // exist.
    if (code == 2 || code == 3) return Status::Ok();
    return Fail("cannot remove folder", path, win32::ErrnoOf(code));
  }
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Windows refuses to delete a read-only file, so the attribute goes first. A failure here is
  // ignored because the removal below will report it.
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    (void)::SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  // RemoveDirectoryW takes only an empty folder, so a real one is emptied first. A link to a
  // folder skips this and loses just the link.
  if (folder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // ListFolder returns a finished list and has closed its search handle by then, so deleting
    // entries cannot upset the listing or leave the folder in use.
    auto entries = ListFolder(path);
    if (!entries)
      return Status::Error("cannot remove folder " + path + ": " + entries.status().message());
    for (const FolderEntry& entry : *entries) {
      // Goes depth first and stops at the first failure; what was removed before that stays
      // removed.
      if (Status s = RemoveFolderTree(path + "/" + entry.name); !s) return s;
    }
  }
  // A link to a folder carries the directory attribute as well, so it too needs RemoveDirectoryW.
  const BOOL removed = folder ? ::RemoveDirectoryW(wide.c_str()) : ::DeleteFileW(wide.c_str());
  if (!removed) return FailLast("cannot remove", path);
  return Status::Ok();
}

Status DeleteFile(const std::string& path) {
  if (!::DeleteFileW(win32::WidePath(path).c_str())) {
    const DWORD code = ::GetLastError();
    // The same two codes as in RemoveFolderTree pass as already deleted. A read-only file is an
    // error here: unlike RemoveFolderTree, this does not clear the attribute.
    if (code != 2 && code != 3) return Fail("cannot delete", path, win32::ErrnoOf(code));
  }
  return Status::Ok();
}

bool SameContents(const std::string& a, const std::string& b) {
  UniqueFd fa = OpenForReading(a);
  UniqueFd fb = OpenForReading(b);
  if (!fa.valid() || !fb.valid()) return false;
  std::vector<char> ba(65536), bb(65536);
  for (;;) {
    const ssize_t na = ReadAll(fa.get(), ba.data(), ba.size());
    const ssize_t nb = ReadAll(fb.get(), bb.data(), bb.size());
    // Only the first na bytes are compared, so what an earlier round left further on in the
    // buffers does not matter.
    if (na < 0 || na != nb || !std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
    // Relies on ReadAll filling the buffer until the file ends. Two empty files read 0 bytes in
    // the first round and count as the same.
    if (static_cast<std::size_t>(na) < ba.size()) return true;
  }
}

Status CopyFile(const std::string& from, const std::string& to) {
  UniqueFd in = OpenForReading(from);
  if (!in.valid()) return Fail("cannot open", from, errno);
  if ((Attributes(from) & FILE_ATTRIBUTE_DIRECTORY) != 0) return Fail("cannot copy", from, EINVAL);
  // No mode is passed on, so the copy is made with the default one.
  auto writer = AtomicFileWriter::Create(to);
  if (!writer) return writer.status();
  char buffer[65536];
  for (;;) {
    ssize_t n = ReadAll(in.get(), buffer, sizeof buffer);
    if (n < 0) return Fail("cannot read", from, errno);
    // An empty source still makes one round, with n at 0 and an empty write, so `to` ends up as an
    // empty file. An early return destroys the writer and leaves `to` as it was.
    Status status = writer->Write(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!status) return status;
    if (static_cast<std::size_t>(n) < sizeof buffer) break;
  }
  return writer->Commit();
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  if (!Move(from, to, true)) return FailLast("cannot rename " + from + " to", to);
  return Status::Ok();
}

Status RenameReplacingUnflushed(const std::string& from, const std::string& to) {
  if (!Move(from, to, false)) return FailLast("cannot rename " + from + " to", to);
  return Status::Ok();
}

// A volume is flushed as a whole only by an administrator; otherwise the
// renames are as lasting as the file system's own log makes them.
Status FlushFileSystem(const std::string& path) {
  // GetVolumePathNameW may answer even for a path that is not there, so existence is tested by
  // itself.
  if (Attributes(path) == INVALID_FILE_ATTRIBUTES) return FailLast("cannot open", path);
  wchar_t root[MAX_PATH + 1] = {};
  if (!::GetVolumePathNameW(win32::WidePath(path).c_str(), root, MAX_PATH)) {
    return FailLast("cannot flush the file system of", path);
  }
  std::wstring volume = root;
  // Turns a drive's root into the name of its volume: "C:\" loses its last backslash and "C:"
  // becomes "\\.\C:". With the backslash left on, CreateFileW would open the root folder and not
  // the volume.
  if (!volume.empty() && volume.back() == L'\\') volume.pop_back();
  if (volume.size() == 2 && volume[1] == L':') volume = L"\\\\.\\" + volume;
  // FlushFileBuffers needs a handle with write access, and write sharing is needed because other
  // programs have files open on the volume.
  win32::UniqueHandle handle(::CreateFileW(volume.c_str(), GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
  if (!handle.valid()) {
    if (::GetLastError() == 5) return Status::Ok();  // not an administrator
    return FailLast("cannot flush the file system of", path);
  }
  if (!::FlushFileBuffers(handle.get())) return FailLast("cannot flush the file system of", path);
  return Status::Ok();
}

Status ClearReadOnly(const std::string& path) {
  const DWORD attributes = Attributes(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return FailLast("cannot read attributes of", path);
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return Status::Ok();
  // SetFileAttributesW replaces the whole set, so the current attributes are passed back with just
  // this one bit taken out.
  if (!::SetFileAttributesW(win32::WidePath(path).c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    return FailLast("cannot change attributes of", path);
  }
  return Status::Ok();
}

Result<FileInfo> GetFileInfo(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (path.empty() ||
      !::GetFileAttributesExW(win32::WidePath(path).c_str(), GetFileExInfoStandard, &data)) {
    return FailLast("cannot read attributes of", path);
  }
  FileInfo info;
  info.is_folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Windows gives the size fields no meaning for a folder, so 0 is reported instead.
  info.size = info.is_folder ? 0 : SizeOf(data.nFileSizeHigh, data.nFileSizeLow);
  info.mtime = UnixTime(data.ftLastWriteTime);
  return info;
}

Status SetModificationTime(const std::string& path, std::int64_t mtime) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, so this works on folders
  // too. Only the right to write attributes is asked for, not access to the data.
  win32::UniqueHandle handle(::CreateFileW(win32::WidePath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                           nullptr));
  const FILETIME time = FileTime(mtime);
  // The null argument leaves the creation time as it is; the access and write times both get the
  // new value.
  if (!handle.valid() || !::SetFileTime(handle.get(), nullptr, &time, &time)) {
    return FailLast("cannot set the time of", path);
  }
  return Status::Ok();
}

Result<std::vector<FolderEntry>> ListFolder(const std::string& path) {
  WIN32_FIND_DATAW found{};
  // FindExInfoBasic leaves out the short 8.3 names, which are not used here, and the large fetch
  // reads more entries per call to speed up big folders.
  const HANDLE find =
      ::FindFirstFileExW(win32::WidePath(path + "/*").c_str(), FindExInfoBasic, &found,
                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return FailLast("cannot list", path);
  std::vector<FolderEntry> entries;
  do {
    std::string name = Utf16ToUtf8(win32::FromWide(found.cFileName, wcslen(found.cFileName)));
    // The first entry came with FindFirstFileExW, hence a loop that tests at its end. `continue`
    // jumps to that test, so a skipped entry still moves the search on.
    if (name == "." || name == "..") continue;
    FolderEntry entry;
    entry.name = std::move(name);
    const DWORD attributes = found.dwFileAttributes;
    // Tested before the folder bit, because a junction or a link to a folder has both. Any reparse
    // point is reported as a link, whatever its type.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      entry.kind = EntryKind::kSymlink;
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      entry.kind = EntryKind::kFolder;
    } else {
      entry.kind = EntryKind::kFile;
      entry.size = SizeOf(found.nFileSizeHigh, found.nFileSizeLow);
    }
    entry.mtime = UnixTime(found.ftLastWriteTime);
    entries.push_back(std::move(entry));
  } while (::FindNextFileW(find, &found));
  // Read before FindClose, which may change it. FindNextFileW returns false both at the end and on
  // an error, and only this code tells them apart; after an error the partial list is dropped.
  const DWORD code = ::GetLastError();
  ::FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return Fail("cannot list", path, win32::ErrnoOf(code));
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::uint64_t> FreeSpace(const std::string& path) {
  ULARGE_INTEGER available{};
  // This output is what the calling user may still use, so a disk quota can make it less than the
  // volume's total free space, which is not asked for.
  if (!::GetDiskFreeSpaceExW(win32::WidePath(path).c_str(), &available, nullptr, nullptr)) {
    return FailLast("cannot read free space of", path);
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

std::string NearestExistingFolder(const std::string& path) {
  std::string probe = path;
  while (!probe.empty() && !IsFolder(probe)) {
    auto slash = probe.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    // With only the drive present, "D:\new\sub" is cut to "D:\new", whose last separator is at 2,
    // and "D:\" is returned. Cutting there would leave "D:", which means the current folder of
    // that drive. The root is returned without a test that it exists.
    if (slash == 2 && probe[1] == ':') return probe.substr(0, 3);  // a drive's root
    probe.resize(slash);
  }
  return probe.empty() ? "." : probe;
}

Result<AtomicFileWriter> AtomicFileWriter::Create(const std::string& target, mode_t mode) {
  // Beside the target means on the same volume, which the later Move needs as it does not copy.
  auto temp = CreateTempFileBeside(target, mode, O_RDWR);
  if (!temp) return temp.status();
  return AtomicFileWriter(target, std::move(temp->path), std::move(temp->fd));
}

// Windows files have no permission bits to keep.
Result<AtomicFileWriter> AtomicFileWriter::CreateKeepingMode(const std::string& target,
                                                             mode_t mode) {
  return Create(target, mode);
}

// The flush callback captures the descriptor number and not the writer, so moving the writer does
// not upset it. The handle is looked up at each flush, and the last error is read in the same
// callback because Windows keeps it per thread.
AtomicFileWriter::AtomicFileWriter(std::string target, std::string temp, UniqueFd fd)
    : m_target(std::move(target)),
      m_temp(std::move(temp)),
      m_fd(std::move(fd)),
      m_flusher(std::make_unique<BackgroundFlush>([fd = m_fd.get()] {
        return ::FlushFileBuffers(HandleOf(fd)) ? 0 : win32::ErrnoOf(::GetLastError());
      })) {}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : m_target(std::move(other.m_target)),
      m_temp(std::move(other.m_temp)),
      m_fd(std::move(other.m_fd)),
      m_flusher(std::move(other.m_flusher)),
      m_folder_flush(std::move(other.m_folder_flush)) {
  // A moved-from string may still hold text, and the destructor of `other` would then delete the
  // file this writer has taken over.
  other.m_temp.clear();
}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
  if (this != &other) {
    // Must come first: it stops the old flusher and closes and deletes the old temporary file
    // while the members still name them.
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

// The order is needed: the flusher uses the descriptor, so it ends before the close, and Windows
// may refuse to delete a file, or put off its removal, while a handle is open. A second call finds
// nothing left to do.
void AtomicFileWriter::Abandon() {
  m_flusher.reset();
  m_fd.reset();
  if (!m_temp.empty()) (void)::DeleteFileW(win32::WidePath(m_temp).c_str());
  m_temp.clear();
}

Status AtomicFileWriter::Write(std::string_view bytes) {
  // The descriptor is no longer valid once a commit has closed the file, or after Abandon or a
  // move.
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
  // There is no flusher after a move or Abandon, and the call then does nothing.
  if (m_flusher) m_flusher->Request();
}

Status AtomicFileWriter::FlushAndClose() {
  if (!m_fd.valid()) return Status::Error("commit of a finished file " + m_target);
  Status status = Status::Ok();
  // Finish comes first so that a failure in the background is not lost; the FlushFileBuffers after
  // it covers what was written since. The close is checked too, and any failure removes the
  // temporary file through Abandon.
  if (const int error = m_flusher->Finish(); error != 0) {
    status = Fail("cannot flush", m_temp, error);
  } else if (!::FlushFileBuffers(HandleOf(m_fd.get()))) {
    status = FailLast("cannot flush", m_temp);
  } else if (m_fd.close() != 0) {
    status = Fail("cannot close", m_temp, errno);
  }
  if (!status.ok()) Abandon();
  return status;
}

Status AtomicFileWriter::Commit() {
  // The file must be closed by now, as Windows will not rename a file that is open without delete
  // sharing.
  if (Status s = FlushAndClose(); !s) return s;
  if (!Move(m_temp, m_target, true)) {
    Status s = FailLast("cannot rename over", m_target);
    Abandon();
    return s;
  }
  // The temporary name is used up, so the destructor must not delete it. m_folder_flush keeps its
  // initial Ok: the move itself was made with write-through, and its failure was handled above.
  m_temp.clear();
  return Status::Ok();
}

Result<std::string> AtomicFileWriter::CommitUnderFreeName() {
  if (Status s = FlushAndClose(); !s) return s;
  // A target "a.txt" may end up as "a.txt", "a.txt-2" and so on up to "a.txt-1000"; the number
  // follows the extension. If all are taken, the temporary file is removed and the result is
  // EEXIST.
  constexpr int kNames = 1000;
  for (int n = 1; n <= kNames; ++n) {
    const std::string name = n == 1 ? m_target : m_target + "-" + std::to_string(n);
    // The name is taken first, by a file made only if none is there; the
    // move then replaces nothing but that empty file of our own.
    win32::UniqueHandle reserved(::CreateFileW(win32::WidePath(name).c_str(), GENERIC_WRITE, 0,
                                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                               nullptr));
    if (!reserved.valid()) {
      const DWORD code = ::GetLastError();
      if (code == 80 || code == 183) continue;  // taken
      Status s = Fail("cannot create", name, win32::ErrnoOf(code));
      Abandon();
      return s;
    }
    // The placeholder was opened without sharing, so the move could not replace it while this
    // handle is open. Closed, the empty file still holds the name.
    reserved.reset();
    if (!Move(m_temp, name, true)) {
      // The error is read before the deletes below can overwrite it. The placeholder is then
      // removed, so that a failed commit leaves no empty file under the name.
      Status s = FailLast("cannot create", name);
      (void)::DeleteFileW(win32::WidePath(name).c_str());
      Abandon();
      return s;
    }
    m_temp.clear();
    return name;
  }
  Abandon();
  return Fail("cannot create", m_target, EEXIST);
}

Status ReplaceFileAtomically(const std::string& path, std::string_view contents, mode_t mode) {
  auto writer = AtomicFileWriter::Create(path, mode);
  if (!writer) return writer.status();
  Status s = writer->Write(contents);
  // The writer's destructor removes the temporary file here, and the file at `path` keeps its old
  // contents.
  if (!s) return s;
  return writer->Commit();
}

}  // namespace platform
