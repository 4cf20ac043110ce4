/*
 * Starts the update server as a child process and learns its port from the line it prints. The
 * constructor returns once that line is seen or reading gives up, so a test should check port()
 * before connecting.
 */
#include "support/server_process.h"

#include <string>
#include <vector>

#include "support/files.h"

namespace update::testing {

ServerProcess::ServerProcess(const ContentFolder& content)
    : m_log(content.scratch() / "server.log") {
  support::RunOptions options;
  // Output goes to files because nothing reads it after the port is found, and Log can read them
  // while the server runs.
  options.log = m_log.string();
  m_child = std::make_unique<support::Child>(
      std::vector<std::string>{std::string(UPDATER_BINARY_DIR) + "/bin/update-server", "serve",
                               "--root", content.root().string(), "--port", "0", "--bind",
                               "127.0.0.1"},
      options);
  if (!m_child->start_error().empty()) return;
  const std::string marker = "listening on 127.0.0.1:";
  // The ten seconds apply to each line, not to the whole start.
  while (auto line = m_child->ReadLine(std::chrono::seconds(10))) {
    const auto at = line->find(marker);
    if (at != std::string::npos) {
      m_port = static_cast<std::uint16_t>(std::stoi(line->substr(at + marker.size())));
      break;
    }
  }
}

ServerProcess::~ServerProcess() { (void)m_child->Stop(std::chrono::seconds(3)); }

std::string ServerProcess::Log() const {
  return support::ReadFile(m_log.string() + ".out") + support::ReadFile(m_log.string() + ".err");
}

}  // namespace update::testing
