/*
 * Builds folders of signed test content and runs the update-server binary on one of them as a
 * child process. The child is given port 0 and writes its output to a log file, which the
 * constructor polls until the line naming the chosen port is complete. That log lies in the
 * content's scratch folder, so the ContentFolder has to outlive the ServerProcess that serves it.
 */
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

extern char** environ;

namespace update::testing {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, so the log can be polled before it
  // exists.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

ContentFolder::ContentFolder() {
  // The pid keeps test processes that run side by side apart, the counter the folders within one
  // process.
  static std::atomic<int> counter{0};
  m_base = fs::temp_directory_path() /
           ("update_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  fs::create_directories(root());
  fs::create_directories(scratch());
}

ContentFolder::~ContentFolder() {
  std::error_code ignored;
  fs::remove_all(m_base, ignored);
}

std::string ContentFolder::AddSigned(const std::string& relative, std::size_t size,
                                     const std::string& name, std::uint32_t version) {
  std::string payload(size, '\0');
  std::uint32_t x = static_cast<std::uint32_t>(std::hash<std::string>{}(relative));
  for (char& b : payload) {
    // The seed comes from the path, so content varies with it. The top byte is used because the
    // low bits of such a generator repeat after few steps.
    x = x * 1664525u + 1013904223u;
    b = static_cast<char>(x >> 24);
  }
  WriteFile(root() / relative, payload);
  platform::Status status =
      update::SignFile((root() / relative).string(), m_keys.secret_key, name, version);
  if (!status.ok()) return "signing failed: " + status.message();
  return payload;
}

void ContentFolder::WriteManifest(const std::string& text) {
  WriteFile(root() / "manifest.ini", text);
}

ServerProcess::ServerProcess(const ContentFolder& content)
    : m_log(content.scratch() / "server.log") {
  std::string binary = std::string(UPDATER_BINARY_DIR) + "/bin/update-server";
  std::vector<std::string> argv = {binary,   "serve", "--root", content.root().string(),
                                   "--port", "0",     "--bind", "127.0.0.1"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Has to follow the open above, so that stderr joins stdout in the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, args.data(), environ) != 0) {
    m_pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  const std::string marker = "listening on 127.0.0.1:";
  for (int i = 0; i < 1000 && m_pid > 0; ++i) {
    std::string log = ReadFile(m_log);
    auto at = log.find(marker);
    // The newline must be there too: a log caught in mid-write could end in "43" for port 43210.
    if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
      m_port = static_cast<std::uint16_t>(std::stoi(log.substr(at + marker.size())));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServerProcess::~ServerProcess() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  // 300 waits of 10 ms give the child three seconds to end on SIGTERM before SIGKILL; waitpid also
  // reaps it.
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, nullptr, 0);
}

std::string ServerProcess::Log() const { return ReadFile(m_log); }

}  // namespace update::testing
