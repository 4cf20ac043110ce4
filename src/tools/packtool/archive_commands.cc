/*
 * Carries out the list, extract, create, update and verify commands on game archives. Four of them
 * open the archive through OpenArchive and work on the resulting PackFile, whose member names
 * carry a root that InsidePath strips again. CreateArchive uses no PackFile: Scan turns a folder
 * into a Tree, the members are compressed in batches into the space behind the tables, and
 * CreateTables fills in the tables once the stored sizes are known. Indices into the Tree's two
 * vectors serve as record numbers in the archive, so their order must not change after Scan.
 * Errors travel back as a Status.
 */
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
#include "engine/replacement_file.h"
#include "engine/worker_pool.h"
#include "engine/zlib_chunks.h"
#include "engine/zlib_filter.h"
#include "platform/fd_io.h"
#include "platform/file_system.h"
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
// Raw bytes `create` holds at once.
constexpr std::size_t kCreateBatchBytes = 16u << 20;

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

platform::Result<Vela3D::ByteArray> ReadWholeFile(const fs::path& path) {
  auto fail = [&](int error) {
    return Status::Error("cannot read " + path.string() + ": " + std::strerror(error));
  };
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(errno);
  struct stat st {};
  // Asking the open descriptor rather than the path ties the checks and the read to the same file,
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return Status::Error(path.string() + " is a folder, not a file");
  if (!S_ISREG(st.st_mode)) return Status::Error(path.string() + " is not a regular file");
  // Sizes are 32-bit fields in the archive, so 4,294,967,295 bytes is the largest member.
  if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    return Status::Error(path.string() + " is larger than 4 GiB");
  }
  Vela3D::ByteArray bytes(static_cast<std::size_t>(st.st_size));
  const ssize_t n = platform::ReadAll(fd.get(), bytes.data(), bytes.size());
  if (n < 0) return fail(errno);
  if (static_cast<std::size_t>(n) < bytes.size()) {
    return Status::Error("cannot read " + path.string() + ": it shrank while read");
  }
  return bytes;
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

}  // namespace

Status ListArchive(const std::string& archive, std::ostream& out) {
  auto pack = OpenArchive(archive);
  if (!pack) return pack.status();
  for (const auto& info : (*pack)->GetHeader().files) {
    out << std::setw(12) << info.decodedSize << ' ' << std::setw(12) << info.storedSize << "  "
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
    // Directory names hold no root and are checked as they stand, whereas member names go through
    // InsidePath first.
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
    // The test last == first admits a member of any size into an empty batch; without it a 200 MiB
    // member would never fit and the loop would not advance. Members of 100, 20 and 10 MiB split
    // after the second, because 130 exceeds 128.
    while (last < files.size() && last - first < kExtractBatchMembers &&
           (last == first || bytes + files[last].decodedSize <= kExtractBatchBytes)) {
      bytes += files[last++].decodedSize;
    }
    // One slot per member lets the workers report without a lock, and the loop below then returns
    // the failure that comes first in the table, whichever worker finished first.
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
  Tree tree;
  // Scanning comes before the output file is created, so a refused tree does not touch the target.
  if (Status ok = Scan(folder, u"", Vela3D::pack_format::kTopIndex, tree); !ok) return ok;
  const std::string written = WrittenName(archive);
  auto target = Vela3D::ReplacementFile::Create(written);
  if (!target) {
    // The reason alone: the message already names the file beside the target.
    const std::string& message = target.message();
    return Status::Error(
        "cannot write " + written + ": " +
        message.substr(message.rfind(": ") == std::string::npos ? 0 : message.rfind(": ") + 2));
  }

  // Members stream through in batches of bounded raw size: the batch's
  // pieces are read in parallel, encoded together over the pool, and their
  // chunks written in order behind the tables, which come last.
  using Vela3D::zlib_chunks::kRawChunkSize;
  // Rounds 4 MiB down to whole chunks: with chunks of 1,000 bytes it would be 4,194,000. A chunk
  // larger than 4 MiB would make this 0 and the batch loop would never advance.
  constexpr std::size_t kPieceBytes = (4u << 20) / kRawChunkSize * kRawChunkSize;
  const std::size_t members = tree.members.size();
  std::vector<uint32_t> stored(members, 0);
  // The size of the tables depends only on the counts, so member data can be placed behind them
  // before a stored size is known.
  uint64_t position = Vela3D::pack_format::TableSize(1, tree.dirs.size(), members);
  Vela3D::ByteArray raw(kCreateBatchBytes);
  Vela3D::ByteArray scratch, chunk_bytes;
  std::vector<Piece> pieces;
  // member and offset form a cursor that survives from batch to batch, so a large member can
  // continue in the next one.
  std::size_t member = 0;
  uint64_t offset = 0;
  while (member < members) {
    pieces.clear();
    std::size_t used = 0;
    while (member < members && used < raw.size()) {
      // An empty member has left == 0: it adds no piece, its stored size stays 0 and the cursor
      // moves on.
      const uint64_t left = tree.members[member].size - offset;
      const std::size_t size =
          static_cast<std::size_t>(std::min<uint64_t>({left, kPieceBytes, raw.size() - used}));
      // Only whole chunks, unless this ends the member.
      const std::size_t take = size == left ? size : size / kRawChunkSize * kRawChunkSize;
      // The room left in the buffer is smaller than a chunk, so the batch ends here and the rest
      // waits for an empty buffer.
      if (take == 0 && left != 0) break;
      if (take > 0) pieces.push_back({member, offset, take});
      used += take;
      offset += take;
      if (offset == tree.members[member].size) {
        ++member;
        offset = 0;
      }
    }
    std::vector<Status> results(pieces.size(), Status::Ok());
    std::vector<std::size_t> at(pieces.size());
    // Running sums of the sizes: pieces of 4, 4 and 2 MiB start at 0, 4 and 8 MiB in raw. The
    // ranges do not overlap, so they can be filled in parallel.
    for (std::size_t k = 0, sum = 0; k < pieces.size(); sum += pieces[k++].size) at[k] = sum;
    Vela3D::WorkerPool::Shared().ParallelFor(pieces.size(), [&](std::size_t k) {
      results[k] = ReadPiece(tree.members[pieces[k].member], pieces[k].offset, raw.data() + at[k],
                             pieces[k].size);
    });
    for (Status& result : results) {
      if (!result) return result;
    }
    std::vector<std::span<const uint8_t>> inputs;
    for (std::size_t k = 0; k < pieces.size(); ++k)
      inputs.emplace_back(raw.data() + at[k], pieces[k].size);
    Status write_status = Status::Ok();
    const bool encoded = Vela3D::zlib_chunks::EncodeMany(
        inputs,
        [&](std::span<const Vela3D::zlib_chunks::EncodedChunk> chunks) {
          chunk_bytes.clear();
          for (const auto& chunk : chunks) {
            chunk_bytes.insert(chunk_bytes.end(), chunk.pBytes, chunk.pBytes + chunk.nSize);
            // nInput names the piece and the piece names the member, so the chunks of a member
            // split over several pieces or batches add up in one total.
            uint32_t& size = stored[pieces[chunk.nInput].member];
            if (size + chunk.nSize > UINT32_MAX) {
              write_status =
                  Status::Error("a member's stored form exceeds 4 GiB: " +
                                tree.members[pieces[chunk.nInput].member].source.string());
              return false;
            }
            size += static_cast<uint32_t>(chunk.nSize);
          }
          write_status = target->WriteAt(chunk_bytes.data(), chunk_bytes.size(), position);
          position += chunk_bytes.size();
          return static_cast<bool>(write_status);
        },
        &scratch);
    // Looked at before encoded: when the callback stops over a write error or an oversized member,
    // that reason is reported instead of a compression failure.
    if (!write_status)
      return Status::Error("cannot write " + written + ": " + write_status.message());
    if (!encoded) return Status::Error("cannot write " + written + ": compression failed");
    target->StartWriteback();
    progress.Update("writing", member, members);
  }
  const Vela3D::ByteArray tables = CreateTables(tree, stored);
  if (Status ok = target->WriteAt(tables.data(), tables.size(), 0); !ok) {
    return Status::Error("cannot write " + written + ": " + ok.message());
  }
  // The failure returns above all skip this step, so it is reached only with members and tables
  // written in full.
  if (Status ok = target->Commit(); !ok) {
    return Status::Error("cannot write " + written + ": " + ok.message());
  }
  progress.Finish();
  out << written << ": " << tree.dirs.size() << " directories, " << members << " members\n";
  return Status::Ok();
}

Status UpdateMembers(const std::string& archive, const std::vector<MemberFile>& members,
                     const std::string& from, Progress& progress, std::ostream& out) {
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
    // The key takes the archive's form before the duplicate check: /Maps/A.txt and maps/a.txt are
    // the same member, also when one is named directly and the other found under from.
    std::u16string inside = Vela3D::File::GetStandardFileName(Wide(member.key));
    while (!inside.empty() && inside.front() == u'/') inside.erase(0, 1);
    if (inside.empty()) return Status::Error("empty member key");
    if (!seen.insert(inside).second) return Status::Error("member given twice: " + Narrow(inside));
    auto bytes = ReadWholeFile(member.file);
    if (!bytes) return bytes.status();
    const std::u16string full = pack.GetRoot() + u"/" + inside;
    // Asked before UpdateFile, after which an added member would exist as well.
    const bool existed = pack.IsExistFile(full) != nullptr;
    // UpdateFile changes the pack in memory; the archive on disk is rewritten by WriteFile below,
    // so the error returns in this loop leave it alone.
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
  // Unlike in Verified, the handler stays set, since the pack ends with this function.
  pack.SetProgressHandler(
      [&](std::size_t done, std::size_t total) { progress.Update("writing", done, total); });
  if (!pack.WriteFile(Wide(archive))) {
    if (pack.GetFirstFailedMember() != nullptr) return FirstFailure(pack, archive);
    return Status::Error("cannot write " + archive);
  }
  progress.Finish();
  // The report waits until the archive is written, so a failed run announces no change.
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
