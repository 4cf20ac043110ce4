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

// An updater build entered into the content folder: `file` copied to
// ROOT/updater/TumblyUpdater-VERSION.exe, signed with the name the updater
// checks (wire::kUpdaterSignedName), and [updater] of ROOT/manifest.ini set
// to it. The build served before stays where it is, for the connections
// that still read it; the version must be above its version. The lines to
// tell the publisher.
struct UpdaterRequest {
  std::string root;
  bool create = false;
  std::string file;
  std::uint32_t version = 0;
  std::string key_file;
};
platform::Result<std::vector<std::string>> PublishUpdater(const UpdaterRequest& request);

// The files mkpatch put into the content folder that manifest.ini no
// longer names: those in ROOT/updater/ and in the folder of each product
// the manifest has a section for (anything else there is the operator's
// and left alone). With `prune` they are removed: a running server serves
// from the files it opened and is not disturbed. One line for each.
platform::Result<std::vector<std::string>> TidyContent(const std::string& root, bool prune);

}  // namespace mkpatch
