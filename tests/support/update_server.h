// The real update-server run as a child on 127.0.0.1 with a port of its
// own choosing, serving a content folder. Stopped when the object goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/content_folder.h"
#include "support/run.h"

namespace support {

class UpdateServer {
 public:
  // Serves `root`, its output in `log`.out and `log`.err; port() is 0 when
  // it did not come up within ten seconds (Log() says why).
  // `extra` are further options of `update-server serve`.
  UpdateServer(const std::string& root, const std::string& log,
               const std::vector<std::string>& extra = {});
  // Serves the content folder, its log in the folder's scratch folder.
  explicit UpdateServer(const ContentFolder& content, const std::vector<std::string>& extra = {});
  // The same, null (and the test failed) when it did not come up.
  static std::unique_ptr<UpdateServer> Start(const std::string& root, const std::string& log);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::uint16_t port() const { return m_port; }
  // SIGTERM, then SIGKILL when it lingers; its output is then complete
  // (stdout is buffered while it runs).
  void Stop();
  // stdout: the listening line, then one line per connection.
  std::string AccessLog() const;
  // stdout then stderr.
  std::string Log() const;

 private:
  std::string m_log;
  Child m_child;
  std::uint16_t m_port = 0;
};

}  // namespace support
