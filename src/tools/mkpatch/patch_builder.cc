#include "patch_builder.h"

#include <fnmatch.h>
#include <strings.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "delta_entries.h"
#include "filesys/case_resolver.h"
#include "install/content_manifest.h"
#include "platform/fd_io.h"
#include "platform/file_system.h"
#include "platform/temp_file.h"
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
    auto hash = install::HashFile(path.string(), &entry.size);
    if (!hash.ok()) return hash.status();
    entry.hash = hash.value();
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
  (*static_cast<const ProgressFn*>(state))("compressing", fraction, "");
}

// Each changed file the old tree has under its name, but the player's.
Result<std::map<std::string, DeltaFile>> MakeDeltas(const PatchRequest& request,
                                                    const Tree& old_tree, const Tree& new_tree,
                                                    const std::vector<std::string>& added,
                                                    std::optional<DeltaScratch>& scratch,
                                                    const ProgressFn& progress) {
  std::map<std::string, DeltaFile> deltas;
  std::vector<std::string> candidates;
  std::uint64_t total = 0;
  for (const std::string& rel : added) {
    if (old_tree.Find(rel) == nullptr || IsUserFile(request, rel)) continue;
    candidates.push_back(rel);
    std::error_code ec;
    total += fs::file_size(new_tree.files.at(rel), ec);
  }
  if (candidates.empty()) return deltas;
  auto created = DeltaScratch::Create(request.out + ".deltas.part");
  if (!created.ok()) return created.status();
  scratch.emplace(std::move(created.value()));
  std::uint64_t done = 0;
  for (const std::string& rel : candidates) {
    const fs::path& path = new_tree.files.at(rel);
    if (progress) progress("deltas", total == 0 ? 0.0 : static_cast<double>(done) / total, rel);
    auto made = scratch->Make(old_tree.Find(rel)->string(), path.string());
    if (!made.ok()) return made.status();
    if (made->has_value()) deltas.emplace(rel, std::move(made->value()));
    std::error_code ec;
    done += fs::file_size(path, ec);
  }
  if (progress) progress("deltas", 1.0, "");
  return deltas;
}

}  // namespace

std::string DeleteListText(const std::vector<std::string>& removed, std::uint32_t version) {
  std::u16string text =
      u"# removed in version " + platform::Utf8ToUtf16(std::to_string(version)) + u"\r\n";
  for (const std::string& path : removed) {
    text += u"x," + platform::Utf8ToUtf16(std::to_string(version)) + u"," +
            platform::Utf8ToUtf16(path) + u"\r\n";
  }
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
  for (const char* reserved : {kDeleteListName, install::kManifestEntryName}) {
    if (new_tree->Find(reserved) != nullptr) {
      return Status::Error(request.new_dir + ": holds a " + reserved + " of its own");
    }
  }
  for (const auto& [rel, path] : new_tree->files) {
    if (IsDeltaName(rel)) {
      return Status::Error(request.new_dir + ": holds " + rel + ", but " +
                           install::kDeltaMarkerName + " is the name of a patch's deltas");
    }
  }
  if (!request.config_file.empty() && new_tree->Find(kConfigName) != nullptr) {
    return Status::Error(request.new_dir + ": holds a " + kConfigName + " and --config gives one");
  }

  PatchSummary summary;
  std::size_t compared = 0;
  for (const auto& [rel, path] : new_tree->files) {
    const fs::path* old = old_tree.Find(rel);
    if (old == nullptr || !platform::SameContents(old->string(), path.string())) {
      summary.added.push_back(rel);
    }
    if (progress && !old_tree.files.empty()) {
      progress("comparing",
               static_cast<double>(++compared) / static_cast<double>(new_tree->files.size()), "");
    }
  }
  // Nothing the patch writes, in any case, goes into the delete list: the
  // install would remove it again once it is written.
  auto writes = [&](const std::string& rel) {
    return new_tree->Find(rel) != nullptr || new_tree->HasFolder(rel);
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

  if (summary.added.empty() && summary.removed.empty() && request.config_file.empty()) {
    return Status::Error("nothing changed between --old and --new");
  }
  // Declared before the archive, which reads the deltas until it is closed.
  std::optional<DeltaScratch> scratch;
  std::map<std::string, DeltaFile> deltas;
  if (request.deltas) {
    auto made = MakeDeltas(request, old_tree, *new_tree, summary.added, scratch, progress);
    if (!made.ok()) return made.status();
    deltas = std::move(made.value());
  }
  ZipOutput output(request.out);
  std::string open_error;
  std::unique_ptr<zip_t, ZipCloser> archive(output.Open(&open_error));
  if (!archive) return Status::Error(request.out + ": cannot create the archive: " + open_error);
  std::vector<std::unique_ptr<std::string>> keep;
  if (!deltas.empty()) {
    if (Status s = AddDeltas(archive.get(), deltas, keep); !s) return s;
  }
  for (const std::string& rel : summary.added) {
    if (deltas.count(rel) != 0) continue;
    auto added = AddSource(archive.get(), rel,
                           zip_source_file(archive.get(), new_tree->files[rel].c_str(), 0, -1));
    if (!added.ok()) return added.status();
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
  auto manifest = ManifestText(request, *new_tree, config_bytes, deltas, progress);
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
