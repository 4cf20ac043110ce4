#include "engine/pack_file.h"

#include <algorithm>
#include <new>

#include "engine/exception.h"
#include "engine/file_data_stream.h"
#include "engine/memory_data_stream.h"
#include "engine/pack_file_format.h"
#include "engine/string_converter.h"
#include "engine/zlib_chunks.h"
#include "engine/zlib_filter.h"

namespace Vela3D {
namespace {

using namespace pack_format;

constexpr const char* kSourceFile = ".\\Ve3DPackFile";
// No software of the game's platform can use a longer path; a longer one
// only comes from a damaged or hostile directory table.
constexpr std::size_t kMaxDirectoryPath = 1024;
// Members verified together: bounds the bytes read at once.
constexpr uint64_t kVerifyGroupBytes = 8u << 20;

}  // namespace

PackFile::PackFile(const std::u16string& tpArchiveName) : File(AT_PACKFILE) {
  std::u16string extension;
  File::GetExtension(tpArchiveName, extension);
  m_tpRoot = extension.empty() ? tpArchiveName : tpArchiveName.substr(0, tpArchiveName.rfind(u'.'));
  OpenArchive(tpArchiveName);
}

PackFile::PackFile(const std::u16string& tpArchiveName, const std::u16string& tpRoot)
    : File(AT_PACKFILE), m_tpRoot(tpRoot) {
  OpenArchive(tpArchiveName);
}

void PackFile::OpenArchive(const std::u16string& tpArchiveName) {
  std::u16string extension;
  File::GetExtension(tpArchiveName, extension);
  std::u16string file_name = tpArchiveName;
  if (extension.empty()) {
    file_name += u".";
    file_name += kDefaultExtension;
  }
  if (Open(file_name, FOT_READ) == nullptr) {
    throw Exception(4, u"File Not Found " + tpArchiveName, u"PackFile::PackFile", kSourceFile, 35);
  }
  bool parsed = false;
  try {
    parsed = ReadTables();
  } catch (const std::bad_alloc&) {
    parsed = false;
  }
  if (!parsed) throw Exception(0, u"Parse Failed", u"PackFile::PackFile", kSourceFile, 42);
}

PackFile::~PackFile() { UnLoad(); }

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
    m_header.dirMap[m_tpRoot + u"/" + m_header.dirs[i].name] = i;
  }

  uint64_t offset = table_size;
  for (uint32_t i = 0; i < members; ++i, record += kMemberRecordSize) {
    _ArchiveFileInfo& info = m_header.files.emplace_back();
    std::u16string name;
    if (!ReadNameField(record, name)) return false;
    info.dirIndex = LoadLe32(record + kNameFieldSize);
    if (info.dirIndex != kTopIndex && info.dirIndex >= dirs) return false;
    info.decodedSize = LoadLe32(record + kNameFieldSize + 4);
    info.storedSize = LoadLe32(record + kNameFieldSize + 8);
    info.offset = offset;
    offset += info.storedSize;
    info.name = m_tpRoot + u"/";
    if (info.dirIndex != kTopIndex) info.name += m_header.dirs[info.dirIndex].name + u"/";
    info.name += name;
    m_header.fileMap[info.name] = i;
  }
  m_header.tableSize = m_header.dataStart = table_size;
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
    while (at != kTopIndex && state[at] == kNew) {
      state[at] = kOnWalk;
      walk.push_back(at);
      at = dirs[at].parent;
    }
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

std::pair<uint32_t, _ArchiveDir*> PackFile::IsExistDirectory(const std::u16string& tpKey) {
  auto found = m_header.dirMap.find(StringConverter::ToLowerCase(tpKey));
  if (found == m_header.dirMap.end()) return {0, nullptr};
  return {found->second, &m_header.dirs[found->second]};
}

_ArchiveFileInfo* PackFile::IsExistFile(const std::u16string& tpKey) {
  auto found = m_header.fileMap.find(StringConverter::ToLowerCase(tpKey));
  if (found == m_header.fileMap.end()) return nullptr;
  return &m_header.files[found->second];
}

bool PackFile::IsHeldInMemory(const _ArchiveFileInfo& info) const { return info.offset == 0; }

bool PackFile::ReadStored(const _ArchiveFileInfo& info, ByteArray& stored) {
  if (info.offset + info.storedSize > Stream()->GetFileSize()) return false;
  stored.resize(info.storedSize);
  return Stream()->ReadAt(info.offset, stored.data(), stored.size()) == stored.size();
}

bool PackFile::DecodeStored(ByteArray& data) {
  for (ArchiveFilter* filter : m_header.filters) {
    ByteArray decoded;
    if (!filter->Decode(data, data.size(), decoded, ReadArrayBytes, AppendArrayBytes)) return false;
    data.swap(decoded);
  }
  return true;
}

bool PackFile::Load(_ArchiveFileInfo* pInfo) {
  if (pInfo == nullptr) return false;
  if (IsHeldInMemory(*pInfo)) return pInfo->data != nullptr;  // nothing on disk to read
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
  m_bLoaded = false;
  m_bCheckOnWrite = false;
}

bool PackFile::Load() {
  m_bLoaded = false;
  m_bCheckOnWrite = false;
  m_pFirstFailed = nullptr;
  try {
    m_bLoaded = VerifyAll(true);
  } catch (const std::bad_alloc&) {
    throw Exception(0, u"", u"PackFile::Load", kSourceFile, 99);
  }
  return m_bLoaded;
}

void PackFile::LoadForRewrite() {
  m_pFirstFailed = nullptr;
  m_bLoaded = true;
  m_bCheckOnWrite = true;
}

bool PackFile::VerifyAll(bool bReport) {
  std::deque<_ArchiveFileInfo>& files = m_header.files;
  const uint64_t file_size = Stream()->GetFileSize();
  auto needs_check = [&](const _ArchiveFileInfo& info) {
    return !IsHeldInMemory(info) && info.data == nullptr;
  };
  auto fail_at = [&](std::size_t index) {
    m_pFirstFailed = &files[index];
    return false;
  };
  auto done = [&](std::size_t count) {
    if (bReport && m_progress) m_progress(count, files.size());
  };
  std::size_t i = 0;
  while (i < files.size()) {
    _ArchiveFileInfo& info = files[i];
    if (!needs_check(info)) {
      done(++i);
      continue;
    }
    if (info.offset + info.storedSize > file_size) return fail_at(i);
    if (m_header.filters.size() != 1) {
      if (!VerifyByDecoding(info)) return fail_at(i);
      done(++i);
      continue;
    }
    if (info.storedSize > kVerifyGroupBytes) {
      if (!VerifyLarge(info)) return fail_at(i);
      done(++i);
      continue;
    }
    std::size_t last = i;
    uint64_t bytes = 0;
    while (last < files.size() && needs_check(files[last]) &&
           bytes + files[last].storedSize <= kVerifyGroupBytes &&
           files[last].offset + files[last].storedSize <= file_size) {
      bytes += files[last++].storedSize;
    }
    std::size_t failed = last;
    if (!VerifyGroup(i, last, failed)) return fail_at(failed);
    i = last;
    done(i);
  }
  return true;
}

bool PackFile::VerifyByDecoding(_ArchiveFileInfo& info) {
  ByteArray bytes;
  if (!ReadStored(info, bytes) || !DecodeStored(bytes)) return false;
  if (bytes.size() > UINT32_MAX) return false;
  info.decodedSize = static_cast<uint32_t>(bytes.size());
  return true;
}

// Members [first, last) share one read and one spread of their chunks over
// the pool, so many small members verify as fast as one large one.
bool PackFile::VerifyGroup(std::size_t first, std::size_t last, std::size_t& failed) {
  std::deque<_ArchiveFileInfo>& files = m_header.files;
  ByteArray bytes;
  std::vector<zlib_chunks::Chunk> chunks;
  std::vector<std::size_t> chunk_end;  // per member: end of its chunks in `chunks`
  std::size_t bad = last;
  for (std::size_t k = first; k < last; ++k) {
    const std::size_t at = bytes.size();
    bytes.resize(at + files[k].storedSize);
    std::size_t consumed = 0;
    const std::size_t before = chunks.size();
    const bool read = Stream()->ReadAt(files[k].offset, bytes.data() + at, files[k].storedSize) ==
                      files[k].storedSize;
    if (!read ||
        !zlib_chunks::ParseChunks(bytes.data() + at, files[k].storedSize, chunks, consumed) ||
        consumed != files[k].storedSize) {
      chunks.resize(before);
      bad = k;
      break;
    }
    for (std::size_t c = before; c < chunks.size(); ++c) chunks[c].nData += at;
    chunk_end.push_back(chunks.size());
  }
  std::vector<int64_t> produced;
  zlib_chunks::MeasureChunks(bytes.data(), chunks, produced);
  std::size_t c = 0;
  for (std::size_t k = first; k < bad; ++k) {
    uint64_t decoded = 0;
    bool damaged = false;
    for (; c < chunk_end[k - first]; ++c) {
      damaged = damaged || produced[c] < 0;
      if (!damaged) decoded += static_cast<uint64_t>(produced[c]);
    }
    if (damaged || decoded > UINT32_MAX) {
      failed = k;
      return false;
    }
    files[k].decodedSize = static_cast<uint32_t>(decoded);
  }
  failed = bad;
  return bad == last;
}

// A member too large to read at once is checked window by window.
bool PackFile::VerifyLarge(_ArchiveFileInfo& info) {
  ByteArray window;
  std::vector<zlib_chunks::Chunk> chunks;
  std::vector<int64_t> produced;
  uint64_t done = 0;
  uint64_t decoded = 0;
  while (done < info.storedSize) {
    const auto size =
        static_cast<std::size_t>(std::min<uint64_t>(kVerifyGroupBytes, info.storedSize - done));
    window.resize(size);
    if (Stream()->ReadAt(info.offset + done, window.data(), size) != size) return false;
    chunks.clear();
    std::size_t consumed = 0;
    if (!zlib_chunks::ParseChunks(window.data(), size, chunks, consumed) || consumed == 0) {
      return false;
    }
    zlib_chunks::MeasureChunks(window.data(), chunks, produced);
    for (int64_t n : produced) {
      if (n < 0) return false;
      decoded += static_cast<uint64_t>(n);
    }
    done += consumed;
  }
  if (decoded > UINT32_MAX) return false;
  info.decodedSize = static_cast<uint32_t>(decoded);
  return true;
}

}  // namespace Vela3D
