/*
 * Lists, extracts, adds and removes the entries of an archive, one function for each command,
 * returning 0 or 1 as its result. Listing, extracting and removing first go through OpenExisting,
 * which insists on an archive that is there; adding opens the archive itself and has no such
 * check. The helpers that copy a single file return a Status, which the command turns into a
 * message on stderr and a result of 1. Entry names are UTF-16 in the archive and UTF-8 here, so
 * they are converted at each crossing. Names read from an archive must pass IsSafeName before a
 * path for writing is built from them.
 */
#include "tools/filepack/filepack_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "filesys/file_mgr.h"
#include "filesys/file_pack.h"
#include "filesys/file_pack_format.h"
#include "platform/file_system.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"
#include "platform/wide_string.h"

using filesys::FilePack;
using filesys::FilePackEntryInfo;

namespace filepack {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBuffer = 8192;
// 1 MiB, allocated once in Add and reused for all its files.
constexpr std::size_t kAddBuffer = 1u << 20;

// Always returns 1, so a caller can report and leave in one statement: `return Error(...)`.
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
  // stat follows symbolic links, so a link to an archive is accepted. Checking first turns a
  // mistyped path into a plain error instead of leaving the case to Open.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error(path + ": no such archive");
  if (!S_ISREG(st.st_mode)) return Error(path + ": not a file");
  if (pack.Open(Wide(path).c_str())) return 0;
  // Open can fail and still leave the pack open, which is how a damaged archive shows. List and
  // Extract pass `damage` and go on with what is readable; Remove passes none, so a damaged
  // archive is refused before anything is changed.
  if (damage == nullptr || !pack.IsOpen()) {
    return Error(path + ": " + Narrow(pack.LastError()) + "; the archive is left as it is");
  }
  *damage = Narrow(pack.LastError());
  return 0;
}

// The warning after a damaged archive was read as far as it goes.
int Damage(const std::string& path, const std::string& damage, const char* what) {
  // The result is 1 even though entries were processed, so a script can tell a partial listing or
  // extraction from a complete one.
  return Error("warning: " + path + ": " + damage + "; only the entries before it were " + what);
}

// DOS dates carry no time zone. They are read as local time here, so the same archive gives
// different absolute times on machines in different zones.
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
  // A backslash is refused anywhere in the name, not treated as a separator, so `..\x` cannot pass
  // as one harmless-looking part.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) return false;
  std::size_t start = 0;
  // `<=` gives a trailing slash one more turn: for "a/" the first part is "a", then start is 2,
  // equal to the size, and the empty part found there refuses the name. For "a/b" start ends at 4,
  // past the size of 3, and the loop stops.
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
  // The root itself is not examined, so the extraction folder may be a symbolic link; only the
  // steps below it may not.
  std::string path = root;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    path.append("/").append(relative, start, end - start);
    struct stat st;
    // lstat reports on a link itself, so a link to a folder fails the S_ISDIR test. A folder that
    // does not exist yet gives false too, which suits the caller: it holds no leftovers.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    start = end + 1;
  }
  return true;
}

// Creates the folders of `name` below `root`, refusing to step through a
// symbolic link (which could lead out of it).
platform::Status MakeParents(const std::string& root, const std::string& name) {
  // Only parts followed by a slash become folders. For "a/b/c.txt" the loop handles root/a and
  // then root/a/b, and leaves c.txt to the caller.
  std::string path = root;
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    path = root + "/" + name.substr(0, slash);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return platform::Status::Error(path + " is not a folder");
      continue;
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
      return platform::Status::Error("cannot create folder " + path);
    }
  }
  return platform::Status::Ok();
}

// The name must have passed IsSafeName already; nothing here checks it again. The target path gets
// the new contents only at Commit, so an error before that returns without having put a partial
// file there.
platform::Status ExtractOne(FilePack& pack, const FilePackEntryInfo& info,
                            const std::string& folder) {
  const std::string name = Narrow(info.name);
  if (platform::Status s = MakeParents(folder, name); !s) return s;
  auto entry = pack.OpenEntry(info.name.c_str(), u"rb");
  if (!entry) return platform::Status::Error(Narrow(pack.LastError()));
  const std::string target = folder + "/" + name;
  auto out = platform::AtomicFileWriter::Create(target);
  if (!out) return out.status();
  std::vector<char> buffer(kCopyBuffer);
  // A read of 0 bytes ends the loop both at the end of the entry and on a failure. The position
  // check after the loop tells the two apart.
  while (std::size_t n = entry->Read(buffer.data(), 1, buffer.size())) {
    if (platform::Status s = out->Write(std::string_view(buffer.data(), n)); !s) return s;
  }
  if (entry->Tell() != entry->GetLength()) {
    return platform::Status::Error("cannot read all of the entry");
  }
  // The time is set by path, so it has to follow the commit that puts the file there. If setting
  // it fails the entry is reported as failed, though its contents are in place.
  if (platform::Status s = out->Commit(); !s) return s;
  return platform::SetModificationTime(target, EntrySeconds(info));
}

// Exactly six conversions must succeed. The seventh, `%c`, matches only if something follows the
// seconds, so "2020-01-02 03:04:05x" yields 7 and is refused.
bool ParseTime(const std::string& text, SYSTEMTIME& time) {
  unsigned y, mo, d, h, mi, s;
  char tail;
  if (std::sscanf(text.c_str(), "%4u-%2u-%2u %2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &s, &tail) !=
      6) {
    return false;
  }
  // The years are those a DOS date can hold: seven bits counted from 1980, so 1980 + 127 = 2107.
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
  // Flushed before the warning goes to stderr, so that it follows the listing when both streams
  // end up in the same place.
  std::fflush(stdout);
  return damage.empty() ? 0 : Damage(args.archive, damage, "listed");
}

// One bad entry does not stop the rest: it is reported, `rc` becomes 1 and stays so, and the loop
// goes on.
int Extract(const Arguments& args) {
  FilePack pack;
  std::string damage;
  if (int rc = OpenExisting(pack, args.archive, &damage)) return rc;
  if (platform::Status s = platform::CreateFolders(args.folder); !s) return Error(s.message());
  const auto entries = pack.Entries();
  // Each file is written beside its target: what a killed extraction left
  // in those folders goes first.
  platform::TempFileSweep sweep;
  // A separate pass before anything is written, so the sweep meets only files from earlier runs.
  // Names that would be skipped later, and folders that are missing or reached through a link, are
  // left out.
  for (const auto& info : entries) {
    const std::string name = Narrow(info.name);
    const std::size_t slash = name.rfind('/');
    // "a/b.txt" gives "a"; "b.txt" gives an empty string, which stands for the extraction folder
    // itself.
    const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash);
    if (IsSafeName(name) && IsFolderBelow(args.folder, folder)) {
      sweep.Folder(folder.empty() ? args.folder : args.folder + "/" + folder);
    }
  }
  const bool progress = ::isatty(STDERR_FILENO) != 0;
  int rc = 0;
  std::size_t done = 0;
  for (const auto& info : entries) {
    const std::string name = Narrow(info.name);
    if (!IsSafeName(name)) {
      rc = Error(name + ": skipped, the name leads outside " + args.folder);
    } else if (platform::Status s = ExtractOne(pack, info, args.folder); !s) {
      rc = Error(name + ": " + s.message());
    }
    // Skipped and failed entries count as well, so the counter reaches the total.
    if (progress) std::fprintf(stderr, "\r%zu/%zu", ++done, entries.size());
  }
  if (progress) std::fprintf(stderr, "\n");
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
  // Asked of the open descriptor, not the path, so the type, size and time belong to the very file
  // being read even if the path is replaced meanwhile.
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
    // A signal can interrupt a read before any data arrives; that is no error, and the read is
    // simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Status::Error(file + ": cannot read all of it");
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    if (entry->Write(buffer.data(), 1, size) != size) {
      return platform::Status::Error(Narrow(pack.LastError()));
    }
    total += size;
  }
  // Two checks: the bytes read must match the size seen at opening, and the entry must hold as
  // many. A file that had 100 bytes when opened and yielded 120 because it was still growing is
  // refused, since its copy may be a mix of two states.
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
    // A failed increment sets `error`, which ends the loop early; the check after the loop keeps
    // that from passing as a complete folder.
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      // Tested before is_regular_file, which follows links and would accept a link to a file.
      // Folders get no entry of their own, so an empty one leaves no trace in the archive.
      if (it->is_symlink()) return Error(it->path().string() + ": symbolic links are not added");
      if (it->is_regular_file()) {
        // Lexically: fs::relative resolves both paths on disk for every file.
        files.emplace_back(it->path().lexically_relative(folder).generic_string(),
                           it->path().string());
      }
    }
    if (error) return Error(folder + ": cannot read the folder: " + error.message());
    // A directory is read in no particular order; sorting by name makes the same files go in in
    // the same order each time.
    std::sort(files.begin(), files.end());
  } else {
    files.emplace_back(args.name, args.file);
  }
  // Every file is found before the archive is touched.
  // A folder's files are dated from the handle they are read through.
  std::vector<SYSTEMTIME> times(files.size(), given);
  // Runs only for a single file without `--time`. With `--time` the vector already holds the given
  // time throughout; for a folder without it the zeroed values stay unused, because AddOne is
  // passed null.
  for (std::size_t i = 0; i < files.size() && args.time.empty() && !whole_folder; ++i) {
    auto info = platform::GetFileInfo(files[i].second);
    if (!info) return Error(info.message());
    times[i] = platform::LocalSystemTime(info->mtime);
  }
  if (platform::IsFolder(args.archive)) return Error(args.archive + ": not a file");
  FilePack pack;
  // No check that the archive exists, unlike the other commands. This comes after all the checks
  // on the input, so a wrong argument or a missing file leaves the archive untouched.
  if (!pack.Open(Wide(args.archive).c_str())) {
    return Error(args.archive + ": " + Narrow(pack.LastError()) + "; the archive is left as it is");
  }
  const bool progress = whole_folder && ::isatty(STDERR_FILENO) != 0;
  std::vector<char> buffer(kAddBuffer);
  std::size_t done = 0;
  int rc = 0;
  // Stops at the first failure, unlike Extract, but still falls through to the tail message and
  // the Close below.
  for (std::size_t i = 0; i < files.size() && rc == 0; ++i) {
    const auto& [name, path] = files[i];
    const bool own_time = whole_folder && args.time.empty();
    if (platform::Status s = AddOne(pack, name, path, own_time ? nullptr : &times[i], buffer); !s) {
      // Ends the progress line, which has no newline yet, so the error starts on a line of its
      // own.
      if (progress) std::fprintf(stderr, "\n");
      rc = Error(s.message());
    } else if (progress) {
      std::fprintf(stderr, "\r%zu/%zu", ++done, files.size());
    }
  }
  if (progress && rc == 0) std::fprintf(stderr, "\n");
  // Bytes gone from the archive are said, with where they went.
  const filesys::FilePackSavedTail tail = pack.SavedTail();
  // Told even when adding failed, because the cut has already happened by then and the user needs
  // to know where the bytes are.
  if (!tail.path.empty()) {
    std::fprintf(stderr,
                 "filepack: %s: the unfinished last record of an earlier crash (%llu bytes at "
                 "offset %llu) was saved to %s and cut away\n",
                 args.archive.c_str(), static_cast<unsigned long long>(tail.size),
                 static_cast<unsigned long long>(tail.offset), Narrow(tail.path).c_str());
  }
  // Closing can fail too, and then the result is 1 even if each file was added without an error.
  if (!pack.Close()) return Error(args.archive + ": " + Narrow(pack.LastError()));
  return rc;
}

int Remove(const Arguments& args) {
  FilePack pack;
  if (int rc = OpenExisting(pack, args.archive)) return rc;
  // False covers two cases: an empty LastError means the name was not found, otherwise it says why
  // the removal failed.
  if (!pack.RemoveEntry(Wide(args.name).c_str())) {
    std::u16string why = pack.LastError();
    return Error(args.name + ": " + (why.empty() ? "no such entry" : Narrow(why)));
  }
  // Closed explicitly because a destructor could not report a failure.
  if (!pack.Close()) return Error(args.archive + ": " + Narrow(pack.LastError()));
  return 0;
}

}  // namespace filepack
