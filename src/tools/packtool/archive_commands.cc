#include "tools/packtool/archive_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "engine/exception.h"
#include "engine/memory_data_stream.h"
#include "engine/pack_file.h"
#include "engine/pack_file_format.h"
#include "engine/worker_pool.h"
#include "engine/zlib_chunks.h"
#include "engine/zlib_filter.h"
#include "platform/fd_io.h"
#include "platform/file_system.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"
#include "platform/wide_string.h"
#include "tools/packtool/safe_paths.h"

namespace packtool {
namespace {

namespace fs = std::filesystem;
using platform::Status;
using Vela3D::PackFile;

constexpr std::size_t kExtractBatchMembers = 256;
constexpr uint64_t kExtractBatchBytes = 128u << 20;
// Raw bytes of one batch of `create`, which holds two at once (one read,
// one encoded) and the encoded forms of two.
constexpr std::size_t kCreateBatchBytes = 8u << 20;

std::u16string Wide(const std::string& text) { return platform::Utf8ToUtf16(text); }
std::string Narrow(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// Keys are looked up in lower case, so the root is the standard form of the
// archive's name without extension while the file opens by its own name.
std::u16string RootOf(const std::string& archive) {
  const std::u16string name = Wide(archive);
  std::u16string extension;
  Vela3D::File::GetExtension(name, extension);
  const std::u16string root = extension.empty() ? name : name.substr(0, name.rfind(u'.'));
  return Vela3D::File::GetStandardFileName(root);
}

platform::Result<std::unique_ptr<PackFile>> OpenArchive(const std::string& archive) {
  try {
    return std::make_unique<PackFile>(Wide(archive), RootOf(archive));
  } catch (const Vela3D::Exception& e) {
    if (e.GetCode() == 4) return Status::Error("cannot open archive " + archive);
    return Status::Error(archive + " is not a game archive (its tables are malformed)");
  }
}

std::string InsidePath(const PackFile& pack, const std::u16string& key) {
  // The added 1 skips the slash after the root: with root maps, maps/a/b.txt becomes a/b.txt. The
  // min keeps substr from throwing on a key no longer than the root, which gives an empty path.
  return Narrow(key.substr(std::min(key.size(), pack.GetRoot().size() + 1)));
}

Status FirstFailure(PackFile& pack, const std::string& archive) {
  const Vela3D::_ArchiveFileInfo* bad = pack.GetFirstFailedMember();
  if (bad == nullptr) return Status::Error(archive + ": cannot be read");
  return Status::Error(archive + ": member " + InsidePath(pack, bad->name) + " does not decode");
}

Status Verified(PackFile& pack, const std::string& archive, Progress& progress) {
  pack.SetProgressHandler(
      [&](std::size_t done, std::size_t total) { progress.Update("checking", done, total); });
  const bool loaded = pack.Load();
  // The pack outlives this call and the handler holds a reference to progress, so the handler is
  // taken off again.
  pack.SetProgressHandler({});
  progress.Finish();
  return loaded ? Status::Ok() : FirstFailure(pack, archive);
}

// A member's bytes, in the words packtool uses for what is wrong.
platform::Result<Vela3D::ByteArray> ReadMemberFile(const fs::path& path) {
  auto bytes = platform::ReadWholeFile<Vela3D::ByteArray>(path.string(), UINT32_MAX);
  if (bytes) return bytes;
  switch (bytes.status().system_error()) {
    case EISDIR:
      return Status::Error(path.string() + " is a folder, not a file");
    case EINVAL:
      return Status::Error(path.string() + " is not a regular file");
    case EFBIG:
      return Status::Error(path.string() + " is larger than 4 GiB");
    default:
      return bytes;  // "cannot read PATH: REASON"
  }
}

// The name WriteFile gives the archive: "name.PACK" for a name without
// extension.
std::string WrittenName(const std::string& archive) {
  // CreateArchive writes its file without PackFile::WriteFile and therefore has to add the default
  // extension itself.
  std::u16string extension;
  Vela3D::File::GetExtension(Wide(archive), extension);
  return extension.empty() ? archive + "." + Narrow(Vela3D::pack_format::kDefaultExtension)
                           : archive;
}

// A rewrite writes beside the archive: what a killed one left there goes
// before this one starts.
void SweepArchiveFolder(const std::string& archive) {
  const fs::path folder = fs::path(archive).parent_path();
  platform::TempFileSweep().Folder(folder.empty() ? "." : folder.string());
}

// The folder tree of `create`, parents before children.
struct Tree {
  // parent is the index of an earlier entry of dirs, or kTopIndex at the top. The folder a/b gives
  // dirs[0] = {a, kTopIndex} and dirs[1] = {a/b, 0}.
  struct Dir {
    std::u16string path;  // inside the archive
    uint32_t parent;
  };
  struct Member {
    std::u16string key_path;  // inside the archive
    fs::path source;
    uint32_t dir;   // record index, or the top
    uint64_t size;  // when scanned; a file that changes after is refused
  };
  std::vector<Dir> dirs;
  std::vector<Member> members;
};

Status CheckName(const std::u16string& name, const fs::path& source) {
  // The limit applies to one path component at a time, in UTF-16 units, so the full path inside
  // the archive may be longer.
  if (name.size() > Vela3D::pack_format::kMaxNameUnits) {
    return Status::Error("name too long for an archive (at most 63 UTF-16 units): " +
                         source.string());
  }
  return Status::Ok();
}

Status Scan(const fs::path& folder, const std::u16string& inside, uint32_t parent, Tree& tree) {
  std::vector<fs::directory_entry> entries;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) entries.push_back(entry);
  if (error) return Status::Error("cannot read folder " + folder.string() + ": " + error.message());
  // Directory order is unspecified; sorting gives the same tree the same archive layout on each
  // run.
  std::sort(entries.begin(), entries.end());
  std::set<std::u16string> seen;
  for (const auto& entry : entries) {
    const std::u16string name =
        Vela3D::File::GetStandardFileName(Wide(entry.path().filename().string()));
    if (Status ok = CheckName(name, entry.path()); !ok) return ok;
    // Names are compared in their standard form, so Readme.txt and README.TXT in one folder
    // collide, as they would share one key.
    if (!seen.insert(name).second) {
      return Status::Error("two names differ only in case: " + entry.path().string());
    }
    const std::u16string path = inside.empty() ? name : inside + u"/" + name;
    // Has to come before is_directory, which follows links: a link to a parent folder would
    // otherwise be descended into again and again.
    if (entry.is_symlink()) {
      return Status::Error("symbolic links cannot be archived: " + entry.path().string());
    }
    if (entry.is_directory()) {
      // The entry is appended before the descent, which keeps parents ahead of children and makes
      // the index valid for them.
      tree.dirs.push_back({path, parent});
      const auto index = static_cast<uint32_t>(tree.dirs.size() - 1);
      if (Status ok = Scan(entry.path(), path, index, tree); !ok) return ok;
    } else if (entry.is_regular_file()) {
      const uint64_t size = entry.file_size(error);
      if (error) return Status::Error("cannot read " + entry.path().string());
      if (size > UINT32_MAX) return Status::Error(entry.path().string() + " is larger than 4 GiB");
      tree.members.push_back({path, entry.path(), parent, size});
    } else {
      return Status::Error("not a file or folder: " + entry.path().string());
    }
  }
  return Status::Ok();
}

// One piece of a member's bytes: whole chunks, except at the member's end,
// so pieces encode to exactly the chunks of the whole member.
struct Piece {
  std::size_t member;
  uint64_t offset;
  std::size_t size;
};

// Reads files[member] bytes [offset, offset + size) into `out`.
Status ReadPiece(const Tree::Member& member, uint64_t offset, uint8_t* out, std::size_t size) {
  platform::UniqueFd fd(::open(member.source.c_str(), O_RDONLY | O_CLOEXEC));
  // Each piece opens its own descriptor and reads at an explicit offset, so pieces of one member
  // can be read by several threads at once. If the open fails, n is -1 and errno still holds its
  // reason.
  const ssize_t n = fd.valid() ? platform::PreadAll(fd.get(), out, size, offset) : -1;
  if (n < 0)
    return Status::Error("cannot read " + member.source.string() + ": " + std::strerror(errno));
  if (static_cast<std::size_t>(n) < size)
    return Status::Error("cannot read " + member.source.string() + ": it shrank while read");
  return Status::Ok();
}

// The tables of `create`'s archive: the skeleton every new archive starts
// from, then the member records, as PackFile::WriteFile lays them out.
Vela3D::ByteArray CreateTables(const Tree& tree, const std::vector<uint32_t>& stored) {
  using namespace Vela3D::pack_format;
  std::vector<SkeletonDir> dirs;
  std::u16string name;
  for (const Tree::Dir& dir : tree.dirs) {
    Vela3D::File::GetNameFromFileName(dir.path, name);
    dirs.push_back({name, dir.parent});
  }
  std::string skeleton;
  // Names were checked when the tree was scanned.
  (void)BuildSkeleton(dirs, skeleton);
  // The counts must be the ones CreateArchive used for its first write position, or the tables
  // would leave a gap or run into member data.
  Vela3D::ByteArray tables(TableSize(1, tree.dirs.size(), tree.members.size()));
  std::copy(skeleton.begin(), skeleton.end(), tables.begin());
  // Byte 12 of the skeleton holds the member count, which BuildSkeleton was not given.
  StoreLe32(tables.data() + 12, static_cast<uint32_t>(tree.members.size()));
  uint8_t* p = tables.data() + skeleton.size();
  for (std::size_t i = 0; i < tree.members.size(); ++i) {
    const Tree::Member& member = tree.members[i];
    Vela3D::File::GetNameFromFileName(member.key_path, name);
    WriteNameField(p, name);
    StoreLe32(p + kNameFieldSize, member.dir);
    StoreLe32(p + kNameFieldSize + 4, static_cast<uint32_t>(member.size));
    StoreLe32(p + kNameFieldSize + 8, stored[i]);
    p += kMemberRecordSize;
  }
  return tables;
}

using Vela3D::zlib_chunks::kChunkHeaderSize;
using Vela3D::zlib_chunks::kRawChunkSize;
// Raw bytes of one piece at most: whole chunks.
constexpr std::size_t kPieceBytes = (1u << 20) / kRawChunkSize * kRawChunkSize;
// Room for one encoded chunk, header included.
constexpr std::size_t kSlot = kChunkHeaderSize + Vela3D::zlib_chunks::kMaxPackedSize;

// A batch of `create`: its pieces read into a raw buffer, then encoded
// chunk by chunk into slots of an encoded one.
struct Batch {
  std::vector<Piece> pieces;
  std::vector<std::size_t> at;  // piece k starts at raw[at[k]]
  std::vector<Status> read;
  struct Chunk {
    std::size_t piece;
    std::size_t offset;  // in raw
    uint32_t size;
  };
  std::vector<Chunk> chunks;
  std::vector<uint32_t> packed;  // per chunk; 0 when it failed
  std::size_t member_end = 0;    // members before this are complete after it
};

// Cuts the members, in order, into batches of at most kCreateBatchBytes
// raw bytes.
class BatchPlanner {
 public:
  explicit BatchPlanner(const Tree& tree) : m_tree(tree) {}

  // What the next batch holds, from where the last one ended; no pieces
  // once every member is planned.
  void Plan(Batch& batch) {
    batch.pieces.clear();
    batch.at.clear();
    batch.chunks.clear();
    std::size_t used = 0;
    while (m_member < m_tree.members.size() && used < kCreateBatchBytes) {
      const uint64_t left = m_tree.members[m_member].size - m_offset;
      const std::size_t size = static_cast<std::size_t>(
          std::min<uint64_t>({left, kPieceBytes, kCreateBatchBytes - used}));
      // Only whole chunks, unless this ends the member.
      const std::size_t take = size == left ? size : size / kRawChunkSize * kRawChunkSize;
      if (take == 0 && left != 0) break;
      if (take > 0) {
        batch.pieces.push_back({m_member, m_offset, take});
        batch.at.push_back(used);
        for (std::size_t c = 0; c < take; c += kRawChunkSize) {
          batch.chunks.push_back(
              {batch.pieces.size() - 1, used + c,
               static_cast<uint32_t>(std::min<std::size_t>(kRawChunkSize, take - c))});
        }
      }
      used += take;
      m_offset += take;
      if (m_offset == m_tree.members[m_member].size) {
        ++m_member;
        m_offset = 0;
      }
    }
    batch.member_end = m_member;
    batch.read.assign(batch.pieces.size(), Status::Ok());
    batch.packed.assign(batch.chunks.size(), 0);
  }

 private:
  const Tree& m_tree;
  std::size_t m_member = 0;
  uint64_t m_offset = 0;
};

// Reads piece k of the batch into its place in `raw`.
void ReadBatchPiece(const Tree& tree, Batch& batch, Vela3D::ByteArray& raw, std::size_t k) {
  const Piece& piece = batch.pieces[k];
  batch.read[k] =
      ReadPiece(tree.members[piece.member], piece.offset, raw.data() + batch.at[k], piece.size);
}

// The batch's first read failure, in piece order.
Status FirstReadError(const Batch& batch) {
  for (const Status& result : batch.read) {
    if (!result) return result;
  }
  return Status::Ok();
}

// Encodes chunk c of the batch from `raw` into slot c of `slots`.
void EncodeChunk(Batch& batch, const Vela3D::ByteArray& raw, Vela3D::ByteArray& slots,
                 std::size_t c) {
  const Batch::Chunk& chunk = batch.chunks[c];
  uint8_t* slot = slots.data() + c * kSlot;
  batch.packed[c] = Vela3D::zlib_chunks::CompressChunk(raw.data() + chunk.offset, chunk.size,
                                                       slot + kChunkHeaderSize);
  Vela3D::pack_format::StoreLe32(slot, chunk.size);
  Vela3D::pack_format::StoreLe32(slot + 4, batch.packed[c]);
}

// Writes an encoded batch at `at`, its chunks first moved together in
// place (each only ever moves towards the front).
Status WriteBatch(const Batch& batch, Vela3D::ByteArray& slots, platform::AtomicFileWriter& target,
                  uint64_t at) {
  std::size_t end = 0;
  for (std::size_t c = 0; c < batch.chunks.size(); ++c) {
    const std::size_t size = kChunkHeaderSize + batch.packed[c];
    if (end != c * kSlot) std::memmove(slots.data() + end, slots.data() + c * kSlot, size);
    end += size;
  }
  Status written = target.WriteAt(slots.data(), end, at);
  if (written) target.StartWriteback();
  return written;
}

// Adds an encoded batch's chunks to their members' stored sizes and to the
// position of the next write.
Status CountStored(const Batch& batch, const Tree& tree, const std::string& written,
                   std::vector<uint32_t>& stored, uint64_t& position) {
  for (std::size_t c = 0; c < batch.chunks.size(); ++c) {
    if (batch.packed[c] == 0)
      return Status::Error("cannot write " + written + ": compression failed");
    const std::size_t member = batch.pieces[batch.chunks[c].piece].member;
    const uint64_t size = kChunkHeaderSize + batch.packed[c];
    if (stored[member] + size > UINT32_MAX) {
      return Status::Error("a member's stored form exceeds 4 GiB: " +
                           tree.members[member].source.string());
    }
    stored[member] += static_cast<uint32_t>(size);
    position += size;
  }
  return Status::Ok();
}

// Writes every member's chunks behind the tables, in order, and gives each
// member's stored size. Members stream through in batches of bounded raw
// size, three at a time on the pool: while batch k is encoded chunk by
// chunk, batch k + 1 is read and batch k - 1 written, so reading and
// writing hide behind the encoding.
Status WriteMembers(const Tree& tree, platform::AtomicFileWriter& target,
                    const std::string& written, Progress& progress, std::vector<uint32_t>& stored) {
  const std::size_t members = tree.members.size();
  stored.assign(members, 0);
  BatchPlanner planner(tree);
  Batch batches[3];
  Vela3D::ByteArray raw[2] = {Vela3D::ByteArray(kCreateBatchBytes),
                              Vela3D::ByteArray(kCreateBatchBytes)};
  Vela3D::ByteArray encoded[2];
  uint64_t position = Vela3D::pack_format::TableSize(1, tree.dirs.size(), members);
  Status write_status = Status::Ok();

  planner.Plan(batches[0]);
  Vela3D::WorkerPool::Shared().ParallelFor(batches[0].pieces.size(), [&](std::size_t k) {
    ReadBatchPiece(tree, batches[0], raw[0], k);
  });
  if (Status ok = FirstReadError(batches[0]); !ok) return ok;
  bool writing = false;  // batch k - 1 is to be written in this round
  uint64_t write_at = 0;
  std::size_t k = 0;
  for (; !batches[k % 3].pieces.empty(); ++k) {
    Batch& now = batches[k % 3];
    Batch& ahead = batches[(k + 1) % 3];
    const Batch& behind = batches[(k + 2) % 3];
    planner.Plan(ahead);
    Vela3D::ByteArray& slots = encoded[k % 2];
    if (slots.size() < now.chunks.size() * kSlot) slots.resize(now.chunks.size() * kSlot);
    const std::size_t writes = writing ? 1 : 0;
    const std::size_t reads = ahead.pieces.size();
    const Vela3D::ByteArray& from = raw[k % 2];
    Vela3D::WorkerPool::Shared().ParallelFor(
        writes + reads + now.chunks.size(), [&](std::size_t i) {
          if (i < writes) {
            write_status = WriteBatch(behind, encoded[(k + 1) % 2], target, write_at);
            return;
          }
          i -= writes;
          if (i < reads) {
            ReadBatchPiece(tree, ahead, raw[(k + 1) % 2], i);
            return;
          }
          EncodeChunk(now, from, slots, i - reads);
        });
    if (!write_status)
      return Status::Error("cannot write " + written + ": " + write_status.message());
    if (writing) progress.Update("writing", behind.member_end, members);
    if (Status ok = FirstReadError(ahead); !ok) return ok;
    write_at = position;
    if (Status ok = CountStored(now, tree, written, stored, position); !ok) return ok;
    writing = true;
  }
  if (writing) {
    write_status = WriteBatch(batches[(k + 2) % 3], encoded[(k + 1) % 2], target, write_at);
    if (!write_status) {
      return Status::Error("cannot write " + written + ": " + write_status.message());
    }
    progress.Update("writing", members, members);
  }
  return Status::Ok();
}

}  // namespace

Status ListArchive(const std::string& archive, std::ostream& out) {
  auto pack = OpenArchive(archive);
  if (!pack) return pack.status();
  for (const auto& info : (*pack)->GetHeader().files) {
    out << std::setw(12) << info.decoded_size << ' ' << std::setw(12) << info.stored_size << "  "
        << InsidePath(**pack, info.name) << '\n';
  }
  return Status::Ok();
}

Status ExtractArchive(const std::string& archive, const std::string& folder, Progress& progress) {
  auto opened = OpenArchive(archive);
  if (!opened) return opened.status();
  PackFile& pack = **opened;
  auto& header = pack.GetHeader();
  // Every name is checked before a byte is written.
  for (const auto& dir : header.dirs) {
    if (!IsSafeRelativePath(Narrow(dir.name))) {
      return Status::Error(archive + ": unsafe directory path '" + Narrow(dir.name) + "'");
    }
  }
  for (const auto& info : header.files) {
    if (!IsSafeRelativePath(InsidePath(pack, info.name))) {
      return Status::Error(archive + ": unsafe member path '" + InsidePath(pack, info.name) + "'");
    }
  }
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return Status::Error("cannot make folder " + folder + ": " + error.message());
  for (const auto& dir : header.dirs) {
    if (Status ok = MakeFolderInside(folder, Narrow(dir.name)); !ok) return ok;
  }
  // Members decode and go to disk in parallel, a bounded batch at a time.
  auto& files = header.files;
  std::size_t first = 0;
  while (first < files.size()) {
    std::size_t last = first;
    uint64_t bytes = 0;
    while (last < files.size() && last - first < kExtractBatchMembers &&
           (last == first || bytes + files[last].decoded_size <= kExtractBatchBytes)) {
      bytes += files[last++].decoded_size;
    }
    std::vector<Status> results(last - first, Status::Ok());
    Vela3D::WorkerPool::Shared().ParallelFor(last - first, [&](std::size_t k) {
      auto& info = files[first + k];
      const std::string path = InsidePath(pack, info.name);
      auto* data = static_cast<Vela3D::MemoryDataStream*>(pack.GetFileData(&info));
      if (data == nullptr) {
        results[k] = Status::Error(archive + ": member " + path + " does not decode");
        return;
      }
      results[k] = WriteFileInside(folder, path, data->GetDataBuffer(), data->GetSize());
      info.data.reset();  // only a batch in memory at a time
    });
    for (Status& result : results) {
      if (!result) return result;
    }
    first = last;
    progress.Update("extracting", first, files.size());
  }
  progress.Finish();
  return Status::Ok();
}

Status CreateArchive(const std::string& archive, const std::string& folder, Progress& progress,
                     std::ostream& out) {
  if (!platform::IsFolder(folder)) return Status::Error("not a folder: " + folder);
  SweepArchiveFolder(WrittenName(archive));
  Tree tree;
  if (Status ok = Scan(folder, u"", Vela3D::pack_format::kTopIndex, tree); !ok) return ok;
  const std::string written = WrittenName(archive);
  auto target = platform::AtomicFileWriter::CreateKeepingMode(written);
  if (!target) {
    // The reason alone: the message already names the file beside the target.
    const std::string& message = target.message();
    return Status::Error(
        "cannot write " + written + ": " +
        message.substr(message.rfind(": ") == std::string::npos ? 0 : message.rfind(": ") + 2));
  }
  std::vector<uint32_t> stored;
  if (Status ok = WriteMembers(tree, *target, written, progress, stored); !ok) return ok;
  // The tables come last, once the stored sizes are known.
  const Vela3D::ByteArray tables = CreateTables(tree, stored);
  if (Status ok = target->WriteAt(tables.data(), tables.size(), 0); !ok) {
    return Status::Error("cannot write " + written + ": " + ok.message());
  }
  if (Status ok = target->Commit(); !ok) {
    return Status::Error("cannot write " + written + ": " + ok.message());
  }
  progress.Finish();
  out << written << ": " << tree.dirs.size() << " directories, " << tree.members.size()
      << " members\n";
  return Status::Ok();
}

Status UpdateMembers(const std::string& archive, const std::vector<MemberFile>& members,
                     const std::string& from, Progress& progress, std::ostream& out) {
  SweepArchiveFolder(archive);
  std::vector<MemberFile> all = members;
  if (!from.empty()) {
    if (!platform::IsFolder(from)) return Status::Error("not a folder: " + from);
    std::error_code error;
    std::vector<MemberFile> found;
    for (auto it = fs::recursive_directory_iterator(from, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_symlink()) {
        return Status::Error("symbolic links cannot be archived: " + it->path().string());
      }
      if (it->is_regular_file()) {
        found.push_back({fs::relative(it->path(), from).generic_string(), it->path().string()});
      }
    }
    if (error) return Status::Error("cannot read folder " + from + ": " + error.message());
    std::sort(found.begin(), found.end(),
              [](const MemberFile& a, const MemberFile& b) { return a.key < b.key; });
    all.insert(all.end(), found.begin(), found.end());
  }
  auto opened = OpenArchive(archive);
  if (!opened) return opened.status();
  PackFile& pack = **opened;
  std::set<std::u16string> seen;
  std::vector<std::string> report;
  for (const MemberFile& member : all) {
    std::u16string inside = Vela3D::File::GetStandardFileName(Wide(member.key));
    while (!inside.empty() && inside.front() == u'/') inside.erase(0, 1);
    if (inside.empty()) return Status::Error("empty member key");
    if (!seen.insert(inside).second) return Status::Error("member given twice: " + Narrow(inside));
    auto bytes = ReadMemberFile(member.file);
    if (!bytes) return bytes.status();
    const std::u16string full = pack.GetRoot() + u"/" + inside;
    const bool existed = pack.IsExistFile(full) != nullptr;
    if (!pack.UpdateFile(full, std::move(*bytes))) {
      std::u16string folder;
      Vela3D::File::GetPathFromFileName(inside, folder);
      return Status::Error("cannot add " + Narrow(inside) + ": the archive has no directory '" +
                           Narrow(folder) + "' (or the name is longer than 63 units)");
    }
    report.push_back((existed ? "replaced " : "added ") + Narrow(inside));
  }
  if (all.empty()) return Status::Error("no member to update");
  // The check that the archive decodes runs while WriteFile copies it.
  pack.LoadForRewrite();
  pack.SetProgressHandler(
      [&](std::size_t done, std::size_t total) { progress.Update("writing", done, total); });
  if (!pack.WriteFile(Wide(archive))) {
    if (pack.GetFirstFailedMember() != nullptr) return FirstFailure(pack, archive);
    return Status::Error("cannot write " + archive + ": " + pack.GetWriteError());
  }
  progress.Finish();
  for (const std::string& line : report) out << line << '\n';
  return Status::Ok();
}

Status VerifyArchive(const std::string& archive, Progress& progress, std::ostream& out) {
  auto opened = OpenArchive(archive);
  if (!opened) return opened.status();
  // Opening has parsed the tables alone; Verified loads the members and names the first that does
  // not decode.
  if (Status ok = Verified(**opened, archive, progress); !ok) return ok;
  out << archive << ": " << (*opened)->GetHeader().files.size() << " members ok\n";
  return Status::Ok();
}

}  // namespace packtool
