// A sandbox for one run of the real updater against the real update
// server on 127.0.0.1: its own registry file, installation, data and temp
// folders, settings file, signing key and content folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/ports.h"
#include "support/run.h"
#include "support/temp_folder.h"
#include "support/update_server.h"

namespace e2e {

using support::ReadFile;
using support::RunResult;
using support::WriteFile;

// The real update-server: Server::Start(root, log) serves `root` on a free
// port, null when it did not come up.
using Server = support::UpdateServer;

class Sandbox {
 public:
  Sandbox();

  std::string Path(const std::string& name) const { return m_temp.File(name); }
  const std::string& install() const { return m_install; }
  const std::string& updater() const { return m_updater; }

  // Content folder: manifest text and signed files.
  void WriteManifest(const std::string& text);
  // Copies `from` into the content folder as `name`, signed.
  void AddSignedFile(const std::string& from, const std::string& name, const std::string& signed_as,
                     std::uint32_t version);

  // Registry through regtool on the sandbox's store.
  void RegSet(const std::string& key, const std::string& name, const std::string& type,
              const std::string& value);
  std::string RegGet(const std::string& key, const std::string& name);
  void RegDelete(const std::string& key, const std::string& name);
  // What the game's installer writes: the installation folder, the game's
  // version (none: not recorded, so the full package is fetched) and the
  // version of the updater installed with it.
  void RegisterGame(std::optional<std::uint32_t> product_version,
                    std::uint32_t updater_version = 1);

  // The settings file; `product_port` is server.port.
  void WriteSettings(std::uint16_t product_port, const std::vector<std::string>& extra = {});

  // Runs the sandbox's updater copy with stdin on /dev/null; bounded.
  RunResult RunUpdater(const std::vector<std::string>& args = {},
                       std::chrono::seconds timeout = std::chrono::seconds(60));
  // The same, killed (SIGKILL) when it has not ended after `limit`;
  // exit_code is then -1.
  RunResult RunUpdaterKilledAfter(const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit);
  // The same, left running (tty front end, output in the sandbox's
  // "updater" log): for a test that acts while the run goes on.
  std::unique_ptr<support::Child> StartUpdater(const std::vector<std::string>& args = {});
  // The same, killed (SIGKILL) as soon as one of `folders` holds a
  // temporary file of `min_bytes` or more (support::KillWhileWritingTemp):
  // true when it was killed so, false when it ended first.
  bool RunUpdaterKilledWhileWriting(const std::vector<std::string>& args,
                                    const std::vector<std::filesystem::path>& folders,
                                    std::uint64_t min_bytes);
  // The same with another front end ("none", "tty").
  RunResult RunUpdaterWithUi(const std::string& ui, const std::vector<std::string>& args,
                             std::chrono::seconds timeout);
  std::string settings_file() const { return m_settings; }
  std::string registry_file() const { return m_registry; }
  std::string secret_key_file() const { return m_secret_key_file; }
  // Runs one of the built programs (bin/NAME) with the arguments; bounded.
  RunResult RunTool(const std::string& name, const std::vector<std::string>& args);

 private:
  support::TempFolder m_temp;
  std::string m_install, m_content, m_updater, m_settings, m_registry;
  std::string m_public_key, m_secret_key_file;
};

using support::UnusedPort;

// Waits (bounded) until `done` holds.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Registry keys the installer writes, and the player texts the tests look for.
inline constexpr const char* kInstallPathList = "SOFTWARE\\Mirthworks\\Tumbly\\InstallPathList";
inline constexpr const char* kRunParam = "SOFTWARE\\Mirthworks\\Tumbly\\RunParam";
inline constexpr const char* kVersionList = "SOFTWARE\\Mirthworks\\Tumbly\\VersionList";
inline constexpr const char* k201 =
    "Updater: Sorry, toegang tot de updateserver is niet gelukt. Probeer het opnieuw.";
inline constexpr const char* k203 = "Updater: Gebruikersinformatie kan niet worden gelezen.";
inline constexpr const char* kComplete = "Installatie compleet.";

// How often `what` stands in `text`.
int CountOf(const std::string& text, const std::string& what);
// A DWORD as regtool prints it: "0x0000000a (10)".
std::string Dword(std::uint32_t value);

inline constexpr const char* kBinDir = UPDATER_BINARY_DIR "/bin";

}  // namespace e2e
