/*
 * Starts the server as a child process and learns its port from the line it prints. The
 * constructor reads output until that line appears; a port still 0 afterwards is the one sign of
 * failure, which Start() turns into a test failure and null. The log readers work on files named
 * from the stem m_log.
 */
#include "support/update_server.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/files.h"

namespace support {
namespace {

std::vector<std::string> ServeArgs(const std::string& root, const std::vector<std::string>& extra) {
  // Port 0 lets the kernel pick a free one, so servers running side by side don't collide.
  std::vector<std::string> args = {std::string(UPDATER_BINARY_DIR) + "/bin/update-server",
                                   "serve",
                                   "--root",
                                   root,
                                   "--port",
                                   "0",
                                   "--bind",
                                   "127.0.0.1"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

RunOptions Logged(const std::string& log) {
  RunOptions options;
  options.log = log;
  return options;
}

}  // namespace

UpdateServer::UpdateServer(const std::string& root, const std::string& log,
                           const std::vector<std::string>& extra)
    : m_log(log), m_child(ServeArgs(root, extra), Logged(log)) {
  if (!m_child.start_error().empty()) return;
  const std::string marker = "listening on 127.0.0.1:";
  // No line within the wait ends the loop with m_port still 0.
  while (auto line = m_child.ReadLine(std::chrono::seconds(10))) {
    const auto at = line->find(marker);
    if (at != std::string::npos) {
      m_port = static_cast<std::uint16_t>(std::stoi(line->substr(at + marker.size())));
      return;
    }
  }
}

UpdateServer::UpdateServer(const ContentFolder& content, const std::vector<std::string>& extra)
    : UpdateServer(content.root().string(), (content.scratch() / "server").string(), extra) {}

std::unique_ptr<UpdateServer> UpdateServer::Start(const std::string& root, const std::string& log) {
  auto server = std::make_unique<UpdateServer>(root, log);
  if (server->port() != 0) return server;
  // Log() is read here, while `server` still exists; returning null destroys it.
  ADD_FAILURE() << "update-server did not come up: " << server->Log();
  return nullptr;
}

UpdateServer::~UpdateServer() { Stop(); }

void UpdateServer::Stop() { (void)m_child.Stop(std::chrono::seconds(10)); }

std::string UpdateServer::AccessLog() const { return ReadFile(m_log + ".out"); }

std::string UpdateServer::Log() const {
  return ReadFile(m_log + ".out") + ReadFile(m_log + ".err");
}

}  // namespace support
