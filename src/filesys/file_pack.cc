#include "filesys/file_pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/file.h"
#include "filesys/file_mgr.h"
#include "filesys/file_pack_format.h"
#include "platform/debug_output.h"
#include "platform/fd_io.h"
#include "platform/file_system.h"
#include "platform/unique_fd.h"
#include "platform/wide_string.h"

namespace filesys {

using namespace filesys;

namespace {

constexpr std::uint32_t kFlagOpen = 1;
constexpr std::uint32_t kFlagBinary = 2;
constexpr std::uint32_t kFlagRead = 4;
constexpr std::uint32_t kFlagWrite = 8;
// Bytes of the entry in writing gathered before they go to the file: one
// large write instead of many small ones.
constexpr std::size_t kPendingCapacity = 256 * 1024;

constexpr char16_t kFailedToOpen[] = u"FilePack::Open() : Failed to open";
constexpr char16_t kWrongSignature[] = u"FilePack::Open() : Wrong Signature";
constexpr char16_t kDoesNotExist[] = u"A specified filePacked doesn't exist";
constexpr char16_t kAlreadyOpened[] = u"Already opened";
constexpr char16_t kWriteAlreadyOpened[] = u"A filePacked to write is Already opened";
constexpr char16_t kRegisterFailed[] = u"Registering a filePacked to write is failed";
constexpr char16_t kNotOpen[] = u"FilePack : the archive is not open";
constexpr char16_t kReadOnly[] = u"FilePack : the archive is read-only";
constexpr char16_t kNameTooLong[] = u"FilePack : the name is too long";
constexpr char16_t kEmptyName[] = u"FilePack : a record needs a name";
constexpr char16_t kNotInCodePage[] = u"FilePack : the name does not fit the ANSI code page";
constexpr char16_t kWriteFailed[] = u"FilePack : writing the archive failed";
constexpr char16_t kReadFailed[] = u"FilePack : reading the archive failed";
constexpr char16_t kTooLarge[] = u"FilePack : an entry holds at most 4294967295 bytes";
constexpr char16_t kBeforeStart[] = u"FilePack : cannot write before the entry's first byte";
constexpr char kCutOffTail[] = "FilePack::Open() : cut-off last record dropped";
constexpr char kTailNotSaved[] =
    "FilePack : the cut-off last record cannot be saved beside the archive: ";
constexpr char kLongNameSkipped[] = "FilePack::Open() : record with a name over 8191 bytes skipped";

}  // namespace

using FilePackKey = std::pair<std::u16string, std::u16string>;  // folder, name

struct FilePackRecord {
  std::uint32_t size = 0;
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  std::uint32_t flags = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t header_offset = 0;
  std::int64_t position = 0;
  std::uint64_t serial = 0;  // which OpenEntry the open flags belong to
};

// Shared by the archive and its handles, so a handle outliving its archive
// stays harmless.
struct FilePackState {
  mutable std::mutex lock;
  platform::UniqueFd fd;
  std::string path;  // native
  FilePackSavedTail saved_tail;
  // The record a crash cut off, when its name was written whole.
  std::optional<FilePackKey> tail_key;
  bool read_only = false;
  std::uint64_t end_offset = 0;  // where the next record goes
  std::uint64_t file_size = 0;
  std::optional<FilePackKey> write_key;
  std::map<FilePackKey, FilePackRecord> entries;
  // Header offsets of live records hidden behind an earlier one of the same
  // name. Removing the name marks them too: else the next Open would bring
  // back an old copy, or let it win over the replacement.
  std::multimap<FilePackKey, std::uint64_t> shadowed;
  std::uint64_t next_serial = 1;
  std::u16string last_error;
  // Since the last entry was opened for writing: the errno of the first
  // write that failed, and whether one failed while that entry was open.
  int write_error = 0;
  bool entry_failed = false;
  // Bytes of the entry in writing not yet in the file, from pending_offset on.
  std::vector<std::uint8_t> pending;
  std::uint64_t pending_offset = 0;
};

namespace {

bool Fail(FilePackState& s, std::u16string_view message) {
  s.last_error = message;
  platform::DebugOutput(message);
  return false;
}

// A write the file system refused, with its reason ("No space left on
// device"); errno is that of the refused call.
bool FailWrite(FilePackState& s) {
  const int error = errno;
  if (s.write_error == 0) s.write_error = error;
  if (s.write_key) s.entry_failed = true;
  std::u16string message = kWriteFailed;
  if (error != 0) message += u": " + platform::Utf8ToUtf16(std::strerror(error));
  return Fail(s, message);
}

std::optional<FilePackKey> MakeKey(std::u16string_view name) {
  FilePackKey key;
  if (!CFileMgr::ToSlashPath(name, key.second, kFilePackMaxNameChars + 1)) return std::nullopt;
  CFileMgr::FolderOf(key.second, key.first, kFilePackMaxNameChars + 1);
  return key;
}

// The key of a name as stored: its own form, not put into slash form.
FilePackKey StoredKey(std::u16string name) {
  FilePackKey key;
  CFileMgr::FolderOf(name, key.first, name.size() + 2);
  key.second = std::move(name);
  return key;
}

// The bytes moved: fewer than `size` at the end of the file or on an error.
std::size_t ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  const ssize_t n = platform::PreadAll(fd, buffer, size, offset);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::size_t WriteAt(int fd, const void* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  platform::PwriteAll(fd, buffer, size, offset, &done);
  return done;
}

// Writes bytes of a record's header or name: into the gathered bytes when
// they are still there, else into the file.
bool WriteMeta(FilePackState& s, const void* bytes, std::size_t size, std::uint64_t offset) {
  if (!s.pending.empty() && offset >= s.pending_offset &&
      offset + size <= s.pending_offset + s.pending.size()) {
    std::memcpy(&s.pending[offset - s.pending_offset], bytes, size);
    return true;
  }
  if (WriteAt(s.fd.get(), bytes, size, offset) != size) return FailWrite(s);
  return true;
}

bool WriteSize(FilePackState& s, const FilePackRecord& record, std::uint32_t size) {
  std::uint8_t bytes[4];
  PutU32(bytes, size);
  return WriteMeta(s, bytes, 4, record.header_offset + kFilePackSizeOffset);
}

FilePackRecord* Lookup(FilePackState& s, const std::u16string& name, std::uint64_t header_offset,
                       std::uint64_t serial) {
  auto it = s.entries.find(StoredKey(name));
  if (it == s.entries.end()) return nullptr;
  FilePackRecord& record = it->second;
  if (record.header_offset != header_offset || record.serial != serial) return nullptr;
  return &record;
}

bool IsWriteEntry(const FilePackState& s, const std::u16string& name) {
  return s.write_key && s.write_key->second == name;
}

// Writes the gathered bytes of the entry in writing (its header and name
// too, while the entry is new). On failure the entry ends where its bytes
// in the file end.
bool FlushPending(FilePackState& s, FilePackRecord& record) {
  if (s.pending.empty()) return true;
  const std::size_t written =
      WriteAt(s.fd.get(), s.pending.data(), s.pending.size(), s.pending_offset);
  s.file_size = std::max<std::uint64_t>(s.file_size, s.pending_offset + written);
  const bool ok = written == s.pending.size();
  if (!ok) {
    const std::uint64_t end = s.pending_offset + written;
    const std::uint64_t kept = end > record.data_offset ? end - record.data_offset : 0;
    if (record.size > kept) record.size = static_cast<std::uint32_t>(kept);
    FailWrite(s);
  }
  s.pending.clear();
  return ok;
}

// The data goes out, and only then does the header's size become exact: a
// crash before that leaves the in-writing size, which marks the record as
// a crash tail. The archive's end moves behind the data. False when any
// write of the entry failed: what it holds then ends short.
bool EndWriteEntry(FilePackState& s, FilePackRecord& record) {
  const bool flushed = FlushPending(s, record);
  const bool sized = s.file_size < record.data_offset || WriteSize(s, record, record.size);
  s.write_key.reset();
  s.end_offset = record.data_offset + record.size;
  const bool whole = flushed && sized && !s.entry_failed;
  s.entry_failed = false;
  return whole;
}

bool RemoveLocked(FilePackState& s, const FilePackKey& key) {
  if (!s.fd.valid()) return false;
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return false;
  if (s.read_only) return Fail(s, kReadOnly);
  // A record without a name has no byte to mark; marking the byte behind
  // its header would damage its data or the next record.
  if (key.second.empty()) return Fail(s, kEmptyName);
  const std::uint8_t mark = kFilePackDeletedMark;
  auto hidden = s.shadowed.equal_range(key);
  for (auto h = hidden.first; h != hidden.second; h = s.shadowed.erase(h)) {
    if (!WriteMeta(s, &mark, 1, h->second + kFilePackHeaderSize)) return false;
  }
  if (!WriteMeta(s, &mark, 1, it->second.header_offset + kFilePackHeaderSize)) return false;
  if (s.write_key == key) (void)EndWriteEntry(s, it->second);  // gone either way
  s.entries.erase(it);
  return true;
}

// Damage found while walking the records: what was read stays readable,
// and the archive becomes read-only so that nothing after it is cut away or
// overwritten.
bool Damaged(FilePackState& s, std::u16string_view message) {
  s.read_only = true;
  return Fail(s, message);
}

std::u16string PastTheEnd(std::uint64_t offset, std::uint32_t size, std::uint64_t file_size) {
  return platform::Utf8ToUtf16("FilePack::Open() : the record at offset " + std::to_string(offset) +
                               " reaches past the end of the file (data "
                               "size " +
                               std::to_string(size) + ", file size " + std::to_string(file_size) +
                               ")");
}

// Reads the archive front to back through a window, so that walking many
// small records costs a read per window, not one per header and name. The
// window grows while many records come out of it and shrinks again when
// large records make the walk jump past it: then only the next header and
// name are worth reading, not the data in between.
class RecordReader {
 public:
  RecordReader(int fd, std::uint64_t file_size) : m_fd(fd), m_file_size(file_size) {}
  // The bytes [offset, offset + size), which must lie in the file; null
  // when they cannot be read. Valid until the next call.
  const std::uint8_t* Get(std::uint64_t offset, std::size_t size) {
    static constexpr std::uint8_t kNothing = 0;
    if (size == 0) return &kNothing;
    const std::uint64_t end = m_start + m_bytes.size();
    if (offset < m_start || offset + size > end) {
      const bool dense = m_served >= kDense && offset <= end + kSmallWindow;
      m_next = dense ? std::min(m_next * 2, kLargeWindow) : kSmallWindow;
      m_served = 0;
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max(size, m_next), m_file_size - offset));
      m_bytes.resize(want);
      m_start = offset;
      if (ReadAt(m_fd, m_bytes.data(), want, offset) != want) {
        m_bytes.clear();
        return nullptr;
      }
    }
    ++m_served;
    return m_bytes.data() + (offset - m_start);
  }

 private:
  // A header and a name of usual length: up to about 1 KiB a read from the
  // page cache costs its system call only; 4 KiB costs half as much again.
  static constexpr std::size_t kSmallWindow = 1024;
  static constexpr unsigned kDense = 6;  // pieces served from one window
  static constexpr std::size_t kLargeWindow = 1u << 20;
  int m_fd;
  std::uint64_t m_file_size;
  std::uint64_t m_start = 0;
  std::size_t m_next = kSmallWindow;
  unsigned m_served = 0;
  std::vector<std::uint8_t> m_bytes;
};

// Whether complete records start somewhere in [from, end of file) and run
// up to the end of the file, where the last of them may be followed by a
// crash tail of its own. Then a record in writing in front of them is no
// crash tail: its size is damaged, and they are the archive's too. False
// when the file cannot be read; `found` gets where they start.
bool FindRecordsBehind(int fd, std::uint64_t from, std::uint64_t file_size,
                       std::optional<std::uint64_t>* found) {
  static const auto signature_bytes = EncodeFilePackHeader(FilePackHeader{});
  const std::string_view magic(reinterpret_cast<const char*>(signature_bytes.data()), 4);
  RecordReader headers(fd, file_size);
  // Record starts from which the records were seen not to reach the end:
  // every later walk that arrives at one stops there, so that a tail full
  // of records costs one walk over them, not one per signature.
  std::unordered_set<std::uint64_t> dead_ends;
  bool unreadable = false;
  auto runs_to_end = [&](std::uint64_t at) {
    std::vector<std::uint64_t> walked;
    bool whole = false;  // a complete record came first
    bool runs = false;
    for (;;) {
      if (at == file_size) {
        runs = whole;
        break;
      }
      if (dead_ends.count(at) != 0) break;
      walked.push_back(at);
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(file_size - at, kFilePackHeaderSize));
      const std::uint8_t* bytes = headers.Get(at, want);
      if (bytes == nullptr) {
        unreadable = true;
        return false;
      }
      if (want < kFilePackHeaderSize) {
        runs = whole &&
               std::memcmp(bytes, signature_bytes.data(), std::min<std::size_t>(want, 4)) == 0;
        break;
      }
      const FilePackHeader header = DecodeFilePackHeader(bytes);
      if (header.signature != kFilePackSignature) break;
      const std::uint64_t end =
          at + kFilePackHeaderSize + header.name_length + header.extra_length + header.data_size;
      if (end > file_size) {
        runs = whole && header.data_size == kFilePackSizeInWriting;
        break;
      }
      whole = true;
      at = end;
    }
    if (!runs) dead_ends.insert(walked.begin(), walked.end());
    return runs;
  };
  // A record needs its whole header; the scan windows overlap by the
  // signature's length less one, so that no signature falls between two.
  constexpr std::size_t kWindow = 1u << 20;
  std::vector<char> window;
  for (std::uint64_t start = from; start + kFilePackHeaderSize <= file_size;) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, file_size - start));
    window.resize(size);
    if (ReadAt(fd, window.data(), size, start) != size) return false;
    const std::string_view bytes(window.data(), size);
    for (std::size_t hit = bytes.find(magic); hit != std::string_view::npos;
         hit = bytes.find(magic, hit + 1)) {
      if (start + hit + kFilePackHeaderSize > file_size) break;
      if (runs_to_end(start + hit)) {
        *found = start + hit;
        return true;
      }
      if (unreadable) return false;
    }
    if (start + size == file_size) break;
    start += size - (magic.size() - 1);
  }
  found->reset();
  return true;
}

// Keeps the name of the record in writing at offset, if it is in the file.
void NoteTailName(FilePackState& s, RecordReader& reader, std::uint64_t offset,
                  std::uint16_t name_length) {
  if (offset + kFilePackHeaderSize + name_length > s.file_size) return;
  const std::uint8_t* name_bytes = reader.Get(offset + kFilePackHeaderSize, name_length);
  if (name_bytes == nullptr) return;
  const std::string name(reinterpret_cast<const char*>(name_bytes), name_length);
  s.tail_key = StoredKey(platform::AnsiToUtf16(name));
}

// Walks the records from offset 0. False at damage: a record without the
// signature, one that reaches past the end without being a crash tail, or
// stray bytes after the last record.
bool ReadRecords(FilePackState& s) {
  static const auto signature_bytes = EncodeFilePackHeader(FilePackHeader{});
  RecordReader reader(s.fd.get(), s.file_size);
  std::uint64_t offset = 0;
  for (;;) {
    s.end_offset = offset;
    const std::uint64_t left = s.file_size - offset;
    if (left == 0) return true;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, kFilePackHeaderSize));
    const std::uint8_t* bytes = reader.Get(offset, want);
    if (bytes == nullptr) return Fail(s, kReadFailed);
    if (want < kFilePackHeaderSize) {
      // A header cut off by a crash starts as every header does.
      if (std::memcmp(bytes, signature_bytes.data(), std::min<std::size_t>(want, 4)) == 0) {
        platform::DebugOutput(kCutOffTail);
        return true;
      }
      return Damaged(s, platform::Utf8ToUtf16("FilePack::Open() : " + std::to_string(want) +
                                              " stray bytes at offset " + std::to_string(offset) +
                                              " after the last record"));
    }
    FilePackHeader header = DecodeFilePackHeader(bytes);
    if (header.signature != kFilePackSignature) return Damaged(s, kWrongSignature);
    const std::uint64_t data_offset =
        offset + kFilePackHeaderSize + header.name_length + header.extra_length;
    const std::uint64_t record_end = data_offset + header.data_size;
    if (record_end > s.file_size) {
      // Only the record a writer was in the middle of may be cut off; any
      // other size that leads past the end is damage, and the records
      // behind it are still in the file. So is this size when whole
      // records follow it: a writer appends nothing behind its record.
      if (header.data_size == kFilePackSizeInWriting) {
        NoteTailName(s, reader, offset, header.name_length);
        std::optional<std::uint64_t> behind;
        if (!FindRecordsBehind(s.fd.get(), offset + kFilePackHeaderSize, s.file_size, &behind)) {
          return Fail(s, kReadFailed);
        }
        if (behind) {
          return Damaged(s, platform::Utf8ToUtf16("FilePack::Open() : the record at offset " +
                                                  std::to_string(offset) +
                                                  " states the size of a record in writing (" +
                                                  std::to_string(kFilePackSizeInWriting) +
                                                  "), but complete records follow it at offset " +
                                                  std::to_string(*behind)));
        }
        platform::DebugOutput(kCutOffTail);
        return true;
      }
      return Damaged(s, PastTheEnd(offset, header.data_size, s.file_size));
    }
    if (header.name_length > kFilePackMaxNameBytes) {
      platform::DebugOutput(kLongNameSkipped);
      offset = record_end;
      continue;
    }
    const std::uint8_t* name_bytes = reader.Get(offset + kFilePackHeaderSize, header.name_length);
    if (name_bytes == nullptr) return Fail(s, kReadFailed);
    const std::string name(reinterpret_cast<const char*>(name_bytes), header.name_length);
    if (name.empty() || static_cast<std::uint8_t>(name[0]) != kFilePackDeletedMark) {
      FilePackRecord record;
      record.size = header.data_size;
      record.date = header.date;
      record.time = header.time;
      record.data_offset = data_offset;
      record.header_offset = offset;
      FilePackKey key = StoredKey(platform::AnsiToUtf16(name));
      // The earlier stays.
      if (!s.entries.emplace(key, record).second && !name.empty()) s.shadowed.emplace(key, offset);
    }
    offset = record_end;
  }
}

bool TailNotSaved(FilePackState& s, const std::string& why) {
  return Fail(s, platform::Utf8ToUtf16(kTailNotSaved + why));
}

// Copies what lies behind the end offset, the cut-off record of an earlier
// crash, into a new file beside the archive, ARCHIVE.tail-YYYYMMDDTHHMMSSZ
// (UTC; with "-2", "-3", ... when that is taken), so that cutting it away
// loses nothing: it may yet be damage that looked like a crash tail.
bool SaveTail(FilePackState& s) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char stamp[32] = "";
  if (::gmtime_r(&now, &utc) == nullptr ||
      std::strftime(stamp, sizeof stamp, ".tail-%Y%m%dT%H%M%SZ", &utc) == 0) {
    return TailNotSaved(s, "no time to name it by");
  }
  struct stat st;
  const mode_t mode = ::fstat(s.fd.get(), &st) == 0 ? (st.st_mode & 0666) : 0644;
  auto writer = platform::AtomicFileWriter::Create(s.path + stamp, mode);
  if (!writer) return TailNotSaved(s, writer.message());
  std::vector<char> buffer(static_cast<std::size_t>(
      std::min<std::uint64_t>(s.file_size - s.end_offset, kPendingCapacity)));
  for (std::uint64_t at = s.end_offset; at < s.file_size;) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), s.file_size - at));
    if (ReadAt(s.fd.get(), buffer.data(), size, at) != size) {
      return TailNotSaved(s, "cannot read it from " + s.path);
    }
    if (platform::Status written = writer->Write(std::string_view(buffer.data(), size)); !written) {
      return TailNotSaved(s, written.message());
    }
    at += size;
  }
  auto name = writer->CommitUnderFreeName();
  if (!name) return TailNotSaved(s, name.message());
  s.saved_tail = {platform::Utf8ToUtf16(*name), s.end_offset, s.file_size - s.end_offset};
  platform::DebugOutput("FilePack : the cut-off last record was saved to " + *name);
  return true;
}

// What lies behind the end offset is a cut-off record of an earlier crash:
// saved beside the archive, then cut away for the next record.
bool CutCrashTail(FilePackState& s) {
  if (s.file_size <= s.end_offset) return true;
  if (!SaveTail(s)) return false;
  if (::ftruncate(s.fd.get(), static_cast<off_t>(s.end_offset)) != 0) return FailWrite(s);
  s.file_size = s.end_offset;
  s.tail_key.reset();
  return true;
}

// Appends the header and name of a new, empty record at the end offset.
FilePackRecord* AppendRecord(FilePackState& s, const FilePackKey& key, const std::string& ansi) {
  const SYSTEMTIME now = platform::LocalSystemTimeNow();
  FilePackHeader header;
  header.date = EncodeDosDate(now);
  header.time = EncodeDosTime(now);
  header.name_length = static_cast<std::uint16_t>(ansi.size());
  header.data_size = kFilePackSizeInWriting;
  auto head = EncodeFilePackHeader(header);
  std::string bytes(head.begin(), head.end());
  bytes += ansi;
  // Header and name go out with the first data, or when the entry ends.
  s.pending.assign(bytes.begin(), bytes.end());
  s.pending_offset = s.end_offset;
  FilePackRecord record;
  record.date = header.date;
  record.time = header.time;
  record.header_offset = s.end_offset;
  record.data_offset = s.end_offset + bytes.size();
  auto [it, inserted] = s.entries.emplace(key, record);
  if (!inserted) {
    s.pending.clear();
    Fail(s, kRegisterFailed);
    return nullptr;
  }
  s.write_key = key;
  s.write_error = 0;
  s.entry_failed = false;
  return &it->second;
}

FilePackRecord* CreateForWriting(FilePackState& s, const FilePackKey& key) {
  if (s.read_only) {
    Fail(s, kReadOnly);
    return nullptr;
  }
  if (s.write_key) {
    Fail(s, kWriteAlreadyOpened);
    return nullptr;
  }
  if (key.second.empty()) {
    Fail(s, kEmptyName);
    return nullptr;
  }
  // A name the code page cannot hold would be read back as another name.
  std::string ansi = platform::Utf16ToAnsi(key.second);
  if (platform::AnsiToUtf16(ansi) != key.second) {
    Fail(s, kNotInCodePage);
    return nullptr;
  }
  if (ansi.size() > kFilePackMaxNameBytes) {
    Fail(s, kNameTooLong);
    return nullptr;
  }
  // Before the old record is marked: a tail that cannot be saved leaves
  // the archive as it was.
  if (!CutCrashTail(s)) return nullptr;
  RemoveLocked(s, key);
  return AppendRecord(s, key, ansi);
}

}  // namespace

// ---------------------------------------------------------------- FilePack

FilePack::FilePack() : m_state(std::make_shared<FilePackState>()) {}

// Whoever cares how the last entry went closes it, or the archive, first.
FilePack::~FilePack() { (void)Close(); }

bool FilePack::Open(const char16_t* path) {
  Close();
  FilePackState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.lock);
  if (path == nullptr || *path == 0) return Fail(s, kFailedToOpen);
  const std::string native = Vela3D::File::ToNativePath(path);
  s.path = native;
  s.saved_tail = {};
  s.tail_key.reset();
  // Opened or created, never truncated: an archive that exists is updated.
  s.fd.reset(::open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  s.read_only = false;
  if (!s.fd.valid()) {
    s.fd.reset(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
    s.read_only = true;
  }
  struct stat st;
  if (s.fd.valid() && (::fstat(s.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) s.fd.reset();
  if (!s.fd.valid()) return Fail(s, kFailedToOpen);
  s.file_size = static_cast<std::uint64_t>(st.st_size);
  return ReadRecords(s);
}

bool FilePack::DropCrashTailOf(const std::vector<std::u16string>& names) {
  FilePackState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.fd.valid() || s.read_only || !s.tail_key || s.file_size <= s.end_offset) return true;
  const bool named = std::any_of(names.begin(), names.end(), [&](const std::u16string& name) {
    return MakeKey(name) == s.tail_key;
  });
  if (!named) return true;
  if (::ftruncate(s.fd.get(), static_cast<off_t>(s.end_offset)) != 0) return FailWrite(s);
  platform::DebugOutput("FilePack : the cut-off last record of " +
                        platform::Utf16ToUtf8(s.tail_key->second) +
                        " was dropped: its file is still there");
  s.file_size = s.end_offset;
  s.tail_key.reset();
  return true;
}

bool FilePack::Close() {
  FilePackState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.lock);
  bool whole = true;
  if (s.write_key) {
    auto it = s.entries.find(*s.write_key);
    if (it != s.entries.end()) whole = EndWriteEntry(s, it->second);
  }
  s.pending.clear();
  // Where writes are stored late (a network file system), close reports
  // what did not make it.
  if (s.fd.valid() && !s.read_only && s.fd.close() != 0) whole = FailWrite(s);
  s.fd.reset();
  s.write_error = 0;
  s.entry_failed = false;
  s.read_only = false;
  s.end_offset = 0;
  s.file_size = 0;
  s.write_key.reset();
  s.entries.clear();
  s.shadowed.clear();
  return whole;
}

bool FilePack::RemoveEntry(const char16_t* tpName) {
  if (tpName == nullptr) return false;
  FilePackState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.lock);
  auto key = MakeKey(tpName);
  if (!key) return Fail(s, kNameTooLong);
  return RemoveLocked(s, *key);
}

std::unique_ptr<CPackedFile> FilePack::OpenEntry(const char16_t* tpName, const char16_t* mode) {
  if (tpName == nullptr || mode == nullptr) return nullptr;
  std::uint32_t flags = 0;
  for (const char16_t* c = mode; *c != 0; ++c) {
    char16_t lower = platform::AsciiLower(*c);
    if (lower == u'b') flags |= kFlagBinary;
    if (lower == u'r') flags |= kFlagRead;
    if (lower == u'w') flags |= kFlagWrite;
  }
  if ((flags & kFlagBinary) == 0) return nullptr;
  FilePackState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.fd.valid()) {
    Fail(s, kNotOpen);
    return nullptr;
  }
  auto key = MakeKey(tpName);
  if (!key) {
    Fail(s, kNameTooLong);
    return nullptr;
  }
  FilePackRecord* record = nullptr;
  if ((flags & kFlagRead) != 0) {
    auto it = s.entries.find(*key);
    if (it == s.entries.end()) {
      Fail(s, kDoesNotExist);
      return nullptr;
    }
    if ((it->second.flags & kFlagOpen) != 0) {
      Fail(s, kAlreadyOpened);
      return nullptr;
    }
    record = &it->second;
  }
  if ((flags & kFlagWrite) != 0) {
    record = CreateForWriting(s, *key);
    if (record == nullptr) return nullptr;
  }
  if (record == nullptr) return nullptr;
  record->flags = flags | kFlagOpen;
  record->position = 0;
  record->serial = s.next_serial++;
  return std::make_unique<CPackedFile>(m_state, key->second, record->header_offset, record->serial);
}

bool FilePack::IsOpen() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->fd.valid();
}

bool FilePack::IsReadOnly() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->read_only;
}

std::vector<FilePackEntryInfo> FilePack::Entries() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  std::vector<FilePackEntryInfo> list;
  list.reserve(m_state->entries.size());
  for (const auto& [key, record] : m_state->entries) {
    list.push_back({key.second, record.size, record.date, record.time, record.header_offset,
                    record.data_offset});
  }
  return list;
}

FilePackSavedTail FilePack::SavedTail() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->saved_tail;
}

std::u16string FilePack::LastError() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->last_error;
}

// ------------------------------------------------------------- CPackedFile

CPackedFile::CPackedFile(std::shared_ptr<FilePackState> state, std::u16string tpName,
                         std::uint64_t header_offset, std::uint64_t serial)
    : m_state(std::move(state)),
      m_name(std::move(tpName)),
      m_header_offset(header_offset),
      m_serial(serial) {}

// Whoever cares how the entry went closes it first.
CPackedFile::~CPackedFile() { (void)Close(); }

bool CPackedFile::Close() {
  FilePackState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.lock);
  FilePackRecord* record = Lookup(s, m_name, m_header_offset, m_serial);
  if (record == nullptr || (record->flags & kFlagOpen) == 0) return true;
  record->flags = 0;
  return !IsWriteEntry(s, m_name) || EndWriteEntry(s, *record);
}

int CPackedFile::GetError() const {
  const FilePackState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.lock);
  return s.write_error;
}

std::size_t CPackedFile::Read(void* pBuf, std::size_t elem_size, std::size_t count) {
  if (pBuf == nullptr || elem_size == 0) return 0;
  FilePackState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.lock);
  FilePackRecord* record = Lookup(s, m_name, m_header_offset, m_serial);
  if (record == nullptr || (record->flags & kFlagRead) == 0) return 0;
  if (IsWriteEntry(s, m_name) && !FlushPending(s, *record)) return 0;
  const std::int64_t size = record->size;
  const std::uint64_t available = record->position >= 0 && record->position < size
                                      ? static_cast<std::uint64_t>(size - record->position)
                                      : 0;
  const std::size_t readable = std::min<std::uint64_t>(available / elem_size, count);
  const std::size_t got =
      ReadAt(s.fd.get(), pBuf, readable * elem_size,
             record->data_offset + static_cast<std::uint64_t>(record->position));
  if (got != readable * elem_size) Fail(s, kReadFailed);
  record->position += static_cast<std::int64_t>(got);
  return got / elem_size;
}

std::size_t CPackedFile::Write(const void* pBuf, std::size_t elem_size, std::size_t count) {
  if (pBuf == nullptr || elem_size == 0 || count == 0) return 0;
  FilePackState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.lock);
  FilePackRecord* record = Lookup(s, m_name, m_header_offset, m_serial);
  if (record == nullptr || (record->flags & kFlagOpen) == 0 || !IsWriteEntry(s, m_name)) return 0;
  if (record->position < 0) {
    Fail(s, kBeforeStart);
    return 0;
  }
  constexpr std::uint64_t kMaxSize = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t position = static_cast<std::uint64_t>(record->position);
  if (count > kMaxSize / elem_size || position + elem_size * count > kMaxSize) {
    Fail(s, kTooLarge);
    return 0;
  }
  const std::size_t bytes = elem_size * count;
  const std::uint64_t at = record->data_offset + position;
  if (!s.pending.empty() &&
      (at != s.pending_offset + s.pending.size() || s.pending.size() + bytes > kPendingCapacity)) {
    if (!FlushPending(s, *record)) return 0;
  }
  std::size_t written = bytes;
  if (bytes >= kPendingCapacity) {
    written = WriteAt(s.fd.get(), pBuf, bytes, at);
    s.file_size = std::max<std::uint64_t>(s.file_size, at + written);
  } else {
    if (s.pending.empty()) s.pending_offset = at;
    const auto* in = static_cast<const std::uint8_t*>(pBuf);
    s.pending.insert(s.pending.end(), in, in + bytes);
  }
  record->position += static_cast<std::int64_t>(written);
  record->size =
      std::max<std::uint32_t>(record->size, static_cast<std::uint32_t>(position + written));
  if (written != bytes) FailWrite(s);
  return written / elem_size;
}

int CPackedFile::Seek(std::int32_t offset, int origin) {
  FilePackState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.lock);
  FilePackRecord* record = Lookup(s, m_name, m_header_offset, m_serial);
  if (record == nullptr || (record->flags & kFlagOpen) == 0) return 1;
  switch (origin) {
    case SEEK_SET:
      record->position = offset;
      break;
    case SEEK_CUR:
      record->position += offset;
      break;
    case SEEK_END:
      record->position = static_cast<std::int64_t>(record->size) + offset;
      break;
    default:
      return 1;
  }
  if ((record->flags & kFlagWrite) != 0) return 0;
  return record->position >= 0 && record->position < record->size ? 0 : 1;
}

std::int64_t CPackedFile::GetLength() {
  FilePackState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.lock);
  FilePackRecord* record = Lookup(s, m_name, m_header_offset, m_serial);
  return record == nullptr ? 0 : record->size;
}

std::int64_t CPackedFile::Tell() {
  FilePackState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.lock);
  FilePackRecord* record = Lookup(s, m_name, m_header_offset, m_serial);
  return record == nullptr ? -1 : record->position;
}

bool CPackedFile::SetTime(const SYSTEMTIME* time) {
  if (time == nullptr) return false;
  FilePackState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.lock);
  FilePackRecord* record = Lookup(s, m_name, m_header_offset, m_serial);
  if (record == nullptr || (record->flags & kFlagOpen) == 0 || !IsWriteEntry(s, m_name)) {
    return false;
  }
  record->date = EncodeDosDate(*time);
  record->time = EncodeDosTime(*time);
  std::uint8_t bytes[4];
  PutU16(bytes, record->date);
  PutU16(bytes + 2, record->time);
  return WriteMeta(s, bytes, 4, record->header_offset + kFilePackDateOffset);
}

bool CPackedFile::GetTime(SYSTEMTIME* time) {
  if (time == nullptr) return false;
  FilePackState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.lock);
  FilePackRecord* record = Lookup(s, m_name, m_header_offset, m_serial);
  if (record == nullptr) return false;
  std::int64_t seconds =
      platform::SecondsFromLocalSystemTime(DecodeDosDateTime(record->date, record->time));
  if (seconds == -1) return false;
  *time = platform::LocalSystemTime(seconds);
  return true;
}

}  // namespace filesys
