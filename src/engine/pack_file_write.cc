#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "engine/file_data_stream.h"
#include "engine/memory_data_stream.h"
#include "engine/pack_file.h"
#include "engine/pack_file_check.h"
#include "engine/pack_file_format.h"
#include "engine/zlib_chunks.h"
#include "platform/debug_output.h"
#include "platform/fd_io.h"
#include "platform/file_system.h"
#include "platform/wide_string.h"

namespace Vela3D {
namespace {

using namespace pack_format;

// Raw bytes of in-memory members encoded together.
constexpr std::size_t kEncodeBatchBytes = 16u << 20;
constexpr std::size_t kCopyBuffer = 1u << 20;
// Unchanged members are copied this much at a time.
constexpr uint64_t kCopyPiece = 16u << 20;

// One hook serves all archives in the process, built on first use. WriteMembers calls it, when
// set, with the index of each member written.
std::function<void(std::size_t)>& WriteHook() {
  static std::function<void(std::size_t)> hook;
  return hook;
}

// The archive's own copy of a caller's bytes; none when memory runs out.
std::optional<ByteArray> CopyOf(const void* data, uint32_t count) {
  try {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return bytes != nullptr ? ByteArray(bytes, bytes + count) : ByteArray(count);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Copies [from, from + size) of one file to `to` of another; the kernel
// does it without a round trip through us where it can.
platform::Status CopyRange(int in, uint64_t from, int out, uint64_t to, uint64_t size) {
  static constexpr const char* kShort = "the archive file ends inside a member";
  auto off_in = static_cast<off_t>(from);
  auto off_out = static_cast<off_t>(to);
  while (size > 0) {
    const ssize_t n = copy_file_range(in, &off_in, out, &off_out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      break;
    }
    if (n < 0) return platform::Status::SystemError("cannot copy members", errno);
    if (n == 0) return platform::Status::Error(kShort);
    size -= static_cast<uint64_t>(n);
  }
  std::vector<uint8_t> buffer(size > 0 ? kCopyBuffer : 0);
  while (size > 0) {
    const auto want = static_cast<std::size_t>(std::min<uint64_t>(size, kCopyBuffer));
    const ssize_t n = pread(in, buffer.data(), want, off_in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Status::SystemError("cannot read members", errno);
    if (n == 0) return platform::Status::Error(kShort);
    if (!platform::PwriteAll(out, buffer.data(), static_cast<std::size_t>(n),
                             static_cast<uint64_t>(off_out))) {
      return platform::Status::SystemError("cannot write members", errno);
    }
    off_in += n;
    off_out += n;
    size -= static_cast<uint64_t>(n);
  }
  return platform::Status::Ok();
}

// Whether `path` names the file open as `fd`.
bool IsSameFile(int fd, const std::string& path) {
  struct stat open_file {};
  struct stat named {};
  return fstat(fd, &open_file) == 0 && stat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// What a player is told of a failure: the system's text alone when there
// is one (the paths are in the debugger output).
std::string ReasonOf(const platform::Status& status) {
  return status.system_error() != 0 ? std::strerror(status.system_error()) : status.message();
}

}  // namespace

// Writes out, in order, the stored bytes read in pieces: each copy asks
// for the next stretch of the source, which the pieces hold in the same
// order.
class PackFile::PieceCopier {
 public:
  PieceCopier(pack_check::Pieces& pieces, const std::vector<StoredRange>& ranges)
      : m_pieces(pieces), m_ranges(ranges) {}
  ~PieceCopier() {
    if (m_piece != nullptr) m_pieces.Written(m_piece);
  }
  PieceCopier(const PieceCopier&) = delete;
  PieceCopier& operator=(const PieceCopier&) = delete;

  // Writes source bytes [from, end) at `position` of `out`. False when the
  // pieces end first (the reading stopped) or do not continue the source
  // there, or the write fails; failure() then says why.
  bool Copy(uint64_t from, uint64_t end, platform::AtomicFileWriter& out, uint64_t position) {
    while (from < end) {
      // Parts of empty members take no bytes.
      while (m_piece != nullptr && m_part < m_piece->parts.size() &&
             m_piece->parts[m_part].size == m_in_part) {
        ++m_part;
        m_in_part = 0;
      }
      if (m_piece == nullptr || m_part == m_piece->parts.size()) {
        if (m_piece != nullptr) {
          m_pieces.Written(m_piece);
          out.StartWriteback();  // a piece at a time, so the disk works meanwhile
        }
        m_piece = m_pieces.Next();
        m_part = 0;
        m_in_part = 0;
        if (m_piece == nullptr) return Stop("the archive could not be read");
        continue;
      }
      // The parts that lie back to back both in the piece and in the
      // source go out in one write.
      const std::size_t at = m_piece->parts[m_part].at + m_in_part;
      std::size_t n = 0;
      while (from < end && m_part < m_piece->parts.size()) {
        const pack_check::Piece::Part& part = m_piece->parts[m_part];
        const uint64_t source = m_ranges[part.range].offset + part.offset + m_in_part;
        if (source != from || part.at + m_in_part != at + n) break;
        const auto take =
            static_cast<std::size_t>(std::min<uint64_t>(part.size - m_in_part, end - from));
        n += take;
        from += take;
        m_in_part += take;
        if (m_in_part == part.size) {
          ++m_part;
          m_in_part = 0;
        }
      }
      if (n == 0) return Stop("the archive could not be read");
      if (auto written = out.WriteAt(m_piece->bytes.get() + at, n, position); !written) {
        return Stop(ReasonOf(written));
      }
      position += n;
    }
    return true;
  }

  const std::string& failure() const { return m_failure; }

 private:
  bool Stop(std::string why) {
    m_failure = std::move(why);
    return false;
  }

  pack_check::Pieces& m_pieces;
  const std::vector<StoredRange>& m_ranges;
  pack_check::Piece* m_piece = nullptr;
  std::size_t m_part = 0;     // in m_piece->parts
  std::size_t m_in_part = 0;  // bytes of that part already written
  std::string m_failure;
};

bool PackFile::FailWrite(std::string reason, const std::string& detail) {
  platform::DebugOutput("PackFile::WriteFile: " + detail);
  m_write_error = std::move(reason);
  return false;
}

void PackFile::SetWriteHookForTesting(std::function<void(std::size_t)> hook) {
  WriteHook() = std::move(hook);
}

bool PackFile::UpdateFile(const std::u16string& lookup_key, const void* data, uint32_t count) {
  std::optional<ByteArray> copy = CopyOf(data, count);
  return copy && UpdateFile(lookup_key, std::move(*copy));
}

bool PackFile::UpdateFile(const std::u16string& lookup_key, ByteArray&& data) {
  _ArchiveFileInfo* info = IsExistFile(lookup_key);
  if (info == nullptr) return AppendFile(lookup_key, std::move(data));
  if (data.size() > UINT32_MAX) return false;
  const auto count = static_cast<uint32_t>(data.size());
  info->data = std::make_unique<MemoryDataStream>(info->name, std::move(data));
  info->offset = 0;
  info->decoded_size = info->stored_size = count;
  info->replaced = 1;
  return true;
}

bool PackFile::AppendFile(const std::u16string& lookup_key, const void* data, uint32_t count) {
  std::optional<ByteArray> copy = CopyOf(data, count);
  return copy && AppendFile(lookup_key, std::move(*copy));
}

bool PackFile::AppendFile(const std::u16string& lookup_key, ByteArray&& data) {
  if (data.size() > UINT32_MAX) return false;
  std::u16string folder, last;
  File::GetPathFromFileName(lookup_key, folder);
  File::GetNameFromFileName(lookup_key, last);
  if (last.size() > kMaxNameUnits) return false;  // would not fit its record
  const auto [index, dir] = IsExistDirectory(folder);
  std::u16string key;
  uint32_t dir_index;
  if (dir != nullptr) {
    dir_index = index;
    key = m_root + u"/" + dir->name + u"/" + last;
  } else if (folder == m_root) {
    dir_index = kTopIndex;
    key = m_root + u"/" + last;
  } else {
    return false;
  }
  _ArchiveFileInfo& info = m_header.files.emplace_back();
  info.name = key;
  info.dir_index = dir_index;
  info.offset = 0;
  info.decoded_size = info.stored_size = static_cast<uint32_t>(data.size());
  info.data = std::make_unique<MemoryDataStream>(key, std::move(data));
  m_header.file_map[key] = static_cast<uint32_t>(m_header.files.size() - 1);
  return true;
}

bool PackFile::WriteFile(const std::u16string& target_name) {
  std::u16string extension;
  File::GetExtension(target_name, extension);
  std::u16string target = target_name;
  if (extension.empty()) target += std::u16string(u".") + kDefaultExtension;
  const std::string native = ToNativePath(target);
  m_write_error.clear();
  auto out = platform::AtomicFileWriter::CreateKeepingMode(native);
  if (!out) return FailWrite(ReasonOf(out.status()), out.message());

  const _PackFileHeader& h = m_header;
  const uint64_t table_size = TableSize(h.filters.size(), h.dirs.size(), h.files.size());
  std::vector<uint32_t> stored(h.files.size());
  // The members kept on disk are read in pieces spread over the pool, and
  // written out from there; the page cache of a file being replaced is let
  // go behind the reading. The check deferred by LoadForRewrite runs on
  // those pieces, or already runs since LoadForRewrite(kEveryMember). It
  // reads the archive file and its own ranges and result only; the decoded
  // sizes it finds are applied after the join, to members still kept on
  // disk. Only the chunk filter's pieces can be parsed; other archives are
  // copied as they are.
  const bool early = m_check_on_write && !m_early_ranges.empty();
  const bool check_now = m_check_on_write && !early;
  const bool in_pieces = h.filters.size() == 1;
  std::vector<StoredRange> ranges;
  if (check_now || in_pieces) ranges = StoredMembers(true);
  const bool hand_off = in_pieces && !ranges.empty();
  // An early check still reading the file would read it again from disk.
  pack_check::Pieces pieces(hand_off,
                            hand_off && !early && IsSameFile(Stream()->GetDescriptor(), native));
  CheckResult now{true, SIZE_MAX, {}};
  bool members_written = false;
  {
    std::jthread reader;
    if (check_now || hand_off) {
      reader = std::jthread([&] {
        try {
          now.ok = VerifyRanges(
              ranges, now.decoded, now.failed, [](std::size_t) {}, {}, hand_off ? &pieces : nullptr,
              check_now);
        } catch (...) {
          now.ok = false;
          now.failed = SIZE_MAX;
        }
      });
    }
    members_written = WriteMembers(*out, table_size, stored, hand_off ? &pieces : nullptr, ranges);
    pieces.Detach();  // should the write have stopped early, the reading goes on alone
  }
  if (early && m_checker.joinable()) m_checker.join();
  // Without a check now, pieces that could not be read stopped the write.
  const CheckResult unchecked{true, SIZE_MAX, {}};
  const std::vector<StoredRange> none;
  const CheckResult& check = early ? m_early_result : check_now ? now : unchecked;
  const std::vector<StoredRange>& checked = early ? m_early_ranges : check_now ? ranges : none;
  // A damaged member is named even when the write stopped at it.
  if (!check.ok && check.failed < checked.size()) {
    m_first_failed = &m_header.files[checked[check.failed].index];
    return FailWrite("member " + platform::Utf16ToUtf8(m_first_failed->name) + " is damaged",
                     "damaged member, not written: " + native);
  }
  if (!members_written) {
    if (m_write_error.empty()) m_write_error = "a member could not be written";
    return FailWrite(m_write_error, "writing members failed: " + native + ": " + m_write_error);
  }
  if (!check.ok) {
    m_first_failed = nullptr;
    return FailWrite("the archive does not decode", "checking the archive failed: " + native);
  }
  for (std::size_t r = 0; r < checked.size(); ++r) {
    _ArchiveFileInfo& info = m_header.files[checked[r].index];
    if (!IsHeldInMemory(info)) info.decoded_size = check.decoded[r];
  }
  m_check_on_write = false;
  StopEarlyCheck();

  // The tables come last: stored sizes are known only now.
  ByteArray tables(table_size);
  uint8_t* p = tables.data();
  StoreLe32(p + 4, static_cast<uint32_t>(h.filters.size()));
  StoreLe32(p + 8, static_cast<uint32_t>(h.dirs.size()));
  StoreLe32(p + 12, static_cast<uint32_t>(h.files.size()));
  p += kHeaderSize;
  for (ArchiveFilter* filter : h.filters) {
    WriteNameField(p, filter->GetName());
    p += kFilterRecordSize;
  }
  std::u16string name;
  for (const _ArchiveDir& dir : h.dirs) {
    File::GetNameFromFileName(dir.name, name);
    if (!WriteNameField(p, name)) return FailWrite("a directory name is too long", native);
    StoreLe32(p + kNameFieldSize, dir.parent);
    p += kDirRecordSize;
  }
  for (std::size_t i = 0; i < h.files.size(); ++i) {
    const _ArchiveFileInfo& info = h.files[i];
    File::GetNameFromFileName(info.name, name);
    if (!WriteNameField(p, name)) return FailWrite("a member name is too long", native);
    StoreLe32(p + kNameFieldSize, info.dir_index);
    StoreLe32(p + kNameFieldSize + 4, info.decoded_size);
    StoreLe32(p + kNameFieldSize + 8, stored[i]);
    p += kMemberRecordSize;
  }
  if (auto written = out->WriteAt(tables.data(), tables.size(), 0); !written) {
    return FailWrite(ReasonOf(written), written.message());
  }
  if (auto committed = out->Commit(); !committed) {
    return FailWrite(ReasonOf(committed), committed.message());
  }
  for (std::size_t i = 0; i < h.files.size(); ++i) m_header.files[i].stored_size = stored[i];
  return true;
}

// Encodes the in-memory members among files[first, last) into encoded[k -
// first]; the others are left empty. Spread over the pool together when
// the archive has its one chunk filter.
bool PackFile::EncodeWindow(std::size_t first, std::size_t last, std::vector<ByteArray>& encoded,
                            ByteArray& scratch) {
  std::deque<_ArchiveFileInfo>& files = m_header.files;
  encoded.assign(last - first, ByteArray());
  std::vector<std::size_t> members;
  std::vector<std::span<const uint8_t>> inputs;
  for (std::size_t k = first; k < last; ++k) {
    if (!IsHeldInMemory(files[k])) continue;
    auto* data = dynamic_cast<MemoryDataStream*>(files[k].data.get());
    if (data == nullptr) return false;
    inputs.emplace_back(data->GetDataBuffer(), std::min(files[k].decoded_size, data->GetSize()));
    members.push_back(k - first);
  }
  if (m_header.filters.size() == 1) {
    return zlib_chunks::EncodeMany(
        inputs,
        [&](std::span<const zlib_chunks::EncodedChunk> chunks) {
          for (const auto& chunk : chunks) {
            ByteArray& out = encoded[members[chunk.input_index]];
            out.insert(out.end(), chunk.bytes, chunk.bytes + chunk.size);
          }
          return true;
        },
        &scratch);
  }
  for (std::size_t n = 0; n < inputs.size(); ++n) {
    ByteArray bytes(inputs[n].begin(), inputs[n].end());
    for (ArchiveFilter* filter : m_header.filters) {
      ByteArray next;
      if (!filter->Encode(bytes, bytes.size(), next, ReadArrayBytes, AppendArrayBytes)) {
        return false;
      }
      bytes.swap(next);
    }
    encoded[members[n]] = std::move(bytes);
  }
  return true;
}

// Members go out in list order from `position` on, a window at a time: the
// window's members held in memory (bounded in raw bytes) are encoded
// together, however many unchanged members lie between them; then the
// window is written, runs of unchanged members that lie back to back in
// the source copied in one go.
bool PackFile::WriteMembers(platform::AtomicFileWriter& out, uint64_t position,
                            std::vector<uint32_t>& stored, pack_check::Pieces* pieces,
                            const std::vector<StoredRange>& ranges) {
  std::optional<PieceCopier> from_pieces;
  if (pieces != nullptr) from_pieces.emplace(*pieces, ranges);
  std::deque<_ArchiveFileInfo>& files = m_header.files;
  const int source = Stream()->GetDescriptor();
  const uint64_t source_size = Stream()->GetFileSize();
  const auto& hook = WriteHook();
  auto written = [&](std::size_t first, std::size_t last) {
    if (hook) {
      for (std::size_t k = first; k < last; ++k) hook(k);
    }
    if (m_progress) m_progress(last, files.size());
  };
  ByteArray scratch;  // kept from window to window
  std::vector<ByteArray> encoded;
  std::size_t i = 0;
  while (i < files.size()) {
    std::size_t window_end = i;
    std::size_t raw = 0;
    while (window_end < files.size()) {
      const _ArchiveFileInfo& info = files[window_end];
      if (IsHeldInMemory(info)) {
        if (raw > 0 && raw + info.decoded_size > kEncodeBatchBytes) break;
        raw += info.decoded_size;
      }
      ++window_end;
    }
    if (!EncodeWindow(i, window_end, encoded, scratch)) {
      m_write_error = "a member could not be encoded";
      return false;
    }
    const std::size_t window_start = i;
    while (i < window_end) {
      if (IsHeldInMemory(files[i])) {
        ByteArray& bytes = encoded[i - window_start];
        if (bytes.size() > UINT32_MAX) {
          m_write_error = "a member is over 4 GiB once encoded";
          return false;
        }
        if (auto put = out.WriteAt(bytes.data(), bytes.size(), position); !put) {
          m_write_error = ReasonOf(put);
          return false;
        }
        position += bytes.size();
        stored[i] = static_cast<uint32_t>(bytes.size());
        ByteArray().swap(bytes);
        written(i, i + 1);
        ++i;
        continue;
      }
      std::size_t last = i + 1;
      uint64_t end = files[i].offset + files[i].stored_size;
      while (last < window_end && !IsHeldInMemory(files[last]) && files[last].offset == end) {
        end += files[last++].stored_size;
      }
      if (end > source_size) {
        m_write_error = "the archive file ends inside a member";
        return false;
      }
      if (from_pieces && !from_pieces->Copy(files[i].offset, end, out, position)) {
        m_write_error = from_pieces->failure();
        return false;
      }
      // In pieces, so the disk flushes one piece while the next is copied.
      for (uint64_t from = files[i].offset; !from_pieces && from < end;) {
        const uint64_t size = std::min<uint64_t>(end - from, kCopyPiece);
        if (auto copied = CopyRange(source, from, out.fd(), position, size); !copied) {
          m_write_error = ReasonOf(copied);
          return false;
        }
        out.StartWriteback();
        from += size;
        position += size;
      }
      if (from_pieces) position += end - files[i].offset;
      for (std::size_t k = i; k < last; ++k) stored[k] = files[k].stored_size;
      written(i, last);
      i = last;
    }
    out.StartWriteback();
  }
  return true;
}

}  // namespace Vela3D
