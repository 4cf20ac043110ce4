// Enters signed patches into the update server's content folder: the files
// go to ROOT/PRODUCT/ and [product PROJECT/PRODUCT] of ROOT/manifest.ini
// gets the new version, patch.FROM for each old tree (FROM-to-VERSION.zip,
// straight to the new version), and always patch.0: a full package of the
// new version built from the new tree, so that every installed version
// (and a new install) still has an update. Patches of the product signed
// for another version no longer pass the server's checks; they are taken
// out of the section (their files stay) and patch.0 serves those players.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "patch_builder.h"
#include "platform/status.h"

namespace mkpatch {

// The project the updater asks for.
inline constexpr char kDefaultProject[] = "TumblyNL";

// An installed version and its game tree.
struct OldTree {
  std::uint32_t version = 0;
  std::string dir;
};

struct PublishRequest {
  std::string root;
  bool create = false;  // the content folder may be new (no manifest.ini yet)
  std::string project = kDefaultProject;
  std::string product;
  std::uint32_t version = 0;
  std::vector<OldTree> olds;  // one patch.FROM each; none: only the full package
  // A patch built already (mkpatch --out), copied in: the one from olds[0],
  // or the full package when there is no old tree. Empty: all are built
  // straight into the content folder.
  std::string patch_file;
};

// The server's rules for project and product names: 1 to 62 characters,
// under 64 bytes, no "/", "\" or ":", not "." or "..".
platform::Status CheckName(const std::string& name);

// What the command line must hold together: the names and the versions
// (each old one 1 or more, below the new one, none twice).
platform::Status CheckPublish(const PublishRequest& request);
// What must be there before anything is built: the folder with its
// manifest.ini, unless it is to be created.
platform::Status CheckPublishFolder(const PublishRequest& request);

// `patch` is the request the patches are built from: its new tree, key,
// name, configuration file and delta choice (its old tree and output are
// each old tree's and the content folder's). The lines to tell the
// publisher: each patch built here (DescribePatch, but the full package's),
// what went in, what was replaced.
platform::Result<std::vector<std::string>> Publish(const PublishRequest& request,
                                                   const PatchRequest& patch,
                                                   const ProgressFn& progress);

}  // namespace mkpatch
