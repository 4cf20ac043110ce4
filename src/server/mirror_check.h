// `update-server check --mirrors`: whether each mirror holds each file the
// content serves, as the updater will ask for it. For every product file
// and every mirror of its product, the file's last signature-block bytes
// are fetched by range and compared with the local file's: a wrong size or
// another signature block (another build, an old copy) shows at the cost
// of 180 bytes per file.
#pragma once

#include <string>
#include <vector>

#include "server/content.h"

namespace server {

struct MirrorCheckLine {
  bool ok = false;
  std::string text;  // "http://m.example/main/full-5.zip: ok" or why not
};

std::vector<MirrorCheckLine> CheckMirrors(const Content& content);

}  // namespace server
