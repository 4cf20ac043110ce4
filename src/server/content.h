// The server's content folder: a manifest ("manifest.ini", a GKeyFile INI
// described in doc/formats/server_content.md) and the signed files it names.
// LoadContent reads and checks everything and keeps every file open; the
// result is read-only and shared by the connections that started with it,
// so a reload never changes what a running exchange sends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/status.h"
#include "platform/unique_fd.h"
#include "wire/signature.h"

namespace server {

inline constexpr const char* kManifestName = "manifest.ini";

// One file the server streams; `path` is absolute. `fd` is the file as it
// was checked, open for reading; the server sends from it with its own
// offsets, so one descriptor serves every connection.
struct ServedFile {
  std::string path;
  std::string relative;  // as the manifest names it, for logs and `check`
  std::uint64_t size = 0;
  std::shared_ptr<const platform::UniqueFd> fd;
};

struct UpdaterBuild {
  std::uint32_t version = 0;
  ServedFile file;
};

using Patches = std::map<std::uint32_t, ServedFile>;  // installed version -> file; 0 = full install

// The version before a staged rollout's, served to the installations
// outside its share.
struct PreviousVersion {
  std::uint32_t version = 0;  // below the product's version
  Patches patches;
};

struct Product {
  std::string project;  // UTF-8, as in the manifest
  std::string name;
  std::uint32_t version = 0;              // the latest version, at least 1
  std::vector<std::string> sub_products;  // names of products of the same project, at most 8
  Patches patches;
  // The share of installations, 0 to 100 percent, offered `version`; the
  // others get `previous`. 100 without a rollout.
  unsigned rollout = 100;
  std::optional<PreviousVersion> previous;  // set when rollout is below 100
  // HTTP(S) base URLs (ending in '/') holding copies of the content
  // folder; empty: the folder's [mirrors], if any.
  std::vector<std::string> mirrors;
};

// Keyed by (project, name) in UTF-16, as requests carry them.
using ProductMap = std::map<std::pair<std::u16string, std::u16string>, Product>;

struct Content {
  std::string root;
  std::optional<UpdaterBuild> updater;  // none: every updater check is answered "current"
  std::vector<std::string> mirrors;     // [mirrors] urls: for every product without its own
  ProductMap products;                  // the live channel
  // The other channels by name; each holds only the products it sets
  // apart, and takes the others from the live channel.
  std::map<std::string, ProductMap> channels;

  // `channel` empty or unknown: the live channel.
  const Product* Find(const std::u16string& project, const std::u16string& name,
                      const std::string& channel = {}) const;
  bool HasProject(const std::u16string& project, const std::string& channel = {}) const;
  bool HasChannel(const std::string& channel) const { return channels.contains(channel); }
  // The mirrors that hold `product`'s files.
  const std::vector<std::string>& MirrorsOf(const Product& product) const;
};

inline constexpr std::size_t kMaxMirrors = 8;
inline constexpr std::size_t kMaxMirrorUrl = 200;

// Reads `root`/manifest.ini and checks every file it names: inside the
// root, a regular file, signed with the expected name and version, and,
// when `key` is given, signed by that key. The error is one line.
platform::Result<Content> LoadContent(const std::string& root,
                                      const wire::PublicKey* key = nullptr);

// What the content serves, a few lines for `update-server check`.
std::string DescribeContent(const Content& content);

}  // namespace server
