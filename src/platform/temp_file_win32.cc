// On Windows the writer's lock is its handle: the file is open without
// FILE_SHARE_DELETE while it is written, so the sweep's delete fails with a
// sharing violation as long as a writer holds it.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "platform/temp_file.h"
#include "platform/win32.h"

namespace platform {
namespace {

// The folder a tree walk starts from has depth 0, so folders down to depth 32 are listed and those
// below are not entered.
constexpr int kMaxDepth = 32;
// Counted in the sweep itself, so a folder and its subfolders share one budget. Once it is used
// up, each level of the recursion stops at its next entry.
constexpr std::size_t kMaxEntries = 1000000;

// Joins the two halves into one count of 100 ns units. The high half is widened before the shift,
// as shifting a 32-bit value by 32 is undefined.
std::uint64_t FileTimeValue(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Whether process `pid` may still be writing a file last changed at
// `changed`: it runs and started before then. Unknown counts as yes.
bool MayBeWriting(pid_t pid, const FILETIME& changed) {
  // GetProcessTimes needs the query right and WaitForSingleObject needs SYNCHRONIZE.
  win32::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                            static_cast<DWORD>(pid)));
  // The code is a number here because win32.h removes the system's macro of that name. Other
  // failures, such as access denied, do not show that the process is gone, so they keep the file.
  if (!process.valid()) return ::GetLastError() != 87;  // ERROR_INVALID_PARAMETER: no such id
  // A process object outlasts its process while someone holds a handle to it, so opening it does
  // not prove that it runs. The zero timeout asks without waiting.
  if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return false;  // it has ended
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return true;
  // Changed before that process started: an earlier process with the same
  // id wrote it. Two seconds of slack, in 100 ns units.
  return FileTimeValue(changed) + 20000000 >= FileTimeValue(created);
}

}  // namespace

// CREATE_NEW fails when the name is taken, which reaches the caller as EEXIST in errno. Windows
// has no use for the mode here.
UniqueFd CreateTempFile(const std::string& path, mode_t /*mode*/, int access) {
  const bool read = (access & O_ACCMODE) == O_RDWR;
  win32::UniqueHandle handle(::CreateFileW(
      win32::WidePath(path).c_str(), read ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE,
      FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) {
    win32::SetErrnoFromLastError();
    return UniqueFd();
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()),
                                   (read ? _O_RDWR : _O_WRONLY) | _O_BINARY);
  if (fd < 0) {
    // Closing the handle and deleting the file may both change errno, so the reason for the
    // failure is kept across them.
    const int error = errno;
    // The file must be closed before it is deleted: it was opened without FILE_SHARE_DELETE, so
    // our own handle would block the delete.
    handle.reset();
    (void)::DeleteFileW(win32::WidePath(path).c_str());
    errno = error;
    return UniqueFd();
  }
  (void)handle.release();  // the descriptor owns it now
  return UniqueFd(fd);
}

// Tries up to 16 names, normally each with a new random token, and goes on only while the name is
// already taken. Any other error ends the loop at once, since another name would not help.
Result<TempFile> CreateTempFileBeside(const std::string& target, mode_t mode, int access) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    TempFile file;
    file.path = TempPathBeside(target);
    file.fd = CreateTempFile(file.path, mode, access);
    if (file.fd.valid()) return file;
    if (errno != EEXIST) break;
  }
  const int error = errno;
  return Status::SystemError("cannot create a file beside " + target + ": " + std::strerror(error),
                             error);
}

struct TempFileSweep::Walker {
  TempFileSweep& sweep;
  DWORD volume;

  // Backup semantics are what lets CreateFileW open a folder at all, and the reparse flag opens a
  // link itself instead of its target. The outputs are set only when this returns true.
  static bool Identify(const std::string& folder, FolderId* id, DWORD* volume) {
    win32::UniqueHandle handle(::CreateFileW(
        win32::WidePath(folder).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle.valid() || !::GetFileInformationByHandle(handle.get(), &info)) return false;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
    *volume = info.dwVolumeSerialNumber;
    *id = {info.dwVolumeSerialNumber,
           (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return true;
  }

  // Lists one folder and, with `tree`, those below it. A non-empty `only` limits the check to
  // names with that start.
  void Walk(const std::string& folder, int depth, bool tree, std::string_view only = {}) {
    FolderId id;
    DWORD here = 0;
    if (!Identify(folder, &id, &here) || here != volume) return;
    if (sweep.m_trees.count(id) != 0) return;
    // A full check records the folder so that it is not repeated. A check limited by `only`
    // records nothing, because the folder's other temporary files were not looked at and a later
    // full check must still see them.
    const bool check =
        only.empty() ? sweep.m_checked.insert(id).second : sweep.m_checked.count(id) == 0;
    if (tree) sweep.m_trees.insert(id);
    // A tree walk still lists a folder that was checked before, to reach its subfolders, but
    // `check` is then false and its files are not considered again.
    if (!check && !tree) return;
    WIN32_FIND_DATAW found{};
    const HANDLE find =
        ::FindFirstFileExW(win32::WidePath(folder + "/*").c_str(), FindExInfoBasic, &found,
                           FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) return;
    // Search handles need FindClose, not the CloseHandle of UniqueHandle. The destructor also
    // covers the early return in the loop.
    struct Closer {
      HANDLE find;
      ~Closer() { ::FindClose(find); }
    } closer{find};
    do {
      if (++sweep.m_listed > kMaxEntries) return;
      const std::string name =
          Utf16ToUtf8(win32::FromWide(found.cFileName, wcslen(found.cFileName)));
      if (name == "." || name == "..") continue;
      // Links and junctions are never followed.
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
      const std::string path = folder + "/" + name;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (tree && depth < kMaxDepth) Walk(path, depth + 1, true);
        continue;
      }
      pid_t pid = 0;
      if (check && std::string_view(name).starts_with(only) && IsTempFileName(name, &pid)) {
        Consider(path, pid, found);
      }
    } while (::FindNextFileW(find, &found));
  }

  // Removes a file unless its process may still be writing it. A delete that fails for a reason
  // other than sharing counts as neither kept nor removed.
  void Consider(const std::string& path, pid_t pid, const WIN32_FIND_DATAW& found) {
    if (MayBeWriting(pid, found.ftLastWriteTime)) {
      ++sweep.m_kept;
      return;
    }
    if (!::DeleteFileW(win32::WidePath(path).c_str())) {
      // Held open by its writer (see above): kept, as on other systems.
      if (::GetLastError() == ERROR_SHARING_VIOLATION) ++sweep.m_kept;
      return;
    }
    ++sweep.m_removed;
    sweep.m_removed_bytes +=
        (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
  }
};

void TempFileSweep::Folder(const std::string& folder) {
  FolderId id;
  DWORD volume = 0;
  if (Walker::Identify(folder, &id, &volume)) Walker{*this, volume}.Walk(folder, 0, false);
}

void TempFileSweep::Tree(const std::string& folder) {
  FolderId id;
  DWORD volume = 0;
  if (Walker::Identify(folder, &id, &volume)) Walker{*this, volume}.Walk(folder, 0, true);
}

// For "a/b.txt" this searches folder "a" for names starting with ".b.txt."; a target without a
// folder part is searched for in ".".
void TempFileSweep::Beside(const std::string& target) {
  const auto [folder, start] = TempNameStart(target);
  const std::string path = folder.empty() ? "." : folder.substr(0, folder.size() - 1);
  FolderId id;
  DWORD volume = 0;
  if (Walker::Identify(path, &id, &volume)) Walker{*this, volume}.Walk(path, 0, false, start);
}

}  // namespace platform
