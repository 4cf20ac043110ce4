// The real update-server, run as a child on 127.0.0.1 with a port of its
// own choosing, serving a content folder. Stopped when the object goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/content_folder.h"
#include "support/files.h"
#include "support/run.h"

namespace update::testing {

using support::ContentFolder;
using support::ReadFile;
using support::WriteFile;

class ServerProcess {
 public:
  // Starts `update-server serve` on the folder; port() is 0 when it did not
  // come up within ten seconds (the log says why).
  explicit ServerProcess(const ContentFolder& content);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return m_port; }
  // What it printed, stdout then stderr.
  std::string Log() const;

 private:
  std::filesystem::path m_log;
  std::unique_ptr<support::Child> m_child;
  std::uint16_t m_port = 0;
};

}  // namespace update::testing
