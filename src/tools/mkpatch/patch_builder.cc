#include "patch_builder.h"

#include <fnmatch.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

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

struct Tree {
  std::map<std::string, fs::path> files;  // relative "/" name -> path
  std::set<std::string> folders;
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
  return tree;
}

bool SameBytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() ||
        !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) {
      return false;
    }
  }
  return true;
}

std::string Backslashed(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

Status AddBuffer(zip_t* archive, const std::string& name, std::string bytes,
                 std::vector<std::unique_ptr<std::string>>& keep) {
  keep.push_back(std::make_unique<std::string>(std::move(bytes)));
  zip_source_t* source = zip_source_buffer(archive, keep.back()->data(), keep.back()->size(), 0);
  if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
    if (source != nullptr) zip_source_free(source);
    return Status::Error(name + ": " + zip_strerror(archive));
  }
  return Status::Ok();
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
                                 const std::string& config_bytes, const ProgressFn& progress) {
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
    manifest.entries.push_back(std::move(entry));
    if (progress) progress("hashing", static_cast<double>(++done) / tree.files.size());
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
  (*static_cast<const ProgressFn*>(state))("compressing", fraction);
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
    if (new_tree->files.count(reserved) != 0) {
      return Status::Error(request.new_dir + ": holds a " + reserved + " of its own");
    }
  }
  if (!request.config_file.empty() && new_tree->files.count(kConfigName) != 0) {
    return Status::Error(request.new_dir + ": holds a " + kConfigName + " and --config gives one");
  }

  PatchSummary summary;
  std::size_t compared = 0;
  for (const auto& [rel, path] : new_tree->files) {
    auto old = old_tree.files.find(rel);
    if (old == old_tree.files.end() || !SameBytes(old->second, path)) summary.added.push_back(rel);
    if (progress && !old_tree.files.empty()) {
      progress("comparing",
               static_cast<double>(++compared) / static_cast<double>(new_tree->files.size()));
    }
  }
  for (const auto& [rel, path] : old_tree.files) {
    if (new_tree->files.count(rel) == 0) summary.removed.push_back(Backslashed(rel));
  }
  // Folders after their files, deepest first, so each is empty by then.
  std::vector<std::string> gone_folders;
  for (const std::string& folder : old_tree.folders) {
    if (new_tree->folders.count(folder) == 0) gone_folders.push_back(folder);
  }
  std::sort(gone_folders.begin(), gone_folders.end(),
            [](const std::string& a, const std::string& b) { return a > b; });
  for (const std::string& folder : gone_folders)
    summary.removed.push_back(Backslashed(folder) + "\\");

  if (summary.added.empty() && summary.removed.empty() && request.config_file.empty()) {
    return Status::Error("nothing changed between --old and --new");
  }
  ZipOutput output(request.out);
  std::string open_error;
  std::unique_ptr<zip_t, ZipCloser> archive(output.Open(&open_error));
  if (!archive) return Status::Error(request.out + ": cannot create the archive: " + open_error);
  std::vector<std::unique_ptr<std::string>> keep;
  for (const std::string& rel : summary.added) {
    zip_source_t* source = zip_source_file(archive.get(), new_tree->files[rel].c_str(), 0, -1);
    if (source == nullptr ||
        zip_file_add(archive.get(), rel.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      if (source != nullptr) zip_source_free(source);
      return Status::Error(rel + ": " + zip_strerror(archive.get()));
    }
  }
  if (!summary.removed.empty()) {
    if (Status s = AddBuffer(archive.get(), kDeleteListName,
                             DeleteListText(summary.removed, request.version), keep);
        !s.ok()) {
      return s;
    }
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
    if (Status s = AddBuffer(archive.get(), kConfigName, config_bytes, keep); !s.ok()) return s;
  }
  auto manifest = ManifestText(request, *new_tree, config_bytes, progress);
  if (!manifest.ok()) return manifest.status();
  if (Status s =
          AddBuffer(archive.get(), install::kManifestEntryName, std::move(manifest.value()), keep);
      !s.ok()) {
    return s;
  }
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
  return summary;
}

}  // namespace mkpatch
