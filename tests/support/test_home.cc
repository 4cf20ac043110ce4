// Every test program runs with HOME and the XDG folders in a fresh folder of
// its own, set before the first test starts, so that the settings' defaults (the
// registry store, the data and fonts folders, the settings file) and what
// the programs a test starts write there never reach the user's own. At the
// end the user's folders of ours are compared with what they held at the
// start: a path that was not there fails the program, naming it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string XdgDir(const char* var, const std::string& home, const char* fallback) {
  const std::string value = Env(var);
  return !value.empty() && value[0] == '/' ? value : home + "/" + fallback;
}

// Every path under the folders, the folders included.
using Snapshot = std::set<std::string>;

Snapshot Take(const std::vector<std::string>& roots) {
  Snapshot snapshot;
  for (const std::string& root : roots) {
    std::error_code ec;
    const auto status = fs::symlink_status(root, ec);
    if (ec || !fs::exists(status)) continue;
    snapshot.insert(root);
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      snapshot.insert(it->path().string());
    }
  }
  return snapshot;
}

// What a writer holds only while it writes: our temporary files
// (".NAME.tmp.PID.TOKEN") and SQLite's journals.
bool Transient(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name.starts_with(".") || name.ends_with("-journal") || name.ends_with("-wal") ||
         name.ends_with("-shm");
}

class TestHome : public ::testing::Environment {
 public:
  // Not in the constructor: listing the tests runs none and tears nothing down.
  void SetUp() override {
    const std::string real_home = Env("HOME").empty() ? "/tmp" : Env("HOME");
    const std::string data = XdgDir("XDG_DATA_HOME", real_home, ".local/share");
    const std::string config = XdgDir("XDG_CONFIG_HOME", real_home, ".config");
    m_watched = {data + "/tumbly", config + "/tumbly", data + "/fonts"};
    m_before = Take(m_watched);
    m_home = std::make_unique<support::TempFolder>("test_home");
    const fs::path& home = m_home->path();
    for (const char* folder : {".config", ".local/share", ".cache", ".local/state"}) {
      fs::create_directories(home / folder);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  }

  // Only paths that were not there count: the user's own updater may run
  // meanwhile and rewrite its store or manifests (so may another checkout's
  // tests). A default that leaks writes a path the real folders lack.
  void TearDown() override {
    for (const std::string& path : Take(m_watched)) {
      if (m_before.count(path) == 0 && !Transient(path)) {
        ADD_FAILURE() << "a test wrote the user's own " << path;
      }
    }
    m_home.reset();
  }

 private:
  std::vector<std::string> m_watched;
  Snapshot m_before;
  std::unique_ptr<support::TempFolder> m_home;
};

const auto* const g_test_home = ::testing::AddGlobalTestEnvironment(new TestHome);

}  // namespace
