/*
 * Runs the update server's subcommands: serving, asking a running server to reload, making keys,
 * signing a file and checking a content folder. Serving, reloading and checking go through the
 * same loader, which reads the optional public key first and then the content, so a folder is
 * judged the same way each time. The process id file ties two commands together: serving writes it
 * once the server exists, and the reload command reads it to find whom to signal. Failures come up
 * as a Status or Result and end in one helper that prints them and gives exit code 1.
 */
#include "server/commands.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/file_system.h"
#include "platform/temp_file.h"
#include "server/content.h"
#include "server/metrics.h"
#include "server/mirror_check.h"
#include "server/update_server.h"
#include "wire/signature.h"

namespace server {
namespace {

int Error(const std::string& message) {
  std::fprintf(stderr, "update-server: %s\n", message.c_str());
  return 1;
}

// The optional public key; an error message when the file is bad.
platform::Result<std::optional<wire::PublicKey>> OptionalKey(const std::string& file) {
  // No file name means no key was asked for: a success holding an empty optional, which callers
  // can tell from a key file that failed to read.
  if (file.empty()) return std::optional<wire::PublicKey>();
  auto key = wire::ReadPublicKeyFile(file);
  if (!key) return key.status();
  return std::optional<wire::PublicKey>(*key);
}

platform::Result<Content> Load(const std::string& root, const std::string& public_key_file) {
  auto key = OptionalKey(public_key_file);
  if (!key) return key.status();
  // The first star opens the Result, the second the optional. The pointer leads into the local
  // `key`, so it is valid only during this call; null stands for no key.
  return LoadContent(root, key->has_value() ? &**key : nullptr);
}

// Written beside and renamed, so `reload` never reads half a number. The
// folder may be shared: only what a killed start left of this file goes.
platform::Status WritePidFile(const std::string& path) {
  platform::TempFileSweep().Beside(path);
  platform::Status written =
      platform::ReplaceFileAtomically(path, std::to_string(::getpid()) + "\n");
  if (!written) {
    // The reason alone: the message names the temporary file beside it.
    const int error = written.system_error();
    // A system error of 0 means there is no errno to explain, so the status's own text is used
    // instead.
    return platform::Status::Error(path + ": cannot write the process id: " +
                                   (error != 0 ? std::strerror(error) : written.message()));
  }
  return platform::Status::Ok();
}

}  // namespace

int RunServe(const ServeOptions& options) {
  auto content = Load(options.root, options.public_key_file);
  if (!content) return Error(content.message());
  ServerConfig config;
  config.bind_address = options.bind;
  config.port = options.port;
  config.max_connections = options.max_connections;
  config.max_requests = options.max_requests;
  config.idle_timeout = std::chrono::seconds(options.idle_timeout_seconds);
  config.ranges = options.ranges;
  config.drain_timeout = config.idle_timeout;
  config.handle_signals = true;
  // hardware_concurrency() may return 0 when the count is unknown; the max keeps at least one
  // thread.
  config.threads =
      options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  // Captures a copy of the options, so a later load does not depend on the caller's object. The
  // key file is read again too, not just the content.
  config.load = [options] { return Load(options.root, options.public_key_file); };
  std::unique_ptr<MetricsEndpoint> metrics;
  if (!options.metrics.empty()) {
    config.metrics = std::make_shared<Metrics>();
    auto started = MetricsEndpoint::Start(options.metrics, config.metrics);
    if (!started) return Error(started.message());
    metrics = std::move(started).value();
  }
  // Copied out now because `config` is moved from on the next line.
  const unsigned threads = config.threads;
  auto server = UpdateServer::Create(std::move(content).value(), std::move(config));
  if (!server) return Error(server.message());
  if (!options.pid_file.empty()) {
    // Written only after the server was created, so a start that fails earlier leaves an existing
    // process id file as it was.
    if (auto s = WritePidFile(options.pid_file); !s) return Error(s.message());
  }
  std::printf("update-server: listening on %s:%u\n", options.bind.c_str(),
              static_cast<unsigned>((*server)->port()));
  if (metrics) {
    const std::string& host = metrics->address();
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::printf("update-server: metrics on http://%s:%u/metrics\n", shown.c_str(),
                static_cast<unsigned>(metrics->port()));
  }
  std::fprintf(stderr, "update-server: %u threads; SIGHUP reloads the content\n", threads);
  // Run() blocks until the server stops, and stdout to a pipe or file is buffered: without the
  // flush, a script waiting for the address would not see it.
  std::fflush(stdout);
  (*server)->Run();
  if (!options.pid_file.empty()) {
    std::error_code ignored;
    std::filesystem::remove(options.pid_file, ignored);
  }
  std::fprintf(stderr, "update-server: stopped\n");
  return 0;
}

int RunReload(const std::string& pid_file) {
  std::ifstream in(pid_file);
  long pid = 0;
  if (!in) return Error(pid_file + ": cannot read (is the server running with --pid-file?)");
  // kill() gives 0 and negative numbers a wider meaning (a process group, or every process it may
  // signal), and 1 is init, so none of these may reach it.
  if (!(in >> pid) || pid <= 1) return Error(pid_file + ": holds no process id");
  // A stale file may name another program by now: signal only our own.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name)) return Error("process " + std::to_string(pid) + " is not running");
  // The kernel cuts this name to 15 characters; "update-server" has 13 and fits. A binary run
  // under another file name is refused here.
  if (name != "update-server") {
    return Error("process " + std::to_string(pid) + " is " + name + ", not an update-server");
  }
  // Success means the signal was sent, not that the new content loaded, so exit code 0 does not
  // vouch for the reload.
  if (::kill(static_cast<pid_t>(pid), SIGHUP) != 0) {
    return Error("process " + std::to_string(pid) + ": " + std::strerror(errno));
  }
  std::printf("update-server: asked process %ld to reload; it reports the outcome on its stderr\n",
              pid);
  return 0;
}

int RunKeygen(const std::string& public_file, const std::string& secret_file) {
  if (public_file == secret_file) return Error("--public and --secret must be different files");
  wire::KeyPair keys = wire::GenerateKeyPair();
  // The secret first: a public key without its secret is useless.
  if (auto s = wire::WriteSecretKeyFile(secret_file, keys.secret_key); !s) {
    return Error(s.message());
  }
  if (auto s = wire::WritePublicKeyFile(public_file, keys.public_key); !s) {
    // A secret whose public half was never written cannot be used: leave
    // nothing behind, so the next try does not meet a file it won't overwrite.
    std::error_code ignored;
    std::filesystem::remove(secret_file, ignored);
    return Error(s.message());
  }
  std::printf("public key %s written to %s; secret key written to %s (mode 0600)\n",
              wire::PublicKeyToHex(keys.public_key).c_str(), public_file.c_str(),
              secret_file.c_str());
  return 0;
}

int RunSign(const std::string& file, const std::string& secret_file, const std::string& name,
            std::uint32_t version) {
  // Checked first, so a bad version ends the command before the secret key is read or the file is
  // touched.
  if (version == 0) return Error("--file-version must be 1 or more");
  auto key = wire::ReadSecretKeyFile(secret_file);
  if (!key) return Error(key.message());
  if (auto s = wire::SignFile(file, *key, name, version); !s) return Error(s.message());
  std::printf("signed %s as \"%s\" version %u\n", file.c_str(), name.c_str(), version);
  return 0;
}

int RunCheck(const std::string& root, const std::string& public_key_file, bool mirrors) {
  auto content = Load(root, public_key_file);
  if (!content) return Error(content.message());
  std::fputs(DescribeContent(*content).c_str(), stdout);
  if (mirrors) {
    int bad = 0;
    for (const MirrorCheckLine& line : CheckMirrors(*content)) {
      std::printf("mirror %s\n", line.text.c_str());
      // Counts on instead of stopping at the first mismatch: with three lines of which two are
      // bad, all three are printed, then the error names 2 and the "ok" line is left out.
      if (!line.ok) ++bad;
    }
    if (bad != 0) return Error(std::to_string(bad) + " mirror copies do not match the content");
  }
  std::printf("ok%s\n", public_key_file.empty() ? " (signatures not checked: no --public-key)"
                                                : ", every signature checked");
  return 0;
}

}  // namespace server
