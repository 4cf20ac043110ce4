/*
 * Brings an installation back to what a manifest describes, with replacement bytes read from a
 * package ZIP. RepairInstallation refuses the run on a link fault, rebuilds unreadable archives,
 * then walks the report's faults. Files on disk are replaced or deleted during that walk, while
 * changes to readable archives gather in their PackFile objects until WriteArchives. Package bytes
 * must match the manifest's size and hash before they take a file's place or enter an archive. An
 * error ends the run and leaves finished steps as they are. EntriesToRepair lists the entries such
 * a run reads, so it must agree with Rebuild and Fix.
 */
#include "install/repair.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "engine/exception.h"
#include "engine/file.h"
#include "engine/pack_file.h"
#include "engine/pack_file_format.h"
#include "install/install_path.h"
#include "install/zip_layout.h"
#include "platform/fd_io.h"
#include "platform/file_system.h"
#include "platform/temp_file.h"
#include "platform/wide_string.h"
#include "wire/content_hash.h"

namespace install {
namespace {

using platform::Result;
using platform::Status;

void (*g_repair_hook)(std::size_t) = nullptr;

class Package {
 public:
  static Result<std::unique_ptr<Package>> Open(const std::string& path, bool partial) {
    std::u16string why;
    // A partial package reads as zeros where nothing was fetched, local headers included, so
    // libzip's stricter consistency check would reject it. That check is therefore asked for only
    // when the package is whole.
    ZipPtr archive = OpenZipFile(path, partial ? ZIP_RDONLY : ZIP_RDONLY | ZIP_CHECKCONS, &why);
    if (!archive) return Status::Error(path + ": the full package is not a readable ZIP");
    auto package = std::make_unique<Package>();
    package->m_zip = std::move(archive);
    package->m_path = path;
    return package;
  }
  Result<std::string> Read(const std::string& name) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat(m_zip.get(), name.c_str(), 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
      return Status::Error(m_path + ": the full package lacks " + name);
    }
    std::string bytes(static_cast<std::size_t>(stat.size), '\0');
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen(m_zip.get(), name.c_str(), 0),
                                                            &zip_fclose);
    if (!file ||
        zip_fread(file.get(), bytes.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
      return Status::Error(m_path + ": " + name + " cannot be read from the full package");
    }
    return bytes;
  }
  // The mode an install gives the entry's file (0755 or 0644), when the
  // package was made on Unix and so says whether it is executable.
  std::optional<mode_t> InstallMode(const std::string& name) {
    const zip_int64_t index = zip_name_locate(m_zip.get(), name.c_str(), 0);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (index < 0 ||
        zip_file_get_external_attributes(m_zip.get(), static_cast<zip_uint64_t>(index), 0, &opsys,
                                         &attributes) != 0 ||
        opsys != ZIP_OPSYS_UNIX) {
      return std::nullopt;
    }
    // For Unix the upper 16 bits of the attributes hold the file mode. Only the owner's execute
    // bit counts: 0700 becomes 0755, and 0600 becomes 0644.
    return ((attributes >> 16) & S_IXUSR) != 0 ? 0755 : 0644;
  }
  // Streams the entry into `out` through a small buffer, hashing it on the
  // way: large files need no memory of their size.
  Status CopyChecked(const ManifestEntry& entry, platform::AtomicFileWriter& out) {
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
        zip_fopen(m_zip.get(), entry.name.c_str(), 0), &zip_fclose);
    if (!file) return Status::Error(m_path + ": the full package lacks " + entry.name);
    wire::ContentHasher hasher;
    std::string block(1 << 20, '\0');
    std::uint64_t total = 0;
    for (;;) {
      const zip_int64_t got = zip_fread(file.get(), block.data(), block.size());
      if (got < 0) {
        return Status::Error(m_path + ": " + entry.name + " cannot be read from the full package");
      }
      if (got == 0) break;
      const auto n = static_cast<std::size_t>(got);
      hasher.Update(block.data(), n);
      total += n;
      // Leaves before the surplus block is written, and the size test below then fails. With
      // entry.size 10 and a first block of 4096 bytes, total is 4096 and nothing reaches `out`.
      if (total > entry.size) break;
      if (Status s = out.Write(std::string_view(block.data(), n)); !s) return s;
    }
    // Earlier blocks are already in `out` when a mismatch shows, so the caller may commit the
    // writer only after an Ok from here.
    if (total != entry.size || hasher.Final() != entry.hash) {
      return Status::Error(entry.name + ": the full package does not match its manifest");
    }
    return Status::Ok();
  }

 private:
  ZipPtr m_zip;
  std::string m_path;
};

// A manifest entry is checked against the bytes the package gives for it,
// so a package that does not match its own manifest writes nothing wrong.
Result<std::string> ReadChecked(Package& package, const ManifestEntry& entry) {
  // Holds the whole entry in memory because the archive calls take a ByteArray; files on disk go
  // through CopyChecked instead.
  auto bytes = package.Read(entry.name);
  if (!bytes.ok()) return bytes;
  if (bytes->size() != entry.size || HashBytes(bytes->data(), bytes->size()) != entry.hash) {
    return Status::Error(entry.name + ": the full package does not match its manifest");
  }
  return bytes;
}

// Counts finished steps, not members: a rebuilt archive, a file written or deleted on disk, and a
// rewritten archive add one each. The hook runs after the step and gets the new count, so the
// first call passes 1.
void Done(std::size_t& count) {
  ++count;
  if (g_repair_hook != nullptr) g_repair_hook(count);
}

Status WriteDiskFile(Package& package, const ManifestEntry& entry, const InstallRouting& routing,
                     const Route& route) {
  const std::string& path = route.disk_path;
  // Tested before the folders are created, so that none is made outside, and once more afterwards,
  // when the path runs through folders that now exist.
  if (!routing.StaysInside(route)) return Status::Error(path + ": leads outside");
  if (Status s = platform::CreateFolders(path.substr(0, path.find_last_of('/'))); !s) return s;
  if (!routing.StaysInside(route)) return Status::Error(path + ": leads outside");
  // The package's word on the mode, else the mode of the file replaced
  // (a package made elsewhere does not say whether the game is executable).
  const std::optional<mode_t> mode = package.InstallMode(entry.name);
  auto out = mode ? platform::AtomicFileWriter::Create(path, *mode)
                  : platform::AtomicFileWriter::CreateKeepingMode(path, 0644);
  if (!out.ok()) return out.status();
  // Nothing reaches `path` unless the whole entry matched (the writer
  // removes its temporary file otherwise).
  if (Status s = package.CopyChecked(entry, out.value()); !s) return s;
  return out->Commit();
}

// The directories every member needs (full paths, parents sorting first),
// as the tables of an empty archive, into `fd` (at `path`).
Status WriteSkeleton(int fd, const std::string& path, const std::vector<std::u16string>& dirs) {
  using Vela3D::pack_format::SkeletonDir;
  // Maps a directory's full path to its record number, so a child can name its parent. For "a" and
  // "a/b" the records are {"a", kTopIndex} and {"b", 0}. A directory whose parent was not listed
  // before it makes index.at throw, so `dirs` must be sorted and hold every parent.
  std::map<std::u16string, std::uint32_t> index;
  std::vector<SkeletonDir> records;
  for (const std::u16string& dir : dirs) {
    const std::size_t slash = dir.rfind(u'/');
    index[dir] = static_cast<std::uint32_t>(records.size());
    records.push_back({slash == std::u16string::npos ? dir : dir.substr(slash + 1),
                       slash == std::u16string::npos ? Vela3D::pack_format::kTopIndex
                                                     : index.at(dir.substr(0, slash))});
  }
  std::string bytes;
  if (!Vela3D::pack_format::BuildSkeleton(records, bytes)) {
    return Status::Error(path + ": a directory name is too long for a game archive");
  }
  if (!platform::WriteAll(fd, bytes)) {
    return Status::Error("cannot write " + path + ": " + std::strerror(errno));
  }
  return Status::Ok();
}

// The state of one repair run. It keeps references to the package, manifest and routing, which
// must outlive it. Rebuild and Fix come first and WriteArchives last, since Fix only notes which
// archives need writing.
class Repair {
 public:
  Repair(Package& package, const ContentManifest& manifest, InstallRouting& routing)
      : m_package(package), m_manifest(manifest), m_routing(routing) {
    // The pointers lead into manifest.entries, so that vector must not change during the run. If a
    // name occurs twice, the last entry is the one used.
    for (const ManifestEntry& entry : manifest.entries) m_entries[entry.name] = &entry;
  }

  Status Rebuild(const GameArchiveIndex::Unreadable& broken);
  Status Fix(const VerifyFault& fault);
  Status TakeOut(const VerifyFault& fault);
  Status WriteArchives();
  RepairSummary summary;

 private:
  Package& m_package;
  const ContentManifest& m_manifest;
  InstallRouting& m_routing;
  std::map<std::string, const ManifestEntry*> m_entries;
  std::map<Vela3D::PackFile*, std::size_t> m_touched;  // archive -> members replaced
  std::size_t m_done = 0;
};

// Takes nothing from the damaged archive: all members the manifest routes to it are read from the
// package again. They are added to an empty archive with the right directories, which is then
// written over the target. An error before that write leaves the target untouched.
Status Repair::Rebuild(const GameArchiveIndex::Unreadable& broken) {
  const std::string target = platform::Utf16ToUtf8(broken.file_path);
  const std::u16string root = broken.base_name;
  // Every name of the archive's folder, and the directories they lie in.
  std::vector<std::pair<std::u16string, const ManifestEntry*>> members;
  std::set<std::u16string> dir_set;
  for (const ManifestEntry& entry : m_manifest.entries) {
    Route route = m_routing.Find(platform::Utf8ToUtf16(entry.name));
    // Compares addresses, so `broken` must be the index's own element; with a copy no entry would
    // match.
    if (route.unreadable != &broken) continue;
    // Drops the archive's base name and the slash after it: with root "data", the key
    // "data/ui/icons/a" leaves "ui/icons/a". The loop then adds "ui" and "ui/icons", and the file
    // name itself is not taken for a directory.
    std::u16string inside = route.key.substr(root.size() + 1);
    for (std::size_t slash = inside.find(u'/'); slash != std::u16string::npos;
         slash = inside.find(u'/', slash + 1)) {
      dir_set.insert(inside.substr(0, slash));
    }
    members.emplace_back(std::move(inside), &entry);
  }
  std::vector<std::u16string> dirs(dir_set.begin(), dir_set.end());  // parents sort first
  // A temporary name, never scanned as an archive; held open (and locked)
  // until the rebuild is done.
  auto temp = platform::CreateTempFileBeside(target, 0644);
  if (!temp) return temp.status();
  // Removes the temporary file on each way out, success included. It is declared before `pack`, so
  // the PackFile is destroyed first and the file unlinked after it.
  struct Remover {
    platform::TempFile file;
    ~Remover() { ::unlink(file.path.c_str()); }
  } remover{std::move(temp.value())};
  const std::string& skeleton = remover.file.path;
  if (Status s = WriteSkeleton(remover.file.fd.get(), skeleton, dirs); !s) return s;
  std::unique_ptr<Vela3D::PackFile> pack;
  try {
    // The skeleton is opened under the real archive's base name, so the member paths built below
    // as root, slash and `inside` belong to it.
    pack = std::make_unique<Vela3D::PackFile>(platform::Utf8ToUtf16(skeleton), root);
  } catch (const Vela3D::Exception&) {
    return Status::Error(skeleton + ": cannot be read back");
  }
  for (const auto& [inside, entry] : members) {
    auto bytes = ReadChecked(m_package, *entry);
    if (!bytes.ok()) return bytes.status();
    Vela3D::ByteArray data(bytes->begin(), bytes->end());
    if (!pack->AppendFile(root + u"/" + inside, std::move(data))) {
      return Status::Error(target + ": " + entry->name + " cannot be added");
    }
  }
  // The damaged file stays beside until the rebuilt one has replaced it.
  const std::string damaged = target + ".damaged";
  // A copy left by an earlier run that stopped is kept, not overwritten with whatever that run
  // left at the target. If the write below fails, the copy stays on disk.
  if (!platform::Exists(damaged)) {
    if (Status s = platform::CopyFile(target, damaged); !s) return s;
  }
  if (!pack->WriteFile(broken.file_path)) {
    return Status::Error(target + ": cannot be rebuilt: " + pack->GetWriteError());
  }
  (void)platform::DeleteFile(damaged);
  ++summary.archives;
  Done(m_done);
  return Status::Ok();
}

Status Repair::Fix(const VerifyFault& fault) {
  // Rebuild has dealt with these before the faults are walked, so there is nothing left to do and
  // no manifest entry to look up.
  if (fault.kind == FaultKind::kArchiveUnreadable) return Status::Ok();
  if (fault.kind == FaultKind::kNotInVersion) return TakeOut(fault);
  auto found = m_entries.find(fault.name);
  if (found == m_entries.end()) return Status::Error(fault.name + ": not in the manifest");
  Route route = m_routing.Find(platform::Utf8ToUtf16(fault.name));
  // Without a record the name does not lie in an archive that can be read, so it is handled as a
  // file on disk. Its name then becomes part of a path and must first pass as a contained relative
  // one.
  if (route.record == nullptr) {
    if (!IsContainedRelativePath(platform::Utf8ToUtf16(fault.name))) {
      return Status::Error(fault.name + ": leads outside the product folder");
    }
    if (Status s = WriteDiskFile(m_package, *found->second, m_routing, route); !s) return s;
    ++summary.files;
    Done(m_done);
    return Status::Ok();
  }
  auto bytes = ReadChecked(m_package, *found->second);
  if (!bytes.ok()) return bytes.status();
  Vela3D::ByteArray data(bytes->begin(), bytes->end());
  if (!route.record->m_archive->UpdateFile(route.key, std::move(data))) {
    return Status::Error(fault.name + ": has no directory in " +
                         platform::Utf16ToUtf8(route.record->m_archive->GetName()));
  }
  // Marks the archive for WriteArchives and counts the replaced member; Done is not called until
  // the archive itself is written.
  ++m_touched[route.record->m_archive];
  return Status::Ok();
}

// A file of an earlier version: off the disk, or out of its archive with
// the members written below.
Status Repair::TakeOut(const VerifyFault& fault) {
  Route route = m_routing.Find(platform::Utf8ToUtf16(fault.name));
  if (route.record != nullptr) {
    // A false return is not an error: the archive is simply not marked, and this fault alone
    // causes no rewrite.
    if (route.record->m_archive->RemoveFile(route.key)) ++m_touched[route.record->m_archive];
    return Status::Ok();
  }
  if (!IsContainedRelativePath(platform::Utf8ToUtf16(fault.name))) {
    return Status::Error(fault.name + ": leads outside the product folder");
  }
  if (Status removed = platform::DeleteFile(route.disk_path); !removed) return removed;
  // Deleted files are counted together with the written ones.
  ++summary.files;
  Done(m_done);
  return Status::Ok();
}

Status Repair::WriteArchives() {
  // An archive is written once however many of its members changed: three faults in one archive
  // give one WriteFile and add 3 to summary.members. If one write fails, archives written before
  // it keep their new content and the rest are not written.
  for (const auto& [pack, count] : m_touched) {
    if (!pack->WriteFile(pack->GetName())) {
      return Status::Error(platform::Utf16ToUtf8(pack->GetName()) +
                           ": cannot be written: " + pack->GetWriteError());
    }
    summary.members += count;
    Done(m_done);
  }
  return Status::Ok();
}

// A repair stopped after a rebuilt archive was in place leaves its
// "NAME.damaged"; once the archive reads again it is no longer needed. Run
// after every rebuild of this run, so nothing of ours is in progress.
void RemoveStaleDamaged(InstallRouting& routing) {
  // Copies beside archives the index lists as unreadable are passed over here, since Rebuild looks
  // after those itself.
  std::set<std::string> unreadable;
  for (const auto& broken : routing.Index().GetUnreadable()) {
    unreadable.insert(platform::Utf16ToUtf8(broken.file_path) + ".damaged");
  }
  // The function returns nothing, and an error while walking the folder just ends the clean-up, so
  // leftovers cannot turn a finished repair into a failed one.
  std::error_code ec;
  const std::string& resource = routing.ResourceFolder();
  for (auto it = std::filesystem::recursive_directory_iterator(resource, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (!it->is_regular_file(ec)) continue;
    if (!path.ends_with(".damaged") || unreadable.count(path) != 0) continue;
    // 8 is the length of ".damaged", so "x.damaged" gives "x".
    const std::string archive = path.substr(0, path.size() - 8);
    try {
      // Opening the archive is the test: if the constructor throws, the delete is skipped and the
      // copy stays.
      Vela3D::PackFile pack(platform::Utf8ToUtf16(archive), u"");
      (void)platform::DeleteFile(path);
    } catch (const Vela3D::Exception&) {
    }
  }
}

}  // namespace

Result<RepairSummary> RepairInstallation(const std::string& zip_path,
                                         const ContentManifest& manifest, InstallRouting& routing,
                                         const VerifyReport& report, bool partial) {
  // Nothing is written through a link that leads out, nor anything else
  // while one is there: the player decides what it should be.
  for (const VerifyFault& fault : report.faults) {
    if (fault.kind == FaultKind::kRefusedLink)
      return Status::Error(fault.reason + "; nothing was changed");
  }
  auto package = Package::Open(zip_path, partial);
  if (!package.ok()) return package.status();
  Repair repair(**package, manifest, routing);
  // Goes by the index's list and not by the report, so an unreadable archive is rebuilt even if no
  // fault names it.
  for (const auto& broken : routing.Index().GetUnreadable()) {
    if (Status s = repair.Rebuild(broken); !s) return s;
  }
  for (const VerifyFault& fault : report.faults) {
    if (Status s = repair.Fix(fault); !s) return s;
  }
  // Replacements and removals inside archives reach the disk here, so an earlier return drops
  // them, while files already changed on disk stay changed.
  if (Status s = repair.WriteArchives(); !s) return s;
  RemoveStaleDamaged(routing);
  return repair.summary;
}

// Gives the names whose bytes a repair will read, so that a partial package can fetch them first.
// If Rebuild or Fix come to read more, this must name it too, or they would meet zeros that match
// no hash. The set sorts the names and drops duplicates.
std::vector<std::string> EntriesToRepair(const ContentManifest& manifest, InstallRouting& routing,
                                         const VerifyReport& report) {
  std::set<std::string> names;
  // A rebuild needs all members of its archive, whether or not the report names them. The test
  // saves routing the whole manifest when no archive is unreadable.
  if (!routing.Index().GetUnreadable().empty()) {
    for (const ManifestEntry& entry : manifest.entries) {
      if (routing.Find(platform::Utf8ToUtf16(entry.name)).unreadable != nullptr) {
        names.insert(entry.name);
      }
    }
  }
  std::set<std::string> listed;
  for (const ManifestEntry& entry : manifest.entries) listed.insert(entry.name);
  for (const VerifyFault& fault : report.faults) {
    // None of these kinds adds a name: unreadable archives were covered above, files not in the
    // version are only removed, and a refused link stops the repair before anything is read.
    if (fault.kind == FaultKind::kArchiveUnreadable || fault.kind == FaultKind::kNotInVersion ||
        fault.kind == FaultKind::kRefusedLink) {
      continue;
    }
    // A name the manifest does not list has nothing to fetch; it is left out here, and Fix returns
    // an error for it.
    if (listed.count(fault.name) != 0) names.insert(fault.name);
  }
  return {names.begin(), names.end()};
}

// The hook is one pointer for the whole process and stays set across runs until nullptr is passed.
void SetRepairHookForTesting(void (*hook)(std::size_t)) { g_repair_hook = hook; }

}  // namespace install
