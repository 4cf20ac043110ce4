// Every test program runs with HOME and the XDG folders in a fresh folder of
// its own, set before the first test starts, so that the settings' defaults (the
// registry store, the data and fonts folders, the settings file) and what
// the programs a test starts write there never reach the user's own. At the
// end the user's folders of ours are compared with what they held at the
// start: a difference fails the program, naming the paths.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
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

// Type, size and time of change of every path under the folders.
using Snapshot = std::map<std::string, std::tuple<int, std::uintmax_t, fs::file_time_type>>;

Snapshot Take(const std::vector<std::string>& roots) {
  Snapshot snapshot;
  for (const std::string& root : roots) {
    std::error_code ec;
    const auto status = fs::symlink_status(root, ec);
    if (ec || !fs::exists(status)) continue;
    auto note = [&](const fs::path& path, const fs::file_status& st) {
      std::error_code ignored;
      const bool regular = fs::is_regular_file(st);
      snapshot[path.string()] = {static_cast<int>(st.type()),
                                 regular ? fs::file_size(path, ignored) : 0,
                                 fs::last_write_time(path, ignored)};
    };
    note(root, status);
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      note(it->path(), it->symlink_status(ec));
    }
  }
  return snapshot;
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

  void TearDown() override {
    const Snapshot after = Take(m_watched);
    for (const auto& [path, state] : after) {
      auto before = m_before.find(path);
      if (before == m_before.end()) {
        ADD_FAILURE() << "a test wrote the user's own " << path;
      } else if (before->second != state) {
        ADD_FAILURE() << "a test changed the user's own " << path;
      }
    }
    for (const auto& [path, state] : m_before) {
      if (after.find(path) == after.end())
        ADD_FAILURE() << "a test removed the user's own " << path;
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
