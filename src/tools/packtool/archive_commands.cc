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
#include <vector>

#include "engine/exception.h"
#include "engine/memory_data_stream.h"
#include "engine/pack_file.h"
#include "engine/pack_file_format.h"
#include "engine/worker_pool.h"
#include "engine/zlib_filter.h"
#include "platform/wide_string.h"
#include "tools/packtool/safe_paths.h"

namespace packtool {
namespace {

namespace fs = std::filesystem;
using platform::Status;
using Vela3D::PackFile;

constexpr std::size_t kExtractBatchMembers = 256;
constexpr uint64_t kExtractBatchBytes = 128u << 20;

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
  pack.SetProgressHandler({});
  progress.Finish();
  return loaded ? Status::Ok() : FirstFailure(pack, archive);
}

platform::Result<Vela3D::ByteArray> ReadWholeFile(const fs::path& path) {
  auto fail = [&](int error) {
    return Status::Error("cannot read " + path.string() + ": " + std::strerror(error));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return Status::Error(path.string() + " is a folder, not a file");
  if (!S_ISREG(st.st_mode)) return Status::Error(path.string() + " is not a regular file");
  if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    return Status::Error(path.string() + " is larger than 4 GiB");
  }
  Vela3D::ByteArray bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) return Status::Error("cannot read " + path.string() + ": it shrank while read");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The name WriteFile gives the archive: "name.PACK" for a name without
// extension.
std::string WrittenName(const std::string& archive) {
  std::u16string extension;
  Vela3D::File::GetExtension(Wide(archive), extension);
  return extension.empty() ? archive + "." + Narrow(Vela3D::pack_format::kDefaultExtension)
                           : archive;
}

// The folder tree of `create`, parents before children.
struct Tree {
  struct Dir {
    std::u16string path;  // inside the archive
    uint32_t parent;
  };
  struct Member {
    std::u16string key_path;  // inside the archive
    fs::path source;
  };
  std::vector<Dir> dirs;
  std::vector<Member> members;
};

Status CheckName(const std::u16string& name, const fs::path& source) {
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
  std::sort(entries.begin(), entries.end());
  std::set<std::u16string> seen;
  for (const auto& entry : entries) {
    const std::u16string name =
        Vela3D::File::GetStandardFileName(Wide(entry.path().filename().string()));
    if (Status ok = CheckName(name, entry.path()); !ok) return ok;
    if (!seen.insert(name).second) {
      return Status::Error("two names differ only in case: " + entry.path().string());
    }
    const std::u16string path = inside.empty() ? name : inside + u"/" + name;
    if (entry.is_symlink()) {
      return Status::Error("symbolic links cannot be archived: " + entry.path().string());
    }
    if (entry.is_directory()) {
      tree.dirs.push_back({path, parent});
      const auto index = static_cast<uint32_t>(tree.dirs.size() - 1);
      if (Status ok = Scan(entry.path(), path, index, tree); !ok) return ok;
    } else if (entry.is_regular_file()) {
      tree.members.push_back({path, entry.path()});
    } else {
      return Status::Error("not a file or folder: " + entry.path().string());
    }
  }
  return Status::Ok();
}

// Header, one filter and the directories: the archive the members are then
// appended to.
Status WriteSkeleton(const std::string& path, const Tree& tree) {
  using namespace Vela3D::pack_format;
  std::string bytes(TableSize(1, tree.dirs.size(), 0), '\0');
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  StoreLe32(p + 4, 1);
  StoreLe32(p + 8, static_cast<uint32_t>(tree.dirs.size()));
  p += kHeaderSize;
  WriteNameField(p, Vela3D::ZLibFilter::kName);
  p += kFilterRecordSize;
  for (const Tree::Dir& dir : tree.dirs) {
    std::u16string name;
    Vela3D::File::GetNameFromFileName(dir.path, name);
    WriteNameField(p, name);
    StoreLe32(p + kNameFieldSize, dir.parent);
    p += kDirRecordSize;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Error(std::strerror(errno));
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size() && error == 0) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    return Status::Error(std::strerror(error));
  }
  return Status::Ok();
}

std::string SkeletonPathFor(const std::string& archive) {
  const fs::path target(archive);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  return (folder /
          ("." + target.filename().string() + ".new." + std::to_string(getpid()) + ".pack"))
      .string();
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
           (last == first || bytes + files[last].decodedSize <= kExtractBatchBytes)) {
      bytes += files[last++].decodedSize;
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
  if (!fs::is_directory(folder)) return Status::Error("not a folder: " + folder);
  Tree tree;
  if (Status ok = Scan(folder, u"", Vela3D::pack_format::kTopIndex, tree); !ok) return ok;
  const std::string written = WrittenName(archive);
  const std::string skeleton = SkeletonPathFor(written);
  if (Status ok = WriteSkeleton(skeleton, tree); !ok) {
    return Status::Error("cannot write " + written + ": " + ok.message());
  }
  struct Remover {
    std::string path;
    ~Remover() { unlink(path.c_str()); }
  } remover{skeleton};

  const std::u16string root = RootOf(archive);
  std::unique_ptr<PackFile> pack;
  try {
    pack = std::make_unique<PackFile>(Wide(skeleton), root);
  } catch (const Vela3D::Exception&) {
    return Status::Error("cannot read back " + skeleton);
  }
  // Files are read in parallel, then handed over in order.
  std::vector<platform::Result<Vela3D::ByteArray>> contents(tree.members.size(),
                                                            Vela3D::ByteArray());
  Vela3D::WorkerPool::Shared().ParallelFor(tree.members.size(), [&](std::size_t i) {
    contents[i] = ReadWholeFile(tree.members[i].source);
  });
  for (std::size_t i = 0; i < tree.members.size(); ++i) {
    auto& bytes = contents[i];
    if (!bytes) return bytes.status();
    if (!pack->AppendFile(root + u"/" + tree.members[i].key_path, std::move(*bytes))) {
      return Status::Error("cannot add " + tree.members[i].source.string());
    }
    progress.Update("reading", i + 1, tree.members.size());
  }
  pack->SetProgressHandler(
      [&](std::size_t done, std::size_t total) { progress.Update("writing", done, total); });
  if (!pack->WriteFile(Wide(archive))) return Status::Error("cannot write " + written);
  progress.Finish();
  out << written << ": " << tree.dirs.size() << " directories, " << tree.members.size()
      << " members\n";
  return Status::Ok();
}

Status UpdateMember(const std::string& archive, const std::string& key, const std::string& file,
                    Progress& progress, std::ostream& out) {
  auto opened = OpenArchive(archive);
  if (!opened) return opened.status();
  PackFile& pack = **opened;
  auto bytes = ReadWholeFile(file);
  if (!bytes) return bytes.status();
  if (Status ok = Verified(pack, archive, progress); !ok) return ok;
  std::u16string inside = Vela3D::File::GetStandardFileName(Wide(key));
  while (!inside.empty() && inside.front() == u'/') inside.erase(0, 1);
  if (inside.empty()) return Status::Error("empty member key");
  const std::u16string full = pack.GetRoot() + u"/" + inside;
  const bool existed = pack.IsExistFile(full) != nullptr;
  if (!pack.UpdateFile(full, std::move(*bytes))) {
    std::u16string folder;
    Vela3D::File::GetPathFromFileName(inside, folder);
    return Status::Error("cannot add " + Narrow(inside) + ": the archive has no directory '" +
                         Narrow(folder) + "' (or the name is longer than 63 units)");
  }
  pack.SetProgressHandler(
      [&](std::size_t done, std::size_t total) { progress.Update("writing", done, total); });
  if (!pack.WriteFile(Wide(archive))) return Status::Error("cannot write " + archive);
  progress.Finish();
  out << (existed ? "replaced " : "added ") << Narrow(inside) << '\n';
  return Status::Ok();
}

Status VerifyArchive(const std::string& archive, Progress& progress, std::ostream& out) {
  auto opened = OpenArchive(archive);
  if (!opened) return opened.status();
  if (Status ok = Verified(**opened, archive, progress); !ok) return ok;
  out << archive << ": " << (*opened)->GetHeader().files.size() << " members ok\n";
  return Status::Ok();
}

}  // namespace packtool
