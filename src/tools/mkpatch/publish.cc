/*
 * Puts signed product patches and updater builds into a content folder and records them in the
 * manifest.ini at its root, a GLib key file. Publish and PublishUpdater follow the same path:
 * check the request, load the manifest, put the files in place, and replace the manifest last, so
 * that its new entries appear only once their files exist. Between those steps an AddedFiles
 * object holds the paths to delete on an early return. TidyContent reads the same manifest the
 * other way round, looking for files in the served folders that it no longer names.
 */
#include "publish.h"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "platform/file_system.h"
#include "platform/temp_file.h"
#include "platform/wide_string.h"
#include "wire/protocol.h"
#include "wire/signature.h"

namespace mkpatch {
namespace {

using platform::Status;

// Deleters for std::unique_ptr, so that every early return below frees what GLib allocated;
// unique_ptr never calls them on null.
struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
// GLib hands out key and group lists as an array of separately allocated strings; g_strfreev frees
// the strings and the array together.
struct CharsFree {
  void operator()(gchar** list) const { g_strfreev(list); }
};

std::string Manifest(const PublishRequest& request) { return request.root + "/manifest.ini"; }

// Files put into the content folder, taken out again unless the publishing
// completes, so that a failure leaves the folder as it was.
class AddedFiles {
 public:
  // Runs on every return path. The result is dropped because a recorded path may not exist yet, or
  // no longer, and a destructor has nobody to report to.
  ~AddedFiles() {
    for (const std::string& path : m_paths) (void)platform::DeleteFile(path);
  }
  // Call this before writing the file: a path that already exists is taken for one that was there
  // before and is not recorded, so it would stay behind after a failure.
  void Add(const std::string& path) {
    if (!platform::Exists(path)) m_paths.push_back(path);
  }
  // Forgets the paths, which leaves the destructor nothing to delete. Call it only once the
  // manifest naming the files is on disk.
  void Keep() { m_paths.clear(); }

 private:
  std::vector<std::string> m_paths;
};

}  // namespace

// Both limits are needed because they count different things: the first UTF-16 units, the second
// UTF-8 bytes. Forty Cyrillic letters are 40 units but 80 bytes, so they pass the first and fail
// the second.
Status CheckName(const std::string& name) {
  const std::u16string wide = platform::Utf8ToUtf16(name);
  if (wide.empty() || wide.size() > wire::kMaxRequestNameChars ||
      name.size() >= wire::kSignedNameBytes) {
    return Status::Error("\"" + name + "\": a name is 1 to 62 characters (under 64 bytes)");
  }
  // The product name becomes a folder below the root and part of a "project/product" section name,
  // so a separator or a dot name would change where files land or how the section splits.
  if (name.find_first_of("/\\:") != std::string::npos || name == "." || name == "..") {
    return Status::Error("\"" + name + "\": a name holds no / \\ or : and is not . or ..");
  }
  return Status::Ok();
}

// Looks at the request alone and touches no disk.
Status CheckPublish(const PublishRequest& request) {
  if (Status s = CheckName(request.project); !s) return Status::Error("--project: " + s.message());
  if (Status s = CheckName(request.product); !s) return Status::Error("--product: " + s.message());
  std::set<std::uint32_t> froms;
  for (const OldTree& old : request.olds) {
    // Version 0 cannot be an old version, because its key would be "patch.0", which names the full
    // package.
    if (old.version == 0)
      return Status::Error("--publish with --old needs --from, the version of --old");
    if (old.version >= request.version) {
      return Status::Error("--from must be below --patch-version");
    }
    // Two trees of one version would share both the manifest key and the file name, the second
    // overwriting the first.
    if (!froms.insert(old.version).second) {
      return Status::Error("--from " + std::to_string(old.version) + " is given twice");
    }
  }
  return Status::Ok();
}

// With create set nothing is required of the folder, and nothing is refused either: a manifest
// already there is still loaded by Publish and added to.
Status CheckPublishFolder(const PublishRequest& request) {
  if (!request.create) {
    if (!platform::IsFolder(request.root)) {
      return Status::Error("--publish " + request.root +
                           ": no such folder (--create starts a new content folder)");
    }
    if (!platform::Exists(Manifest(request))) {
      return Status::Error("--publish " + request.root +
                           ": no manifest.ini there (--create starts a new content folder)");
    }
  }
  return Status::Ok();
}

platform::Result<std::vector<std::string>> Publish(const PublishRequest& request,
                                                   const PatchRequest& patch,
                                                   const ProgressFn& progress) {
  if (Status s = CheckPublish(request); !s) return s;
  if (Status s = CheckPublishFolder(request); !s) return s;
  // A ready-made patch file stands in for one build only: the delta of the first old tree, or the
  // full package when no old tree is given. The rest is still built.
  const bool prebuilt = !request.patch_file.empty();
  if (prebuilt) {
    auto signature = wire::ReadSignatureBlock(request.patch_file);
    if (!signature.ok()) return signature.status();
    if (signature->name != request.product) {
      return Status::Error(request.patch_file + ": signed as \"" + signature->name +
                           "\", but the product is \"" + request.product + "\"");
    }
  } else if (patch.name != request.product) {
    return Status::Error("the patches are signed as \"" + patch.name + "\", but the product is \"" +
                         request.product + "\"");
  }
  const std::string version = std::to_string(request.version);
  const std::string full_rel = request.product + "/full-" + version + ".zip";
  // For product "main", old version 3 and new version 5 this gives "main/3-to-5.zip", beside the
  // full package "main/full-5.zip". The paths are relative to the root, as the manifest stores
  // them.
  auto delta_rel = [&](const OldTree& old) {
    return request.product + "/" + std::to_string(old.version) + "-to-" + version + ".zip";
  };

  // Load the manifest first: a manifest that cannot be read changes nothing.
  const std::string manifest = Manifest(request);
  std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
  // Without a manifest the key file stays empty, and the sections set below become its first
  // content.
  if (platform::Exists(manifest)) {
    GError* raw = nullptr;
    // Keeping comments matters because the whole file is written back from memory; they would be
    // lost otherwise.
    if (!g_key_file_load_from_file(file.get(), manifest.c_str(), G_KEY_FILE_KEEP_COMMENTS, &raw)) {
      std::unique_ptr<GError, ErrorFree> error(raw);
      return Status::Error(manifest + ": " + error->message);
    }
  }

  if (Status s = platform::CreateFolders(request.root + "/" + request.product); !s) return s;
  // The manifest and the patches are written beside themselves.
  platform::TempFileSweep sweep;
  sweep.Folder(request.root);
  sweep.Folder(request.root + "/" + request.product);
  AddedFiles added;
  std::vector<std::string> lines;
  auto copy = [&](const std::string& rel) {
    added.Add(request.root + "/" + rel);
    return platform::CopyFile(request.patch_file, request.root + "/" + rel);
  };
  // Each build is the caller's patch request with only the old tree and the output path changed.
  // An empty old_dir makes every file new, which is the full package, and that one adds no
  // description lines.
  auto build = [&](const std::string& rel, const std::string& old_dir) -> Status {
    PatchRequest one = patch;
    one.old_dir = old_dir;
    one.out = request.root + "/" + rel;
    added.Add(one.out);
    auto built = BuildPatch(one, progress);
    if (!built.ok()) return built.status();
    if (old_dir.empty()) return Status::Ok();
    const std::string text = DescribePatch(one, built.value());
    // Relies on DescribePatch ending every line with a newline. After a last line without one,
    // find would return npos, end + 1 would wrap to 0 and the loop would start over for ever.
    // "ab\ncd\n" goes 0, 3, 6 and stops at its size.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return Status::Ok();
  };
  for (std::size_t i = 0; i < request.olds.size(); ++i) {
    const OldTree& old = request.olds[i];
    if (prebuilt && i == 0) {
      if (Status s = copy(delta_rel(old)); !s) return s;
    } else if (Status s = build(delta_rel(old), old.dir); !s) {
      return Status::Error("the patch from version " + std::to_string(old.version) + ": " +
                           s.message());
    }
  }
  // With old trees given, the ready-made file has already served as the first delta, so the full
  // package is built here.
  if (prebuilt && request.olds.empty()) {
    if (Status s = copy(full_rel); !s) return s;
  } else if (Status s = build(full_rel, ""); !s) {
    return Status::Error("the full package: " + s.message());
  }

  const std::string section = "product " + request.project + "/" + request.product;
  std::set<std::string> now_served;
  // Keys this run sets itself; the report below uses them to tell what takes the place of an old
  // entry.
  for (const OldTree& old : request.olds) now_served.insert("patch." + std::to_string(old.version));
  gsize count = 0;
  // Null when the section does not exist yet, hence the test in the loop. The list is a copy, so
  // removing keys from the file while walking it is fine.
  std::unique_ptr<gchar*, CharsFree> keys(
      g_key_file_get_keys(file.get(), section.c_str(), &count, nullptr));
  std::vector<std::string> replaced;
  for (gsize i = 0; keys && i < count; ++i) {
    const std::string key = keys.get()[i];
    if (!key.starts_with("patch.")) continue;
    gchar* value = g_key_file_get_string(file.get(), section.c_str(), key.c_str(), nullptr);
    const std::string rel = value ? value : "";
    g_free(value);
    if (key == "patch.0" && rel == full_rel) continue;  // the same file, rebuilt
    auto info = wire::ReadSignatureBlock(request.root + "/" + rel);
    // A delta signed for the version being published stays, so deltas from 3 and from 4 to version
    // 5 can be published in separate runs. One that leads to another version, or whose signature
    // cannot be read, is dropped from the manifest; its file stays on disk.
    if (key != "patch.0" && info.ok() && info->version == request.version) continue;
    // patch.0 itself is overwritten below; so is a patch.FROM built now.
    if (key != "patch.0") g_key_file_remove_key(file.get(), section.c_str(), key.c_str(), nullptr);
    // Publishing 5 with an old tree of 3 over a manifest for 4 reports "patch.3 replaces patch.3",
    // but "patch.0 replaces patch.2", since version 2 has no delta of its own now and is left with
    // the full package.
    replaced.push_back((now_served.count(key) != 0 ? key : std::string("patch.0")) + " replaces " +
                       key + " = " + rel + " (" +
                       (info.ok() ? "signed for version " + std::to_string(info->version)
                                  : "unreadable: " + info.message()) +
                       ")");
  }
  g_key_file_set_string(file.get(), section.c_str(), "version", version.c_str());
  g_key_file_set_string(file.get(), section.c_str(), "patch.0", full_rel.c_str());
  for (const OldTree& old : request.olds) {
    const std::string key = "patch." + std::to_string(old.version);
    g_key_file_set_string(file.get(), section.c_str(), key.c_str(), delta_rel(old).c_str());
  }
  gsize length = 0;
  std::unique_ptr<gchar, decltype(&g_free)> text(g_key_file_to_data(file.get(), &length, nullptr),
                                                 &g_free);
  // The switch to the new version. Until this succeeds the manifest on disk is the previous one,
  // and a failure here still lets AddedFiles remove the new files.
  if (Status s = platform::ReplaceFileAtomically(manifest, std::string_view(text.get(), length));
      !s.ok()) {
    return s;
  }
  // Must follow the manifest: without it the destructor would delete files the manifest now names.
  added.Keep();

  const std::string where = "[" + section + "] of " + manifest;
  lines.push_back(where + ": version " + version);
  for (const OldTree& old : request.olds) {
    lines.push_back("  patch." + std::to_string(old.version) + " = " + delta_rel(old) +
                    " (from version " + std::to_string(old.version) + ")");
  }
  lines.push_back("  patch.0 = " + full_rel + " (the full package, built from " + patch.new_dir +
                  ")");
  for (const std::string& old : replaced) lines.push_back("  " + old);
  return lines;
}

platform::Result<std::vector<std::string>> PublishUpdater(const UpdaterRequest& request) {
  // Filled in only as far as Manifest needs it to form the path.
  PublishRequest where;
  where.root = request.root;
  where.create = request.create;
  if (!request.create && !platform::IsFolder(request.root)) {
    return Status::Error("--publish " + request.root +
                         ": no such folder (--create starts a new content folder)");
  }
  if (!request.create && !platform::Exists(Manifest(where))) {
    return Status::Error("--publish " + request.root +
                         ": no manifest.ini there (--create starts a new content folder)");
  }
  // Read before any folder or file is made, so that a bad key leaves the content folder untouched.
  auto key = wire::ReadSecretKeyFile(request.key_file);
  if (!key.ok()) return key.status();
  const std::string manifest = Manifest(where);
  std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
  if (platform::Exists(manifest)) {
    GError* raw = nullptr;
    if (!g_key_file_load_from_file(file.get(), manifest.c_str(), G_KEY_FILE_KEEP_COMMENTS, &raw)) {
      std::unique_ptr<GError, ErrorFree> error(raw);
      return Status::Error(manifest + ": " + error->message);
    }
  }
  constexpr char kSection[] = "updater";
  std::string before;
  // False as well when there is no [updater] section; then there is no version to compare with and
  // any is accepted.
  if (g_key_file_has_key(file.get(), kSection, "version", nullptr)) {
    gchar* value = g_key_file_get_string(file.get(), kSection, "version", nullptr);
    before = value != nullptr ? value : "";
    g_free(value);
    // An updater asks only whether a build above its own is there: one at
    // or below the build served now would reach nobody.
    std::uint64_t served = 0;
    // The whole value must be a number. "12a" stops early at the "a", an empty value is an invalid
    // argument, and one too large for 64 bits is out of range; all three end in the error.
    const auto [end, error] = std::from_chars(before.data(), before.data() + before.size(), served);
    if (error != std::errc() || end != before.data() + before.size()) {
      return Status::Error(manifest + ": [updater] version=" + before + " is not a number");
    }
    // With 7 served, 7 is refused and 8 accepted.
    if (served >= request.version) {
      return Status::Error(manifest + ": [updater] serves version " + before +
                           " already; --patch-version must be above it");
    }
  }
  const std::string version = std::to_string(request.version);
  const std::string rel = "updater/TumblyUpdater-" + version + ".exe";
  const std::string target = request.root + "/" + rel;
  if (Status s = platform::CreateFolders(request.root + "/updater"); !s) return s;
  platform::TempFileSweep sweep;
  sweep.Folder(request.root);
  sweep.Folder(request.root + "/updater");
  // Stricter than Publish, which writes over a patch of the same name.
  if (platform::Exists(target)) {
    return Status::Error(target + ": is there already, and a running server may be serving it");
  }
  // Signed beside its place and renamed into it: a server never sees it
  // half written.
  const std::string temp = platform::TempPathBeside(target);
  AddedFiles added;
  added.Add(temp);
  if (Status s = platform::CopyFile(request.file, temp); !s) return s;
  if (Status s = wire::SignFile(temp, key.value(), wire::kUpdaterSignedName, request.version); !s)
    return s;
  // The rename moves the file away from the temporary path recorded above, so the target needs its
  // own entry in case the manifest cannot be written. It is added before the rename, while the
  // path is still free.
  added.Add(target);
  if (Status s = platform::RenameReplacing(temp, target); !s) return s;
  g_key_file_set_string(file.get(), kSection, "version", version.c_str());
  g_key_file_set_string(file.get(), kSection, "file", rel.c_str());
  gsize length = 0;
  std::unique_ptr<gchar, decltype(&g_free)> text(g_key_file_to_data(file.get(), &length, nullptr),
                                                 &g_free);
  if (Status s = platform::ReplaceFileAtomically(manifest, std::string_view(text.get(), length));
      !s.ok()) {
    return s;
  }
  added.Keep();
  std::vector<std::string> lines;
  lines.push_back("[updater] of " + manifest + ": version " + version);
  lines.push_back("  file = " + rel + " (from " + request.file + ", signed as \"" +
                  std::string(wire::kUpdaterSignedName) + "\")");
  if (!before.empty()) lines.push_back("  replaces version " + before);
  return lines;
}

// Without prune this only reports and changes nothing. Unlike the publishing functions, it treats
// a missing manifest as an error, for without one nothing could be told apart as served.
platform::Result<std::vector<std::string>> TidyContent(const std::string& root, bool prune) {
  const std::string manifest = root + "/manifest.ini";
  std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
  GError* raw = nullptr;
  // Comments need not be kept here, as the manifest is not written back.
  if (!g_key_file_load_from_file(file.get(), manifest.c_str(), G_KEY_FILE_NONE, &raw)) {
    std::unique_ptr<GError, ErrorFree> error(raw);
    return Status::Error(manifest + ": " + error->message);
  }
  std::set<std::string> named;
  std::set<std::string> folders;
  gsize sections = 0;
  std::unique_ptr<gchar*, CharsFree> groups(g_key_file_get_groups(file.get(), &sections));
  for (gsize i = 0; i < sections; ++i) {
    const std::string section = groups.get()[i];
    if (section == "updater") {
      folders.insert("updater");
    } else if (section.starts_with("product ") && section.find('/') != std::string::npos) {
      // "product P/main" gives the folder "main": the product is what follows the first slash, and
      // the project has no folder.
      folders.insert(section.substr(section.find('/') + 1));
    }
    gsize count = 0;
    std::unique_ptr<gchar*, CharsFree> keys(
        g_key_file_get_keys(file.get(), section.c_str(), &count, nullptr));
    for (gsize k = 0; keys && k < count; ++k) {
      const std::string key = keys.get()[k];
      // These keys are gathered from every section, whatever its name, so a file named anywhere in
      // the manifest counts as served.
      if (key != "file" && !key.starts_with("patch.")) continue;
      gchar* value = g_key_file_get_string(file.get(), section.c_str(), key.c_str(), nullptr);
      // Normalized so that an entry such as "main/./full-5.zip" or "main//full-5.zip" still
      // matches the plain "main/full-5.zip" formed below; unmatched, a served file would be listed
      // and pruned.
      if (value != nullptr) named.insert(std::filesystem::path(value).lexically_normal().string());
      g_free(value);
    }
  }
  std::vector<std::string> unnamed;
  for (const std::string& folder : folders) {
    // A product name is no path, so its folder is one level below the root.
    if (!CheckName(folder).ok()) continue;
    auto listing = platform::ListFolder(root + "/" + folder);
    // A product whose folder is missing or cannot be listed is passed over, and the others are
    // still tidied.
    if (!listing.ok()) continue;
    for (const platform::FolderEntry& entry : listing.value()) {
      // Subfolders are neither entered nor removed, and temporary files are left alone, since they
      // may belong to a publishing run still under way.
      if (entry.kind != platform::EntryKind::kFile || platform::IsTempFileName(entry.name))
        continue;
      const std::string rel = folder + "/" + entry.name;
      if (named.count(rel) == 0) unnamed.push_back(rel);
    }
  }
  // Sorted across all folders, so the report does not depend on the order in which a folder is
  // listed.
  std::sort(unnamed.begin(), unnamed.end());
  std::vector<std::string> lines;
  for (const std::string& rel : unnamed) {
    if (!prune) {
      lines.push_back("no longer served (--prune removes it): " + rel);
    } else if (Status s = platform::DeleteFile(root + "/" + rel); !s) {
      return Status::Error(root + "/" + rel + ": cannot be removed: " + s.message());
    } else {
      lines.push_back("removed, no longer served: " + rel);
    }
  }
  return lines;
}

}  // namespace mkpatch
