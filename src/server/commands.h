// The subcommands of `update-server`. Each prints its result on stdout, a
// one-line error on stderr, and returns the process's exit code.
#pragma once

#include <cstdint>
#include <string>

namespace server {

struct ServeOptions {
  std::string root;
  std::uint16_t port = 8000;
  std::string bind = "127.0.0.1";
  std::size_t max_connections = 64;
  std::size_t max_requests = 64;
  unsigned idle_timeout_seconds = 30;
  bool ranges = true;           // answer the protocol's extension
  unsigned threads = 0;         // 0: one per core
  std::string public_key_file;  // optional: also check every signature at start
  std::string pid_file;         // optional: where `reload` finds the process
  std::string metrics;          // optional: ADDRESS:PORT for GET /metrics
};

// Loads and checks the content, prints "listening on ADDRESS:PORT" and
// serves until SIGTERM or SIGINT; SIGHUP loads the content again.
int RunServe(const ServeOptions& options);

// Asks the server whose process id `pid_file` holds to reload its content
// (SIGHUP), after checking that the process is an update-server.
int RunReload(const std::string& pid_file);

// Writes a new key pair; the secret file gets mode 0600. Never overwrites.
int RunKeygen(const std::string& public_file, const std::string& secret_file);

// Appends the signature block to `file`.
int RunSign(const std::string& file, const std::string& secret_file, const std::string& name,
            std::uint32_t version);

// Checks the content folder and prints what it serves.
int RunCheck(const std::string& root, const std::string& public_key_file, bool mirrors = false);

}  // namespace server
