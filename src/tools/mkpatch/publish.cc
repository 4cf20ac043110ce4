#include "publish.h"

#include <glib.h>

#include <memory>

#include "platform/file_system.h"
#include "update/signature.h"

namespace mkpatch {
namespace {

using platform::Status;

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct CharsFree {
  void operator()(gchar** list) const { g_strfreev(list); }
};

bool IsValidName(const std::string& name) {
  return !name.empty() && name.size() <= 62 && name.find_first_of("/\\:") == std::string::npos &&
         name != "." && name != "..";
}

}  // namespace

platform::Result<std::vector<std::string>> Publish(const PublishRequest& request) {
  if (!IsValidName(request.project))
    return Status::Error("--project: 1 to 62 characters, no / \\ :");
  if (!IsValidName(request.product))
    return Status::Error("--product: 1 to 62 characters, no / \\ :");
  if (request.from_version >= request.version) {
    return Status::Error("--from must be below --version");
  }
  auto signature = update::ReadSignatureBlock(request.patch_file);
  if (!signature.ok()) return signature.status();
  if (signature->name != request.product) {
    return Status::Error(request.patch_file + ": signed as \"" + signature->name +
                         "\", but the product is \"" + request.product + "\"");
  }
  std::string version = std::to_string(request.version);
  std::string rel =
      request.product + "/" +
      (request.from_version == 0 ? "full-" + version
                                 : std::to_string(request.from_version) + "-to-" + version) +
      ".zip";
  if (Status s = platform::CreateFolders(request.root + "/" + request.product); !s.ok()) return s;
  if (Status s = platform::CopyFile(request.patch_file, request.root + "/" + rel); !s.ok())
    return s;

  std::string manifest = request.root + "/manifest.ini";
  std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
  if (platform::Exists(manifest)) {
    GError* raw = nullptr;
    if (!g_key_file_load_from_file(file.get(), manifest.c_str(), G_KEY_FILE_KEEP_COMMENTS, &raw)) {
      std::unique_ptr<GError, ErrorFree> error(raw);
      return Status::Error(manifest + ": " + error->message);
    }
  }
  std::string section = "product " + request.project + "/" + request.product;
  std::vector<std::string> dropped;
  gsize count = 0;
  std::unique_ptr<gchar*, CharsFree> keys(
      g_key_file_get_keys(file.get(), section.c_str(), &count, nullptr));
  for (gsize i = 0; keys && i < count; ++i) {
    std::string key = keys.get()[i];
    if (!key.starts_with("patch.")) continue;
    gchar* value = g_key_file_get_string(file.get(), section.c_str(), key.c_str(), nullptr);
    std::string path = request.root + "/" + (value ? value : "");
    g_free(value);
    auto info = update::ReadSignatureBlock(path);
    if (!info.ok() || info->version != request.version) {
      g_key_file_remove_key(file.get(), section.c_str(), key.c_str(), nullptr);
      dropped.push_back(key);
    }
  }
  g_key_file_set_string(file.get(), section.c_str(), "version", version.c_str());
  std::string patch_key = "patch." + std::to_string(request.from_version);
  g_key_file_set_string(file.get(), section.c_str(), patch_key.c_str(), rel.c_str());
  gsize length = 0;
  std::unique_ptr<gchar, decltype(&g_free)> text(g_key_file_to_data(file.get(), &length, nullptr),
                                                 &g_free);
  if (Status s = platform::ReplaceFileAtomically(manifest, std::string_view(text.get(), length));
      !s.ok()) {
    return s;
  }
  return dropped;
}

}  // namespace mkpatch
