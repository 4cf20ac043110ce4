#include "engine/pack_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "engine/exception.h"
#include "engine/file_data_stream.h"
#include "engine/memory_data_stream.h"
#include "engine/pack_file_check.h"
#include "engine/pack_file_format.h"
#include "engine/string_converter.h"
#include "engine/worker_pool.h"
#include "engine/zlib_chunks.h"
#include "engine/zlib_filter.h"

namespace Vela3D {
namespace {

using namespace pack_format;

constexpr const char* kSourceFile = ".\\Ve3DPackFile";
// No software of the game's platform can use a longer path; a longer one
// only comes from a damaged or hostile directory table.
constexpr std::size_t kMaxDirectoryPath = 1024;
// A piece of the check is read in slices of this much, each by one task.
constexpr std::size_t kVerifySliceBytes = 512u << 10;

}  // namespace

PackFile::PackFile(const std::u16string& archive_name) : File(AT_PACKFILE) {
  std::u16string extension;
  File::GetExtension(archive_name, extension);
  m_root = extension.empty() ? archive_name : archive_name.substr(0, archive_name.rfind(u'.'));
  OpenArchive(archive_name);
}

PackFile::PackFile(const std::u16string& archive_name, const std::u16string& root)
    : File(AT_PACKFILE), m_root(root) {
  OpenArchive(archive_name);
}

void PackFile::OpenArchive(const std::u16string& archive_name) {
  std::u16string extension;
  File::GetExtension(archive_name, extension);
  std::u16string file_name = archive_name;
  if (extension.empty()) {
    file_name += u".";
    file_name += kDefaultExtension;
  }
  if (Open(file_name, FOT_READ) == nullptr) {
    throw Exception(4, u"File Not Found " + archive_name, u"PackFile::PackFile", kSourceFile, 35);
  }
  bool parsed = false;
  try {
    parsed = ReadTables();
  } catch (const std::bad_alloc&) {
    parsed = false;
  }
  if (!parsed) throw Exception(0, u"Parse Failed", u"PackFile::PackFile", kSourceFile, 42);
}

// Joins the checking thread while the File base, through which it gets its stream, still exists.
PackFile::~PackFile() { UnLoad(); }

// The cast is unchecked and relies on Open having put a FileDataStream here.
FileDataStream* PackFile::Stream() { return static_cast<FileDataStream*>(GetDataStream()); }

bool PackFile::ReadTables() {
  FileDataStream* stream = Stream();
  uint8_t head[kHeaderSize];
  if (stream->ReadAt(0, head, kHeaderSize) != kHeaderSize) return false;
  const uint32_t filters = LoadLe32(head + 4);
  const uint32_t dirs = LoadLe32(head + 8);
  const uint32_t members = LoadLe32(head + 12);
  const uint64_t table_size = TableSize(filters, dirs, members);
  // Checked before anything is allocated from the counts.
  if (table_size > stream->GetFileSize()) return false;
  ByteArray tables(table_size - kHeaderSize);
  if (stream->ReadAt(kHeaderSize, tables.data(), tables.size()) != tables.size()) return false;

  m_header.filters.assign(filters, ZLibFilter::GetInstance());

  const uint8_t* record = tables.data() + kFilterRecordSize * filters;
  m_header.dirs.resize(dirs);
  for (uint32_t i = 0; i < dirs; ++i, record += kDirRecordSize) {
    _ArchiveDir& dir = m_header.dirs[i];
    if (!ReadNameField(record, dir.name)) return false;
    dir.parent = LoadLe32(record + kNameFieldSize);
    if (dir.parent != kTopIndex && dir.parent >= dirs) return false;
  }
  if (!ResolveDirectoryPaths()) return false;
  for (uint32_t i = 0; i < dirs; ++i) {
    m_header.dir_map[m_root + u"/" + m_header.dirs[i].name] = i;
  }

  uint64_t offset = table_size;
  for (uint32_t i = 0; i < members; ++i, record += kMemberRecordSize) {
    _ArchiveFileInfo& info = m_header.files.emplace_back();
    std::u16string name;
    if (!ReadNameField(record, name)) return false;
    info.dir_index = LoadLe32(record + kNameFieldSize);
    if (info.dir_index != kTopIndex && info.dir_index >= dirs) return false;
    info.decoded_size = LoadLe32(record + kNameFieldSize + 4);
    info.stored_size = LoadLe32(record + kNameFieldSize + 8);
    info.offset = offset;
    offset += info.stored_size;
    info.name = m_root + u"/";
    if (info.dir_index != kTopIndex) info.name += m_header.dirs[info.dir_index].name + u"/";
    info.name += name;
    m_header.file_map[info.name] = i;
  }
  m_header.table_size = m_header.data_start = table_size;
  return true;
}

// Full paths from the top down. Parent indices are already in range; a
// chain that comes back to itself, or a path that grows past any sane
// length, makes the table malformed.
bool PackFile::ResolveDirectoryPaths() {
  std::vector<_ArchiveDir>& dirs = m_header.dirs;
  enum : uint8_t { kNew, kOnWalk, kDone };
  std::vector<uint8_t> state(dirs.size(), kNew);
  std::vector<std::u16string> full(dirs.size());
  std::vector<uint32_t> walk;
  for (uint32_t start = 0; start < dirs.size(); ++start) {
    walk.clear();
    uint32_t at = start;
    // Climbs until the top or a directory already resolved, then the loop below builds paths back
    // down. With a under c, b under a, and c at the top, starting at a walks a, c and yields "c"
    // and "c/a"; starting at b stops at a and yields "c/a/b". Each directory is thus resolved
    // once.
    while (at != kTopIndex && state[at] == kNew) {
      state[at] = kOnWalk;
      walk.push_back(at);
      at = dirs[at].parent;
    }
    // Earlier walks ended as kDone, so kOnWalk here can only mean that this walk met itself.
    if (at != kTopIndex && state[at] == kOnWalk) return false;
    const std::u16string* prefix = at == kTopIndex ? nullptr : &full[at];
    for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
      full[*it] = prefix != nullptr ? *prefix + u"/" + dirs[*it].name : dirs[*it].name;
      if (full[*it].size() > kMaxDirectoryPath) return false;
      state[*it] = kDone;
      prefix = &full[*it];
    }
  }
  for (std::size_t i = 0; i < dirs.size(); ++i) dirs[i].name = std::move(full[i]);
  return true;
}

std::pair<uint32_t, _ArchiveDir*> PackFile::IsExistDirectory(const std::u16string& lookup_key) {
  auto found = m_header.dir_map.find(StringConverter::ToLowerCase(lookup_key));
  if (found == m_header.dir_map.end()) return {0, nullptr};
  return {found->second, &m_header.dirs[found->second]};
}

_ArchiveFileInfo* PackFile::IsExistFile(const std::u16string& lookup_key) {
  auto found = m_header.file_map.find(StringConverter::ToLowerCase(lookup_key));
  if (found == m_header.file_map.end()) return nullptr;
  return &m_header.files[found->second];
}

// A stored member lies behind the header and tables, so its offset is never 0.
bool PackFile::IsHeldInMemory(const _ArchiveFileInfo& info) const { return info.offset == 0; }

bool PackFile::ReadStored(const _ArchiveFileInfo& info, ByteArray& stored) {
  if (info.offset + info.stored_size > Stream()->GetFileSize()) return false;
  stored.resize(info.stored_size);
  return Stream()->ReadAt(info.offset, stored.data(), stored.size()) == stored.size();
}

bool PackFile::DecodeStored(ByteArray& data) {
  for (ArchiveFilter* filter : m_header.filters) {
    ByteArray decoded;
    if (!filter->Decode(data, data.size(), decoded, ReadArrayBytes, AppendArrayBytes)) return false;
    // Each filter's output is the next one's input. After a failure data may hold a half-way
    // stage, so callers discard it.
    data.swap(decoded);
  }
  return true;
}

bool PackFile::Load(_ArchiveFileInfo* pInfo) {
  if (pInfo == nullptr) return false;
  if (IsHeldInMemory(*pInfo)) return pInfo->data != nullptr;  // nothing on disk to read
  // Released first, so a failed decode leaves the member without data. Pointers got earlier from
  // GetFileData for this member are dead from here on.
  pInfo->data.reset();
  try {
    ByteArray bytes;
    if (!ReadStored(*pInfo, bytes) || !DecodeStored(bytes)) return false;
    pInfo->data = std::make_unique<MemoryDataStream>(pInfo->name, std::move(bytes));
  } catch (const std::bad_alloc&) {
    throw Exception(0, u"", u"PackFile::Load", kSourceFile, 152);
  }
  return true;
}

DataStream* PackFile::GetFileData(_ArchiveFileInfo* pInfo) {
  if (pInfo == nullptr) return nullptr;
  if (pInfo->data == nullptr && !Load(pInfo)) return nullptr;
  return pInfo->data.get();
}

void PackFile::UnLoad() {
  for (_ArchiveFileInfo& info : m_header.files) {
    if (!IsHeldInMemory(info)) info.data.reset();
  }
  m_loaded = false;
  m_check_on_write = false;
  StopEarlyCheck();
}

bool PackFile::Load() {
  m_loaded = false;
  m_check_on_write = false;
  StopEarlyCheck();
  m_first_failed = nullptr;
  try {
    m_loaded = VerifyAll(true);
  } catch (const std::bad_alloc&) {
    throw Exception(0, u"", u"PackFile::Load", kSourceFile, 99);
  }
  return m_loaded;
}

void PackFile::LoadForRewrite(RewriteCheck check) {
  StopEarlyCheck();
  m_first_failed = nullptr;
  m_loaded = true;
  m_check_on_write = true;
  if (check != RewriteCheck::kEveryMember) return;
  m_early_ranges = StoredMembers();
  if (m_early_ranges.empty()) return;
  // It reads only the file and its own ranges and result, so the caller
  // may change the member list meanwhile.
  m_checker = std::jthread([this](const std::stop_token& stop) {
    CheckResult& result = m_early_result;
    try {
      result.ok = VerifyRanges(
          m_early_ranges, result.decoded, result.failed, [](std::size_t) {}, stop);
    } catch (...) {
      result.ok = false;
      result.failed = SIZE_MAX;
    }
  });
}

void PackFile::StopEarlyCheck() {
  if (m_checker.joinable()) {
    m_checker.request_stop();
    m_checker.join();
  }
  m_checker = std::jthread();
  m_early_ranges.clear();
  m_early_result = CheckResult();
}

std::vector<PackFile::StoredRange> PackFile::StoredMembers(bool decoded_too) const {
  std::vector<StoredRange> ranges;
  for (std::size_t i = 0; i < m_header.files.size(); ++i) {
    const _ArchiveFileInfo& info = m_header.files[i];
    if (!IsHeldInMemory(info) && (decoded_too || info.data == nullptr)) {
      ranges.push_back({i, info.offset, info.stored_size});
    }
  }
  return ranges;
}

bool PackFile::VerifyAll(bool with_progress) {
  std::vector<uint32_t> decoded;
  std::size_t failed = 0;
  const std::vector<StoredRange> ranges = StoredMembers();
  auto report = [&](std::size_t done) {
    if (with_progress && m_progress) m_progress(done, m_header.files.size());
  };
  if (!VerifyRanges(ranges, decoded, failed, report)) {
    m_first_failed = &m_header.files[ranges[failed].index];
    return false;
  }
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    m_header.files[ranges[r].index].decoded_size = decoded[r];
  }
  report(m_header.files.size());
  return true;
}

bool PackFile::VerifyByDecoding(const StoredRange& range, uint32_t& decoded) {
  if (range.offset + range.size > Stream()->GetFileSize()) return false;
  ByteArray bytes(range.size);
  if (Stream()->ReadAt(range.offset, bytes.data(), bytes.size()) != bytes.size()) return false;
  if (!DecodeStored(bytes) || bytes.size() > UINT32_MAX) return false;
  decoded = static_cast<uint32_t>(bytes.size());
  return true;
}

// Reads and parses the pieces of a check over `ranges`. Ranges that fit
// wholly go into a piece together; a larger one is read window by window,
// each window cut after its last whole chunk. Reading a piece is split in
// slices, each read by one task.
class PackFile::PieceReader {
 public:
  PieceReader(const std::vector<StoredRange>& ranges, const FileDataStream& stream)
      : m_ranges(ranges), m_stream(stream), m_file_size(stream.GetFileSize()) {}

  // What the piece starting at (range, offset) holds; nothing is read yet.
  void Plan(std::size_t range, uint64_t offset, pack_check::Piece& piece) const {
    piece.parts.clear();
    piece.chunks.clear();
    piece.chunk_range.clear();
    piece.broken_range = SIZE_MAX;
    std::size_t used = 0;
    while (range < m_ranges.size()) {
      const uint64_t left = m_ranges[range].size - offset;
      if (used > 0 && left > pack_check::kPieceBytes - used) break;  // starts the next piece
      const auto size =
          static_cast<std::size_t>(std::min<uint64_t>(left, pack_check::kPieceBytes - used));
      piece.parts.push_back({range, offset, size, used});
      used += size;
      if (size != left) break;  // a window: where the next one starts is known once parsed
      ++range;
      offset = 0;
    }
    piece.slice_read.assign((used + kVerifySliceBytes - 1) / kVerifySliceBytes, 0);
  }

  // Slice s of the piece: the bytes of its parts that fall in it.
  void ReadSlice(pack_check::Piece& piece, std::size_t s) const {
    const std::size_t begin = s * kVerifySliceBytes;
    const std::size_t end = begin + kVerifySliceBytes;
    bool whole = true;
    for (const pack_check::Piece::Part& part : piece.parts) {
      const std::size_t from = std::max(begin, part.at);
      const std::size_t to = std::min(end, part.at + part.size);
      if (from >= to) continue;
      const StoredRange& at = m_ranges[part.range];
      if (at.offset + at.size > m_file_size) continue;  // the parse finds it short
      const uint64_t position = at.offset + part.offset + (from - part.at);
      whole = whole && m_stream.ReadAt(position, piece.bytes.get() + from, to - from) == to - from;
    }
    piece.slice_read[s] = whole ? 1 : 0;
  }

  // Finds the chunks of a piece once read, and where the next one starts.
  // The parts keep only what parsed: a window loses its cut-off chunk,
  // which the next piece reads again, and a broken part goes with those
  // after it.
  void Parse(pack_check::Piece& piece) const {
    std::size_t range = piece.parts.empty() ? m_ranges.size() : piece.parts.front().range;
    uint64_t offset = piece.parts.empty() ? 0 : piece.parts.front().offset;
    for (std::size_t p = 0; p < piece.parts.size(); ++p) {
      pack_check::Piece::Part& part = piece.parts[p];
      range = part.range;
      offset = part.offset;
      bool read = true;
      for (std::size_t s = part.at / kVerifySliceBytes;
           part.size > 0 && s <= (part.at + part.size - 1) / kVerifySliceBytes; ++s) {
        read = read && piece.slice_read[s] != 0;
      }
      std::size_t consumed = 0;
      const std::size_t before = piece.chunks.size();
      const StoredRange& at = m_ranges[part.range];
      const bool whole = part.offset + part.size == at.size;
      if (at.offset + at.size > m_file_size || !read ||
          !zlib_chunks::ParseChunks(piece.bytes.get() + part.at, part.size, piece.chunks,
                                    consumed) ||
          (whole ? consumed != part.size : consumed == 0)) {
        piece.chunks.resize(before);
        piece.broken_range = part.range;
        piece.parts.resize(p);
        break;
      }
      for (std::size_t c = before; c < piece.chunks.size(); ++c) {
        piece.chunks[c].offset += part.at;
        piece.chunk_range.push_back(part.range);
      }
      if (!whole) {
        part.size = consumed;
        offset += consumed;
        break;
      }
      ++range;
      offset = 0;
    }
    piece.next_range = range;
    piece.next_offset = offset;
  }

  // The page cache of what a piece spans, once read into it. Pages the
  // next piece shares with it stay: only whole pages are dropped.
  void DropRead(const pack_check::Piece& piece) const {
    if (piece.parts.empty()) return;
    const pack_check::Piece::Part& first = piece.parts.front();
    const pack_check::Piece::Part& last = piece.parts.back();
    const uint64_t from = m_ranges[first.range].offset + first.offset;
    const uint64_t to = m_ranges[last.range].offset + last.offset + last.size;
    if (to > from) {
      posix_fadvise(m_stream.GetDescriptor(), static_cast<off_t>(from),
                    static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
    }
  }

 private:
  const std::vector<StoredRange>& m_ranges;
  const FileDataStream& m_stream;
  const uint64_t m_file_size;
};

namespace {

// What chunk c of the piece decodes to, in bytes; negative when it does not.
int64_t DecodeChunk(const pack_check::Piece& piece, std::size_t c) {
  thread_local std::vector<uint8_t> scratch;
  const zlib_chunks::Chunk& chunk = piece.chunks[c];
  if (scratch.size() < chunk.raw_size) scratch.resize(chunk.raw_size);
  return zlib_chunks::DecompressChunk(piece.bytes.get() + chunk.offset, chunk.packed_size,
                                      scratch.data(), chunk.raw_size);
}

// Adds what the piece's first chunks decoded to (produced[i] for chunk i)
// to their ranges. False, `failed` its range, at a chunk that did not
// decode or took its range past 4 GiB.
bool AddDecoded(const pack_check::Piece& piece, const std::vector<int64_t>& produced,
                std::vector<uint32_t>& decoded, std::size_t& failed) {
  for (std::size_t i = 0; i < produced.size(); ++i) {
    const std::size_t range = piece.chunk_range[i];
    const uint64_t sum = decoded[range] + static_cast<uint64_t>(std::max<int64_t>(produced[i], 0));
    if (produced[i] < 0 || sum > UINT32_MAX) {
      failed = range;
      return false;
    }
    decoded[range] = static_cast<uint32_t>(sum);
  }
  return true;
}

}  // namespace

// Reads the ranges in order, a piece of at most kPieceBytes at a time, and
// decodes every chunk on the pool. The next piece is read, in slices
// spread over the pool, by the loop that decodes the current one: one
// thread alone copying out of the page cache could not keep the decoders
// busy. Each piece is published to `pieces` once parsed, for a writer to
// copy; for a copy alone (no decode) nothing is decoded.
bool PackFile::VerifyRanges(const std::vector<StoredRange>& ranges, std::vector<uint32_t>& decoded,
                            std::size_t& failed, const std::function<void(std::size_t)>& report,
                            const std::stop_token& stop, pack_check::Pieces* pieces, bool decode) {
  pack_check::Pieces alone(false);
  pack_check::Pieces& pool = pieces != nullptr ? *pieces : alone;
  struct EndOnReturn {
    pack_check::Pieces& pieces;
    ~EndOnReturn() { pieces.End(); }
  } end_on_return{pool};
  decoded.assign(ranges.size(), 0);
  failed = SIZE_MAX;
  if (ranges.empty()) return true;
  if (m_header.filters.size() != 1) {
    // Not the chunk filter alone: each range decoded whole, in turn.
    for (std::size_t r = 0; r < ranges.size(); ++r) {
      if (!VerifyByDecoding(ranges[r], decoded[r])) {
        failed = r;
        return false;
      }
      report(ranges[r].index + 1);
    }
    return true;
  }
  const PieceReader reader(ranges, *Stream());
  pack_check::Piece* current = pool.Acquire();
  reader.Plan(0, 0, *current);
  WorkerPool::Shared().ParallelFor(current->slice_read.size(),
                                   [&](std::size_t s) { reader.ReadSlice(*current, s); });
  reader.Parse(*current);
  pool.Publish(current);
  std::vector<int64_t> produced;
  for (;;) {
    if (stop.stop_requested()) return false;
    const bool more = current->broken_range == SIZE_MAX && current->next_range < ranges.size();
    pack_check::Piece* next = nullptr;
    if (more) {
      next = pool.Acquire();
      reader.Plan(current->next_range, current->next_offset, *next);
    }
    const std::size_t drops = pool.DropsRead() ? 1 : 0;
    const std::size_t slices = more ? next->slice_read.size() : 0;
    const std::size_t count = decode ? current->chunks.size() : 0;
    produced.assign(count, 0);
    // The slices first, so that every thread starts on one.
    WorkerPool::Shared().ParallelFor(drops + slices + count, [&](std::size_t i) {
      if (i < drops) {
        reader.DropRead(*current);
        return;
      }
      i -= drops;
      if (i < slices) {
        reader.ReadSlice(*next, i);
        return;
      }
      produced[i - slices] = DecodeChunk(*current, i - slices);
    });
    if (!AddDecoded(*current, produced, decoded, failed)) return false;
    if (current->broken_range != SIZE_MAX) {
      failed = current->broken_range;
      return false;
    }
    const std::size_t done = current->next_range;
    pool.Release(current);
    if (!more) return true;
    reader.Parse(*next);
    pool.Publish(next);
    if (done > 0) report(ranges[done - 1].index + 1);
    current = next;
  }
}

}  // namespace Vela3D
