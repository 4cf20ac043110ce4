#include "tools/filepack/filepack_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/worker_pool.h"
#include "filesys/file_mgr.h"
#include "filesys/file_pack.h"
#include "filesys/file_pack_format.h"
#include "platform/fd_io.h"
#include "platform/file_system.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"
#include "platform/wide_string.h"

using filesys::FilePack;
using filesys::FilePackEntryInfo;

namespace filepack {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBuffer = 1u << 20;
constexpr std::size_t kAddBuffer = 1u << 20;

int Error(const std::string& message) {
  std::fprintf(stderr, "filepack: %s\n", message.c_str());
  return 1;
}

std::string Narrow(const std::u16string& text) { return platform::Utf16ToUtf8(text); }
std::u16string Wide(const std::string& text) { return platform::Utf8ToUtf16(text); }

// Opens an archive that must already exist. A damaged one stays open
// read-only with the entries before the damage, when `damage` may take the
// reason; otherwise it fails.
int OpenExisting(FilePack& pack, const std::string& path, std::string* damage = nullptr) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error(path + ": no such archive");
  if (!S_ISREG(st.st_mode)) return Error(path + ": not a file");
  if (pack.Open(Wide(path).c_str())) return 0;
  if (damage == nullptr || !pack.IsOpen()) {
    return Error(path + ": " + Narrow(pack.LastError()) + "; the archive is left as it is");
  }
  *damage = Narrow(pack.LastError());
  return 0;
}

// The warning after a damaged archive was read as far as it goes.
int Damage(const std::string& path, const std::string& damage, const char* what) {
  return Error("warning: " + path + ": " + damage + "; only the entries before it were " + what);
}

std::int64_t EntrySeconds(const FilePackEntryInfo& info) {
  return platform::SecondsFromLocalSystemTime(filesys::DecodeDosDateTime(info.date, info.time));
}

std::string FormatTime(std::int64_t seconds) {
  SYSTEMTIME t = platform::LocalSystemTime(seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

// An entry name may only lead below the extraction folder.
bool IsSafeName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Whether `relative` (empty: `root` itself) is a folder below `root`
// reached without a symbolic link.
bool IsFolderBelow(const std::string& root, const std::string& relative) {
  std::string path = root;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    path.append("/").append(relative, start, end - start);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    start = end + 1;
  }
  return true;
}

// Copies `size` bytes at `offset` of `in` to the start of `out`; the kernel
// moves them without a round trip through us where it can.
platform::Status CopyBytes(int in, std::uint64_t offset, int out, std::uint64_t size) {
  auto from = static_cast<off_t>(offset);
  std::uint64_t left = size;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(in, &from, out, nullptr, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      break;
    }
    if (n < 0) return platform::Status::SystemError(std::strerror(errno), errno);
    if (n == 0) return platform::Status::Error("cannot read all of the entry");
    left -= static_cast<std::uint64_t>(n);
  }
  std::vector<char> buffer(left > 0 ? kCopyBuffer : 0);
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const ssize_t n = platform::PreadAll(in, buffer.data(), want, static_cast<std::uint64_t>(from));
    if (n < 0) return platform::Status::SystemError(std::strerror(errno), errno);
    if (n == 0) return platform::Status::Error("cannot read all of the entry");
    if (!platform::WriteAll(out, buffer.data(), static_cast<std::size_t>(n))) {
      return platform::Status::SystemError(std::strerror(errno), errno);
    }
    from += n;
    left -= static_cast<std::uint64_t>(n);
  }
  return platform::Status::Ok();
}

// An extraction writes every file beside its target first and renames
// them all into place only once their bytes are on the disk: a crash at
// any moment leaves each file its old self or its new one (and
// temporary files that the next extraction sweeps away). One flush of the
// file system before the renames and one after take the place of a flush
// per file and per folder. The files are written on several threads; the
// folders, in entry order, before them.
class Extraction {
 public:
  Extraction(std::string archive, std::string root)
      : m_archive_path(std::move(archive)), m_root(std::move(root)) {}
  ~Extraction() {
    for (const Planned& file : m_files) {
      if (!file.temp.empty()) (void)platform::DeleteFile(file.temp);
    }
  }
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  // Makes the folders of the entry's name and takes the entry for writing.
  platform::Status Plan(const FilePackEntryInfo& info) {
    std::string name = Narrow(info.name);
    if (platform::Status s = MakeParents(name); !s) return s;
    m_planned_names.insert(name);
    Planned file;
    file.target = m_root + "/" + name;
    file.name = std::move(name);
    file.offset = info.data_offset;
    file.size = info.size;
    file.seconds = EntrySeconds(info);
    m_files.push_back(std::move(file));
    return platform::Status::Ok();
  }

  // Writes every planned entry beside its target; each failure is told,
  // in entry order.
  void Stage(Vela3D::WorkerPool& pool, bool progress, int& rc) {
    if (m_files.empty()) return;
    platform::UniqueFd archive(::open(m_archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!archive.valid()) {
      rc = Error(m_archive_path + ": cannot open: " + std::strerror(errno));
      m_files.clear();
      return;
    }
    std::atomic<std::size_t> done = 0;
    pool.ParallelFor(m_files.size(), [&](std::size_t i) {
      StageOne(archive.get(), m_files[i]);
      const std::size_t n = ++done;
      if (progress && (n % 64 == 0 || n == m_files.size())) {
        std::fprintf(stderr, "\r%zu/%zu", n, m_files.size());
      }
    });
    for (const Planned& file : m_files) {
      if (!file.error.empty()) rc = Error(file.name + ": " + file.error);
    }
  }

  // Makes the staged files last and puts them into place; each failure is
  // told. The count put into place.
  std::size_t Commit(int& rc) {
    if (std::none_of(m_files.begin(), m_files.end(),
                     [](const Planned& file) { return !file.temp.empty(); })) {
      return 0;
    }
    if (platform::Status s = platform::FlushFileSystem(m_root); !s) {
      rc = Error(s.message() + "; nothing was put into place");
      return 0;
    }
    std::size_t placed = 0;
    for (Planned& file : m_files) {
      if (file.temp.empty()) continue;
      if (platform::Status s = platform::RenameReplacingUnflushed(file.temp, file.target); !s) {
        rc = Error(file.name + ": " + s.message());
        continue;
      }
      file.temp.clear();
      ++placed;
    }
    if (platform::Status s = platform::FlushFileSystem(m_root); !s) {
      rc = Error(s.message() + "; the files are in place but may not all survive a crash");
    }
    return placed;
  }

 private:
  struct Planned {
    std::string name;
    std::string target;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::int64_t seconds = 0;
    std::string temp;   // written and closed; empty when not (or once renamed)
    std::string error;  // why it could not be written
  };

  static void StageOne(int archive, Planned& file) {
    auto temp = platform::CreateTempFileBeside(file.target, 0644);
    if (!temp) {
      file.error = temp.message();
      return;
    }
    platform::Status written = CopyBytes(archive, file.offset, temp->fd.get(), file.size);
    const auto seconds = static_cast<time_t>(file.seconds);
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (written && ::futimens(temp->fd.get(), times) != 0) {
      written = platform::Status::SystemError("cannot set the time of " + temp->path, errno);
    }
    if (written && ::close(temp->fd.release()) != 0) {
      written = platform::Status::SystemError("cannot write " + temp->path, errno);
    }
    if (!written) {
      (void)platform::DeleteFile(temp->path);
      file.error = written.message();
      return;
    }
    file.temp = std::move(temp->path);
  }

  // Creates the folders of `name` below the root, refusing to step
  // through a symbolic link (which could lead out of it) or into a file
  // that this extraction writes. Each folder is looked at once.
  platform::Status MakeParents(const std::string& name) {
    for (std::size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      std::string folder = name.substr(0, slash);
      if (m_folders.contains(folder)) continue;
      const std::string path = m_root + "/" + folder;
      if (m_planned_names.contains(folder)) {
        return platform::Status::Error(path + " is not a folder");
      }
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return platform::Status::Error(path + " is not a folder");
      } else if (::mkdir(path.c_str(), 0777) != 0) {
        return platform::Status::Error("cannot create folder " + path);
      }
      m_folders.insert(std::move(folder));
    }
    return platform::Status::Ok();
  }

  std::string m_archive_path;
  std::string m_root;
  std::unordered_set<std::string> m_folders;        // below the root, known to be real folders
  std::unordered_set<std::string> m_planned_names;  // names written as files
  std::vector<Planned> m_files;
};

bool ParseTime(const std::string& text, SYSTEMTIME& time) {
  unsigned y, mo, d, h, mi, s;
  char tail;
  if (std::sscanf(text.c_str(), "%4u-%2u-%2u %2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &s, &tail) !=
      6) {
    return false;
  }
  if (y < 1980 || y > 2107 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) {
    return false;
  }
  time.year = static_cast<std::uint16_t>(y);
  time.month = static_cast<std::uint16_t>(mo);
  time.day = static_cast<std::uint16_t>(d);
  time.hour = static_cast<std::uint16_t>(h);
  time.minute = static_cast<std::uint16_t>(mi);
  time.second = static_cast<std::uint16_t>(s);
  return true;
}

}  // namespace

int List(const Arguments& args) {
  FilePack pack;
  std::string damage;
  if (int rc = OpenExisting(pack, args.archive, &damage)) return rc;
  for (const auto& info : pack.Entries()) {
    std::printf("%10u  %s  %s\n", info.size, FormatTime(EntrySeconds(info)).c_str(),
                Narrow(info.name).c_str());
  }
  std::fflush(stdout);
  return damage.empty() ? 0 : Damage(args.archive, damage, "listed");
}

int Extract(const Arguments& args) {
  FilePack pack;
  std::string damage;
  if (int rc = OpenExisting(pack, args.archive, &damage)) return rc;
  if (platform::Status s = platform::CreateFolders(args.folder); !s) return Error(s.message());
  const auto entries = pack.Entries();
  // Each file is written beside its target: what a killed extraction left
  // in those folders goes first.
  platform::TempFileSweep sweep;
  std::set<std::string> folders;
  for (const auto& info : entries) {
    const std::string name = Narrow(info.name);
    const std::size_t slash = name.rfind('/');
    if (IsSafeName(name)) folders.insert(slash == std::string::npos ? "" : name.substr(0, slash));
  }
  for (const std::string& folder : folders) {
    if (IsFolderBelow(args.folder, folder)) {
      sweep.Folder(folder.empty() ? args.folder : args.folder + "/" + folder);
    }
  }
  const bool progress = ::isatty(STDERR_FILENO) != 0;
  int rc = 0;
  Extraction extraction(args.archive, args.folder);
  for (const auto& info : entries) {
    const std::string name = Narrow(info.name);
    if (!IsSafeName(name)) {
      rc = Error(name + ": skipped, the name leads outside " + args.folder);
    } else if (platform::Status s = extraction.Plan(info); !s) {
      rc = Error(name + ": " + s.message());
    }
  }
  extraction.Stage(Vela3D::WorkerPool::Shared(), progress, rc);
  if (progress) std::fprintf(stderr, "\n");
  const std::size_t placed = extraction.Commit(rc);
  std::printf("%zu of %zu entries written to %s\n", placed, entries.size(), args.folder.c_str());
  std::fflush(stdout);
  if (!damage.empty()) return Damage(args.archive, damage, "extracted");
  return rc;
}

namespace {

// Copies one file into a new entry of `pack`, dated `time`, or by the
// file's modification time when it is null.
platform::Status AddOne(FilePack& pack, const std::string& name, const std::string& file,
                        const SYSTEMTIME* time, std::vector<char>& buffer) {
  platform::UniqueFd source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return platform::Status::Error(file + ": cannot open");
  struct stat st;
  if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return platform::Status::Error(file + ": not a file");
  }
  auto entry = pack.OpenEntry(Wide(name).c_str(), u"wb");
  if (!entry) return platform::Status::Error(name + ": " + Narrow(pack.LastError()));
  // Dated first, while the header is still unwritten.
  const SYSTEMTIME own = platform::LocalSystemTime(static_cast<std::int64_t>(st.st_mtime));
  if (!entry->SetTime(time != nullptr ? time : &own)) {
    return platform::Status::Error(Narrow(pack.LastError()));
  }
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Status::Error(file + ": cannot read all of it");
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    if (entry->Write(buffer.data(), 1, size) != size) {
      return platform::Status::Error(Narrow(pack.LastError()));
    }
    total += size;
  }
  if (total != static_cast<std::uint64_t>(st.st_size) ||
      static_cast<std::uint64_t>(entry->GetLength()) != total) {
    return platform::Status::Error(file + ": cannot read all of it");
  }
  // The last bytes go out only here.
  if (!entry->Close()) return platform::Status::Error(Narrow(pack.LastError()));
  return platform::Status::Ok();
}

}  // namespace

int Add(const Arguments& args) {
  SYSTEMTIME given{};
  if (!args.time.empty() && !ParseTime(args.time, given)) {
    return Error("--time " + args.time + ": expected \"YYYY-MM-DD HH:MM:SS\" from 1980 to 2107");
  }
  // Without FILE the one operand is a folder whose files all go in, each
  // named by its path below it.
  const bool whole_folder = args.file.empty();
  std::vector<std::pair<std::string, std::string>> files;  // name, path
  if (whole_folder) {
    const std::string& folder = args.name;
    if (!platform::IsFolder(folder)) return Error(folder + ": not a folder (or give NAME FILE)");
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_symlink()) return Error(it->path().string() + ": symbolic links are not added");
      if (it->is_regular_file()) {
        // Lexically: fs::relative resolves both paths on disk for every file.
        files.emplace_back(it->path().lexically_relative(folder).generic_string(),
                           it->path().string());
      }
    }
    if (error) return Error(folder + ": cannot read the folder: " + error.message());
    std::sort(files.begin(), files.end());
  } else {
    files.emplace_back(args.name, args.file);
  }
  // Every file is found before the archive is touched.
  // A folder's files are dated from the handle they are read through.
  std::vector<SYSTEMTIME> times(files.size(), given);
  for (std::size_t i = 0; i < files.size() && args.time.empty() && !whole_folder; ++i) {
    auto info = platform::GetFileInfo(files[i].second);
    if (!info) return Error(info.message());
    times[i] = platform::LocalSystemTime(info->mtime);
  }
  if (platform::IsFolder(args.archive)) return Error(args.archive + ": not a file");
  FilePack pack;
  if (!pack.Open(Wide(args.archive).c_str())) {
    return Error(args.archive + ": " + Narrow(pack.LastError()) + "; the archive is left as it is");
  }
  const bool progress = whole_folder && ::isatty(STDERR_FILENO) != 0;
  std::vector<char> buffer(kAddBuffer);
  std::size_t done = 0;
  int rc = 0;
  for (std::size_t i = 0; i < files.size() && rc == 0; ++i) {
    const auto& [name, path] = files[i];
    const bool own_time = whole_folder && args.time.empty();
    if (platform::Status s = AddOne(pack, name, path, own_time ? nullptr : &times[i], buffer); !s) {
      if (progress) std::fprintf(stderr, "\n");
      rc = Error(s.message());
    } else if (progress) {
      std::fprintf(stderr, "\r%zu/%zu", ++done, files.size());
    }
  }
  if (progress && rc == 0) std::fprintf(stderr, "\n");
  // Bytes gone from the archive are said, with where they went.
  const filesys::FilePackSavedTail tail = pack.SavedTail();
  if (!tail.path.empty()) {
    std::fprintf(stderr,
                 "filepack: %s: the unfinished last record of an earlier crash (%llu bytes at "
                 "offset %llu) was saved to %s and cut away\n",
                 args.archive.c_str(), static_cast<unsigned long long>(tail.size),
                 static_cast<unsigned long long>(tail.offset), Narrow(tail.path).c_str());
  }
  if (!pack.Close()) return Error(args.archive + ": " + Narrow(pack.LastError()));
  return rc;
}

int Remove(const Arguments& args) {
  FilePack pack;
  if (int rc = OpenExisting(pack, args.archive)) return rc;
  if (!pack.RemoveEntry(Wide(args.name).c_str())) {
    std::u16string why = pack.LastError();
    return Error(args.name + ": " + (why.empty() ? "no such entry" : Narrow(why)));
  }
  if (!pack.Close()) return Error(args.archive + ": " + Narrow(pack.LastError()));
  return 0;
}

}  // namespace filepack
