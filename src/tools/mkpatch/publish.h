// Enters a signed patch into the update server's content folder: the file
// goes to ROOT/PRODUCT/ and [product PROJECT/PRODUCT] of ROOT/manifest.ini
// gets the new version and patch.FROM. Patches of the product signed for
// another version no longer pass the server's checks and are taken out of
// the section (their files stay).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace mkpatch {

struct PublishRequest {
  std::string root;
  std::string project;
  std::string product;
  std::uint32_t version = 0;
  std::uint32_t from_version = 0;  // patch.FROM; 0: for any installed version
  std::string patch_file;
};

// The manifest keys taken out, for the caller to tell.
platform::Result<std::vector<std::string>> Publish(const PublishRequest& request);

}  // namespace mkpatch
