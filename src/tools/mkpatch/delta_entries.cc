/*
 * Measures and deflates files and makes deltas for a patch. Deflate does the shared work: one read
 * of the file yields its size, CRC, content hash and compressed size, with the output written or
 * merely counted. That compressed size is what a caller hands to DeltaScratch::Make as `whole`,
 * the limit a delta has to beat. DeltaScratch owns the folder that holds the deltas and gives out
 * paths in it for the deflated files, so it must outlive whatever still reads them.
 */
#include "delta_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "delta/delta.h"
#include "platform/fd_io.h"
#include "platform/file_system.h"
#include "platform/unique_fd.h"

namespace mkpatch {
namespace {

using platform::Result;
using platform::Status;

// Raw deflate at the request's level (9, libzip's own default, unless
// asked otherwise), and, as libzip does for a small entry, storing when all
// of the deflated data fits its first output buffer and is no smaller.
constexpr int kDeflateMemLevel = 8;
constexpr std::uint64_t kLibzipBuffer = 8192;

Status Errno(const std::string& path) { return Status::Error(path + ": " + std::strerror(errno)); }

platform::UniqueFd OpenRead(const std::string& path) {
  return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Deflates the file at `fd` as libzip does, into `out_fd` unless it is -1.
Result<DeflatedFile> Deflate(const std::string& path, int fd, int out_fd,
                             const std::string& out_path, int level) {
  z_stream z{};
  // Negative window bits make zlib write a bare deflate stream, without its own header and
  // checksum, which is the form a ZIP entry holds.
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, kDeflateMemLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Status::Error(path + ": deflate cannot start");
  }
  // Frees zlib's state on each return below. It is declared after deflateInit2 has succeeded, so
  // there is a state to free.
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  std::vector<unsigned char> in(1 << 16);
  std::vector<unsigned char> out(1 << 16);
  DeflatedFile file;
  file.level = level;
  uLong crc = crc32(0, nullptr, 0);
  wire::ContentHasher hasher;
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const ssize_t got = platform::ReadAll(fd, in.data(), in.size());
    if (got < 0) return Errno(path);
    file.size += static_cast<std::uint64_t>(got);
    crc = crc32(crc, in.data(), static_cast<uInt>(got));
    hasher.Update(in.data(), static_cast<std::size_t>(got));
    // A short read marks the end of the file. A file of exactly 65536 bytes fills the first read,
    // so a second one returns 0 and finishes the stream with no new input.
    flush = static_cast<std::size_t>(got) < in.size() ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(got);
    // A full output buffer may mean that more is pending, so deflate runs again until it leaves
    // room. The input is used up by then and `in` can be filled anew.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      // Z_BUF_ERROR is no failure: it comes when the last call filled the buffer exactly and
      // nothing was left to write.
      if (deflate(&z, flush) == Z_STREAM_ERROR) return Status::Error(path + ": deflate failed");
      const std::size_t made = out.size() - z.avail_out;
      if (out_fd >= 0 && !platform::WriteAll(out_fd, out.data(), made)) return Errno(out_path);
      file.compressed += made;
    } while (z.avail_out == 0);
  }
  file.crc = static_cast<std::uint32_t>(crc);
  file.hash = hasher.Final();
  // 5 bytes that deflate to 7 are stored and count as 5. 10000 bytes that deflate to 10003 stay
  // deflated, because 10003 is over 8192.
  if (file.size == 0 || (file.compressed <= kLibzipBuffer && file.compressed >= file.size)) {
    file.store = true;
    file.compressed = file.size;
  }
  return file;
}

}  // namespace

Result<std::uint64_t> WholeEntryBytes(const std::string& path, int level) {
  platform::UniqueFd fd = OpenRead(path);
  if (fd.get() < 0) return Errno(path);
  auto deflated = Deflate(path, fd.get(), -1, "", level);
  if (!deflated.ok()) return deflated.status();
  return deflated->compressed;
}

Result<DeflatedFile> DeflateFile(const std::string& path, const std::string& out, int level) {
  platform::UniqueFd fd = OpenRead(path);
  if (fd.get() < 0) return Errno(path);
  // Taken from the open descriptor, so time and mode belong to the very file that is read, even if
  // the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Errno(path);
  platform::UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out_fd.get() < 0) return Errno(out);
  auto deflated = Deflate(path, fd.get(), out_fd.get(), out, level);
  if (!deflated.ok()) return deflated.status();
  // Closed by hand because a late write error can show up here, and the destructor could not
  // report it.
  if (out_fd.close() != 0) return Errno(out);
  deflated->path = out;
  deflated->mtime = st.st_mtime;
  deflated->mode = st.st_mode;
  return deflated;
}

Result<DeltaScratch> DeltaScratch::Create(std::string folder) {
  if (Status s = platform::RemoveFolderTree(folder); !s) return s;
  if (::mkdir(folder.c_str(), 0700) != 0) return Errno(folder);
  return DeltaScratch(std::move(folder));
}

// The source is emptied explicitly, since a moved-from string may keep its text and its destructor
// would then delete the folder the new object owns.
DeltaScratch::DeltaScratch(DeltaScratch&& other) noexcept : m_folder(std::move(other.m_folder)) {
  other.m_folder.clear();
}

DeltaScratch::~DeltaScratch() {
  if (!m_folder.empty()) (void)platform::RemoveFolderTree(m_folder);
}

std::string DeltaScratch::DeflatedPath(std::size_t slot) const {
  return m_folder + "/" + std::to_string(slot) + ".deflated";
}

Result<std::optional<DeltaFile>> DeltaScratch::Make(const std::string& base,
                                                    const std::string& result, std::uint64_t whole,
                                                    std::size_t slot) const {
  // Nothing is smaller than an empty entry.
  if (whole == 0) return std::optional<DeltaFile>();
  platform::UniqueFd base_fd = OpenRead(base);
  if (base_fd.get() < 0) return Errno(base);
  platform::UniqueFd result_fd = OpenRead(result);
  if (result_fd.get() < 0) return Errno(result);
  struct stat st {};
  if (::fstat(result_fd.get(), &st) != 0) return Errno(result);

  DeltaFile file;
  file.path = m_folder + "/" + std::to_string(slot);
  file.whole = whole;
  file.mode = st.st_mode;
  // O_EXCL makes a slot whose delta file still exists fail instead of overwriting that delta.
  platform::UniqueFd out(::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return Errno(file.path);
  delta::MakeOptions options;
  // MakeDeltaFile gets the size to beat and answers in worth_it. When the delta does not pay, its
  // file is deleted and nullopt tells the caller to ship the file whole.
  options.worth_limit = file.whole;
  auto made = delta::MakeDeltaFile(base_fd.get(), result_fd.get(), out.get(), options);
  if (!made.ok()) return Status::Error(result + ": " + made.message());
  if (out.close() != 0) return Errno(file.path);
  if (!made->worth_it) {
    if (Status s = platform::DeleteFile(file.path); !s) return s;
    return std::optional<DeltaFile>();
  }
  file.size = made->size;
  return std::optional<DeltaFile>(std::move(file));
}

}  // namespace mkpatch
