#include "patch_builder.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sched.h>
#include <strings.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "delta/delta.h"
#include "delta_entries.h"
#include "filesys/case_resolver.h"
#include "install/content_manifest.h"
#include "platform/fd_io.h"
#include "platform/file_system.h"
#include "platform/temp_file.h"
#include "platform/unique_fd.h"
#include "platform/wide_string.h"
#include "wire/signature.h"
#include "zip_output.h"

namespace mkpatch {
namespace {

namespace fs = std::filesystem;
using platform::Result;
using platform::Status;

constexpr char kDeleteListName[] = "_dellist.dat";
constexpr char kConfigName[] = "ProductConfig.dat";
// The fixed parts of a ZIP entry's local header and of its central
// directory record, each followed by the name (libzip writes no extra
// field for what mkpatch adds).
constexpr std::uint64_t kLocalHeaderBytes = 30;
constexpr std::uint64_t kCentralRecordBytes = 46;

// The game finds its files without regard to case, so a tree is compared
// with another as the game folder resolves names: by the folded name.
using filesys::CaseResolver;

struct Tree {
  std::map<std::string, fs::path> files;  // relative "/" name -> path
  std::set<std::string> folders;
  std::map<std::string, std::string> folded_files;  // folded name -> name
  std::set<std::string> folded_folders;

  // The file of this tree that `rel` names in any case, or null.
  const fs::path* Find(const std::string& rel) const {
    auto named = folded_files.find(CaseResolver::FoldedName(rel));
    return named == folded_files.end() ? nullptr : &files.at(named->second);
  }
  bool HasFolder(const std::string& rel) const {
    return folded_folders.count(CaseResolver::FoldedName(rel)) != 0;
  }
};

Result<Tree> ListTree(const std::string& root) {
  Tree tree;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return Status::Error(root + ": not a folder");
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root, ec).generic_string();
    if (it->is_symlink(ec))
      return Status::Error(it->path().string() + ": symbolic links are not packed");
    if (it->is_directory(ec)) {
      tree.folders.insert(rel);
    } else if (it->is_regular_file(ec)) {
      if (rel.find('\\') != std::string::npos) {
        return Status::Error(it->path().string() + ": a name with \"\\\" cannot be patched");
      }
      tree.files[rel] = it->path();
    }
  }
  if (ec) return Status::Error(root + ": " + ec.message());
  // Two files the game cannot tell apart: which one it gets is chance.
  for (const auto& [rel, path] : tree.files) {
    auto [named, added] = tree.folded_files.emplace(CaseResolver::FoldedName(rel), rel);
    if (!added) {
      return Status::Error(root + ": " + named->second + " and " + rel +
                           " differ only in case, and the game cannot tell them apart");
    }
  }
  for (const std::string& folder : tree.folders) {
    tree.folded_folders.insert(CaseResolver::FoldedName(folder));
  }
  return tree;
}

std::string Backslashed(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// Runs on each early return and drops the archive without writing it. After a successful zip_close
// the pointer must be released instead, or the archive would be freed twice.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

Result<zip_int64_t> AddSource(zip_t* archive, const std::string& name, zip_source_t* source) {
  const zip_int64_t index =
      source == nullptr ? -1 : zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    if (source != nullptr) zip_source_free(source);
    return Status::Error(name + ": " + zip_strerror(archive));
  }
  return index;
}

Result<zip_int64_t> AddBuffer(zip_t* archive, const std::string& name, std::string bytes,
                              std::vector<std::unique_ptr<std::string>>& keep) {
  keep.push_back(std::make_unique<std::string>(std::move(bytes)));
  return AddSource(archive, name,
                   zip_source_buffer(archive, keep.back()->data(), keep.back()->size(), 0));
}

// A delta is zstd's output already: deflating it again gains nothing.
Status Store(zip_t* archive, const std::string& name, zip_int64_t index) {
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
    return Status::Error(name + ": " + zip_strerror(archive));
  }
  return Status::Ok();
}

// The marker and one entry per delta, in name order, ahead of everything
// else: an updater that knows nothing of deltas fails on the first delta
// before it has decompressed anything.
Status AddDeltas(zip_t* archive, const std::map<std::string, DeltaFile>& deltas,
                 std::vector<std::unique_ptr<std::string>>& keep) {
  auto marker =
      AddBuffer(archive, install::kDeltaMarkerName, std::string(install::kDeltaMarkerText), keep);
  if (!marker.ok()) return marker.status();
  if (Status s = Store(archive, install::kDeltaMarkerName, marker.value()); !s) return s;
  for (const auto& [rel, delta] : deltas) {
    const std::string name = install::kDeltaEntryPrefix + rel;
    auto index = AddSource(archive, name, zip_source_file(archive, delta.path.c_str(), 0, -1));
    if (!index.ok()) return index.status();
    if (Status s = Store(archive, name, index.value()); !s) return s;
    // The mode the file's whole entry would carry, for the result.
    if (zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index.value()), 0,
                                         ZIP_OPSYS_UNIX, delta.mode << 16) != 0) {
      return Status::Error(name + ": " + zip_strerror(archive));
    }
  }
  return Status::Ok();
}

// A top-level "_delta" in any case: the install matches names case-blind.
bool IsDeltaName(const std::string& rel) {
  const std::size_t length = std::strlen(install::kDeltaMarkerName);
  return rel.size() >= length &&
         ::strncasecmp(rel.c_str(), install::kDeltaMarkerName, length) == 0 &&
         (rel.size() == length || rel[length] == '/');
}

bool IsUserFile(const PatchRequest& request, const std::string& rel) {
  for (const std::string& pattern : request.user_files) {
    if (::fnmatch(pattern.c_str(), rel.c_str(), FNM_PATHNAME) == 0) return true;
  }
  return false;
}

// Every logical file of the product at the new version: the whole new tree
// and the configuration shipped beside it.
Result<std::string> ManifestText(const PatchRequest& request, const Tree& tree,
                                 const std::string& config_bytes,
                                 const std::map<std::string, DeltaFile>& deltas,
                                 const std::map<std::string, DeflatedFile>& prepared,
                                 const ProgressFn& progress) {
  for (const std::string& pattern : request.user_files) {
    bool any = std::any_of(tree.files.begin(), tree.files.end(), [&](const auto& file) {
      return ::fnmatch(pattern.c_str(), file.first.c_str(), FNM_PATHNAME) == 0;
    });
    if (!any) return Status::Error("--user-file " + pattern + ": matches no file of --new");
  }
  install::ContentManifest manifest;
  manifest.product = request.name;
  manifest.version = request.version;
  std::size_t done = 0;
  for (const auto& [rel, path] : tree.files) {
    if (rel.find('\n') != std::string::npos) {
      return Status::Error(path.string() + ": a name with a line break cannot be patched");
    }
    install::ManifestEntry entry;
    entry.name = rel;
    if (auto known = prepared.find(rel); known != prepared.end()) {
      // Hashed by the worker that deflated it.
      entry.size = known->second.size;
      entry.hash = known->second.hash;
    } else {
      auto hash = install::HashFile(path.string(), &entry.size);
      if (!hash.ok()) return hash.status();
      entry.hash = hash.value();
    }
    entry.user_file = IsUserFile(request, rel);
    entry.delta = deltas.count(rel) != 0;
    manifest.entries.push_back(std::move(entry));
    if (progress) progress("hashing", static_cast<double>(++done) / tree.files.size(), "");
  }
  if (!request.config_file.empty()) {
    install::ManifestEntry entry;
    entry.name = kConfigName;
    entry.size = config_bytes.size();
    entry.hash = install::HashBytes(config_bytes.data(), config_bytes.size());
    manifest.entries.push_back(std::move(entry));
  }
  std::sort(manifest.entries.begin(), manifest.entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return install::FormatManifest(manifest);
}

void ReportProgress(zip_t*, double fraction, void* state) {
  (*static_cast<const ProgressFn*>(state))("writing", fraction, "");
}

// What a worker made of one added file: its deflated form, and its delta
// when it is a changed file that the old tree has (not the player's) and the
// delta is smaller than the deflated form.
struct Prepared {
  DeflatedFile deflated;
  std::optional<DeltaFile> delta;
};

// The CPUs this process may run on.
unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Every added file on a pool of workers, one per CPU: each file is
// deflated, then made a delta of where it can be. A delta holds up to a
// segment cap of base and result at once, so deltas start only while what
// the running ones hold stays under half of the memory (one always may).
// The outcome is the same whatever the number of workers: each file's
// bytes depend on that file alone, and they go into the patch in name
// order.
Result<std::vector<Prepared>> Prepare(const PatchRequest& request, const Tree& old_tree,
                                      const Tree& new_tree, const std::vector<std::string>& added,
                                      const DeltaScratch& scratch, const ProgressFn& progress) {
  struct Job {
    const std::string* rel;
    const fs::path* path;
    const fs::path* base = nullptr;
    std::uint64_t size = 0;
    std::uint64_t memory = 0;
  };
  std::vector<Job> jobs;
  std::uint64_t total = 0;
  for (const std::string& rel : added) {
    Job job{&rel, &new_tree.files.at(rel)};
    std::error_code ec;
    job.size = fs::file_size(*job.path, ec);
    const fs::path* old = old_tree.Find(rel);
    if (request.deltas && old != nullptr && !IsUserFile(request, rel)) {
      job.base = old;
      job.memory = std::min(job.size + fs::file_size(*old, ec), delta::kDefaultSegmentCap);
    }
    total += job.size;
    jobs.push_back(job);
  }
  const auto pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t budget = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) *
                                                           static_cast<std::uint64_t>(page) / 2
                                                     : delta::kDefaultSegmentCap;

  std::vector<std::optional<Result<Prepared>>> done(jobs.size());
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;
  std::size_t finished = 0;
  std::uint64_t held = 0;
  std::uint64_t bytes_done = 0;
  bool failed = false;
  std::string last;
  auto work = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] {
        return next == jobs.size() || failed || held == 0 || held + jobs[next].memory <= budget;
      });
      if (next == jobs.size() || failed) return;
      const std::size_t index = next++;
      const Job& job = jobs[index];
      held += job.memory;
      lock.unlock();
      Result<Prepared> outcome = [&]() -> Result<Prepared> {
        Prepared prepared;
        auto deflated =
            DeflateFile(job.path->string(), scratch.DeflatedPath(index), request.deflate_level);
        if (!deflated.ok()) return deflated.status();
        prepared.deflated = std::move(deflated.value());
        if (job.base != nullptr) {
          auto made = scratch.Make(job.base->string(), job.path->string(),
                                   prepared.deflated.compressed, index);
          if (!made.ok()) return made.status();
          prepared.delta = std::move(made.value());
        }
        return prepared;
      }();
      lock.lock();
      failed = failed || !outcome.ok();
      done[index].emplace(std::move(outcome));
      held -= job.memory;
      bytes_done += job.size;
      ++finished;
      last = *job.rel;
      changed.notify_all();
    }
  };
  const unsigned workers = static_cast<unsigned>(
      std::min<std::size_t>(UsableCpus(), std::max<std::size_t>(1, jobs.size())));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back(work);
  {
    std::unique_lock lock(mutex);
    auto over = [&] { return finished == jobs.size() || (failed && finished == next); };
    // At least once: the workers may be done before this thread looks.
    for (std::size_t seen = 0;;) {
      changed.wait(lock, [&] { return finished != seen || over(); });
      seen = finished;
      if (progress) {
        progress("compressing", total == 0 ? 1.0 : static_cast<double>(bytes_done) / total, last);
      }
      if (over()) break;
    }
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<Prepared> prepared;
  prepared.reserve(jobs.size());
  for (auto& outcome : done) {
    if (!outcome) continue;  // not started: an earlier one failed
    if (!outcome->ok()) return outcome->status();
    prepared.push_back(std::move(outcome->value()));
  }
  if (prepared.size() != jobs.size()) return Status::Error("a file could not be prepared");
  if (progress) progress("compressing", 1.0, "");
  return prepared;
}

// The deflated bytes of a file as they are, for libzip to copy: its stat
// says deflated, with the size and CRC, so zip_close neither inflates nor
// deflates again. The attributes are those zip_source_file gives.
// The deflate option a ZIP entry's flags name (bits 1-2): maximum, normal,
// fast or super fast, by the level, as zip and libzip mark them.
std::uint16_t DeflateOptionBits(int level) {
  if (level >= 8) return 0x0002;
  if (level >= 3) return 0x0000;
  return level == 2 ? 0x0004 : 0x0006;
}

class RawDeflatedSource {
 public:
  static zip_source_t* Create(zip_t* archive, const DeflatedFile& file) {
    auto* self = new RawDeflatedSource(file);
    zip_source_t* source = zip_source_function(archive, Callback, self);
    if (source == nullptr) delete self;
    return source;
  }

 private:
  explicit RawDeflatedSource(const DeflatedFile& file) : m_file(file) { zip_error_init(&m_error); }
  ~RawDeflatedSource() { zip_error_fini(&m_error); }
  RawDeflatedSource(const RawDeflatedSource&) = delete;
  RawDeflatedSource& operator=(const RawDeflatedSource&) = delete;

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* self = static_cast<RawDeflatedSource*>(state);
    if (cmd == ZIP_SOURCE_FREE) {
      delete self;
      return 0;
    }
    return self->Handle(data, length, cmd);
  }
  zip_int64_t Handle(void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        m_fd = platform::UniqueFd(::open(m_file.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!m_fd.valid()) return Fail(ZIP_ER_OPEN);
        return 0;
      case ZIP_SOURCE_READ: {
        const ssize_t got = platform::ReadAll(m_fd.get(), data, static_cast<std::size_t>(length));
        if (got < 0) return Fail(ZIP_ER_READ);
        return got;
      }
      case ZIP_SOURCE_CLOSE:
        m_fd = platform::UniqueFd();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = m_file.size;
        st->comp_size = m_file.compressed;
        st->comp_method = ZIP_CM_DEFLATE;
        st->crc = m_file.crc;
        st->mtime = static_cast<time_t>(m_file.mtime);
        st->encryption_method = ZIP_EM_NONE;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                    ZIP_STAT_MTIME | ZIP_STAT_ENCRYPTION_METHOD;
        return sizeof *st;
      }
      case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
        auto* attributes = static_cast<zip_file_attributes_t*>(data);
        attributes->valid |= ZIP_FILE_ATTRIBUTES_HOST_SYSTEM |
                             ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES |
                             ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
        attributes->host_system = ZIP_OPSYS_UNIX;
        attributes->external_file_attributes = m_file.mode << 16;
        attributes->general_purpose_bit_flags = DeflateOptionBits(m_file.level);
        attributes->general_purpose_bit_mask = 0x0006;
        return 0;
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&m_error, data, length);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, ZIP_SOURCE_SUPPORTS, -1);
      default:
        return Fail(ZIP_ER_OPNOTSUPP);
    }
  }
  zip_int64_t Fail(int code) {
    zip_error_set(&m_error, code, errno);
    return -1;
  }

  DeflatedFile m_file;
  platform::UniqueFd m_fd;
  zip_error_t m_error;
};

// The names a tree may not hold: those the patch itself uses.
Status CheckNewTree(const PatchRequest& request, const Tree& new_tree) {
  for (const char* reserved : {kDeleteListName, install::kManifestEntryName}) {
    if (new_tree.Find(reserved) != nullptr) {
      return Status::Error(request.new_dir + ": holds a " + reserved + " of its own");
    }
  }
  for (const auto& [rel, path] : new_tree.files) {
    if (IsDeltaName(rel)) {
      return Status::Error(request.new_dir + ": holds " + rel + ", but " +
                           install::kDeltaMarkerName + " is the name of a patch's deltas");
    }
  }
  if (!request.config_file.empty() && new_tree.Find(kConfigName) != nullptr) {
    return Status::Error(request.new_dir + ": holds a " + kConfigName + " and --config gives one");
  }
  return Status::Ok();
}

// What the patch writes (new or changed files) and what its delete list
// removes.
PatchSummary CompareTrees(const Tree& old_tree, const Tree& new_tree, const ProgressFn& progress) {
  PatchSummary summary;
  std::size_t compared = 0;
  for (const auto& [rel, path] : new_tree.files) {
    const fs::path* old = old_tree.Find(rel);
    if (old == nullptr || !platform::SameContents(old->string(), path.string())) {
      summary.added.push_back(rel);
    }
    if (progress && !old_tree.files.empty()) {
      progress("comparing",
               static_cast<double>(++compared) / static_cast<double>(new_tree.files.size()), "");
    }
  }
  // Nothing the patch writes, in any case, goes into the delete list: the
  // install would remove it again once it is written.
  auto writes = [&](const std::string& rel) {
    return new_tree.Find(rel) != nullptr || new_tree.HasFolder(rel);
  };
  for (const auto& [rel, path] : old_tree.files) {
    if (!writes(rel)) summary.removed.push_back(Backslashed(rel));
  }
  // Folders after their files, deepest first, so each is empty by then.
  std::vector<std::string> gone_folders;
  for (const std::string& folder : old_tree.folders) {
    if (!writes(folder)) gone_folders.push_back(folder);
  }
  std::sort(gone_folders.begin(), gone_folders.end(),
            [](const std::string& a, const std::string& b) { return a > b; });
  for (const std::string& folder : gone_folders)
    summary.removed.push_back(Backslashed(folder) + "\\");
  return summary;
}

}  // namespace

// Yields a comment line and then one line per path, each ended by CR LF; for version 7 a removed
// file reads "x,7,data\old.txt". Paths must already have backslashes, and folders a trailing one.
std::string DeleteListText(const std::vector<std::string>& removed, std::uint32_t version) {
  std::u16string text =
      u"# removed in version " + platform::Utf8ToUtf16(std::to_string(version)) + u"\r\n";
  for (const std::string& path : removed) {
    text += u"x," + platform::Utf8ToUtf16(std::to_string(version)) + u"," +
            platform::Utf8ToUtf16(path) + u"\r\n";
  }
  // The byte order mark of little-endian UTF-16. Each unit then follows low byte first, so "x"
  // becomes 78 00.
  std::string bytes = "\xFF\xFE";
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

Result<PatchSummary> BuildPatch(const PatchRequest& request, const ProgressFn& progress) {
  auto key = wire::ReadSecretKeyFile(request.key_file);
  if (!key.ok()) return key.status();
  const fs::path out_folder = fs::path(request.out).parent_path();
  platform::TempFileSweep().Folder(out_folder.empty() ? "." : out_folder.string());
  if (std::error_code ec; !fs::is_directory(out_folder.empty() ? "." : out_folder, ec)) {
    return Status::Error(request.out + ": cannot write the archive: its folder does not exist");
  }
  if (request.name.empty() || request.name.size() >= wire::kSignedNameBytes) {
    return Status::Error("--name must be 1 to 63 bytes");
  }
  auto new_tree = ListTree(request.new_dir);
  if (!new_tree.ok()) return new_tree.status();
  Tree old_tree;
  if (!request.old_dir.empty()) {
    auto listed = ListTree(request.old_dir);
    if (!listed.ok()) return listed.status();
    old_tree = std::move(listed.value());
  }
  if (Status fit = CheckNewTree(request, *new_tree); !fit) return fit;
  PatchSummary summary = CompareTrees(old_tree, *new_tree, progress);
  if (summary.added.empty() && summary.removed.empty() && request.config_file.empty()) {
    return Status::Error("nothing changed between --old and --new");
  }
  // Declared before the archive, which reads the deltas until it is closed.
  std::optional<DeltaScratch> scratch;
  ZipOutput output(request.out);
  std::string open_error;
  std::unique_ptr<zip_t, ZipCloser> archive(output.Open(&open_error));
  if (!archive) return Status::Error(request.out + ": cannot create the archive: " + open_error);
  std::map<std::string, DeltaFile> deltas;
  std::map<std::string, DeflatedFile> wholes;
  if (!summary.added.empty()) {
    auto created = DeltaScratch::Create(request.out + ".deltas.part");
    if (!created.ok()) return created.status();
    scratch.emplace(std::move(created.value()));
    auto prepared = Prepare(request, old_tree, *new_tree, summary.added, *scratch, progress);
    if (!prepared.ok()) return prepared.status();
    for (std::size_t i = 0; i < summary.added.size(); ++i) {
      Prepared& file = prepared.value()[i];
      if (file.delta) deltas.emplace(summary.added[i], std::move(*file.delta));
      wholes.emplace(summary.added[i], std::move(file.deflated));
    }
  }
  std::vector<std::unique_ptr<std::string>> keep;
  if (!deltas.empty()) {
    if (Status s = AddDeltas(archive.get(), deltas, keep); !s) return s;
  }
  for (const std::string& rel : summary.added) {
    if (deltas.count(rel) != 0) continue;
    // Deflated already, or stored where deflating does not pay.
    const DeflatedFile& whole = wholes.at(rel);
    auto added =
        AddSource(archive.get(), rel,
                  whole.store ? zip_source_file(archive.get(), new_tree->files[rel].c_str(), 0, -1)
                              : RawDeflatedSource::Create(archive.get(), whole));
    if (!added.ok()) return added.status();
    if (whole.store) {
      if (Status s = Store(archive.get(), rel, added.value()); !s) return s;
    }
  }
  if (!summary.removed.empty()) {
    auto added = AddBuffer(archive.get(), kDeleteListName,
                           DeleteListText(summary.removed, request.version), keep);
    if (!added.ok()) return added.status();
  }
  std::string config_bytes;
  if (!request.config_file.empty()) {
    auto read = platform::ReadWholeFile(request.config_file);
    if (!read) {
      const int why = read.status().system_error();
      return Status::Error(request.config_file + ": cannot be read: " +
                           (why == EINVAL ? "not a regular file" : std::strerror(why)));
    }
    config_bytes = std::move(read).value();
    auto added = AddBuffer(archive.get(), kConfigName, config_bytes, keep);
    if (!added.ok()) return added.status();
  }
  auto manifest = ManifestText(request, *new_tree, config_bytes, deltas, wholes, progress);
  if (!manifest.ok()) return manifest.status();
  // The manifest signed on its own, in the archive comment: a repair can
  // trust it (and fetch only the entries it needs) before it holds the
  // whole package. An updater without this reads no comment.
  auto manifest_signature =
      wire::SignBytes(manifest.value(), key.value(), request.name, request.version);
  if (!manifest_signature.ok()) return manifest_signature.status();
  const std::string comment = install::FormatManifestSignature(manifest_signature.value());
  if (zip_set_archive_comment(archive.get(), comment.data(),
                              static_cast<zip_uint16_t>(comment.size())) != 0) {
    return Status::Error(request.out +
                         ": cannot sign the manifest: " + zip_strerror(archive.get()));
  }
  auto added =
      AddBuffer(archive.get(), install::kManifestEntryName, std::move(manifest.value()), keep);
  if (!added.ok()) return added.status();
  if (progress) {
    zip_register_progress_callback_with_state(archive.get(), 0.01, ReportProgress, nullptr,
                                              const_cast<ProgressFn*>(&progress));
  }
  if (zip_close(archive.get()) != 0) {
    return Status::Error(request.out +
                         ": cannot write the archive: " + zip_strerror(archive.get()));
  }
  (void)archive.release();  // zip_close has freed it
  if (Status s = wire::SignFile(output.temp_path(), key.value(), request.name, request.version);
      !s.ok()) {
    return s;
  }
  if (Status s = output.PutInPlace(); !s.ok()) return s;
  auto written = platform::GetFileInfo(request.out);
  if (!written.ok()) return written.status();
  summary.deltas = deltas.size();
  summary.bytes = written->size;
  summary.whole_bytes = summary.bytes;
  if (!deltas.empty()) {
    const std::uint64_t marker = std::strlen(install::kDeltaMarkerName);
    summary.whole_bytes -=
        kLocalHeaderBytes + kCentralRecordBytes + 2 * marker + install::kDeltaMarkerText.size();
    const std::uint64_t prefix = std::strlen(install::kDeltaEntryPrefix);
    for (const auto& [rel, delta] : deltas) {
      summary.whole_bytes += delta.whole;
      summary.whole_bytes -= delta.size + 2 * prefix;
    }
  }
  return summary;
}

std::string DescribePatch(const PatchRequest& request, const PatchSummary& summary) {
  const double percent = summary.whole_bytes == 0 ? 100.0
                                                  : 100.0 * static_cast<double>(summary.bytes) /
                                                        static_cast<double>(summary.whole_bytes);
  char share[32];
  std::snprintf(share, sizeof share, "%.1f%%", percent);
  return request.out + ": " + std::to_string(summary.added.size()) + " files added or changed, " +
         std::to_string(summary.removed.size()) + " paths removed, version " +
         std::to_string(request.version) + ", signed as \"" + request.name + "\"\n" + request.out +
         ": " + std::to_string(summary.deltas) + " files as deltas" +
         (request.deltas ? "" : " (--no-delta)") + ", " +
         std::to_string(summary.added.size() - summary.deltas) +
         " whole: " + std::to_string(summary.bytes) + " bytes, " + share + " of the " +
         std::to_string(summary.whole_bytes) + " bytes with every file whole\n";
}

}  // namespace mkpatch
