// A run killed at any moment of Install and run again ends with the same
// installed files, game archive contents and recorded versions as a run
// that was never interrupted. The child (install_child) is one updater run
// over a sandbox; it is killed at each of its points in turn and at a few
// moments measured in time, then run again to its end.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "filesys/file_pack.h"
#include "platform/registry.h"
#include "platform/registry_settings.h"
#include "platform/temp_file.h"
#include "platform/wide_string.h"
#include "support/delta_patch.h"
#include "support/patch_fixture.h"
#include "support/run.h"
#include "support/temp_folder.h"
#include "wire/signature.h"

using filesys::FilePack;
using filesys::FilePackEntryInfo;

namespace update::testing {
namespace {

namespace fs = std::filesystem;
using install_testing::ReadFile;
using install_testing::ReadGameArchive;
using install_testing::WriteFile;
using install_testing::WriteGameArchive;
using install_testing::WriteZip;
using Snapshot = std::map<std::string, std::string>;

std::string Bytes(char c, std::size_t n) { return std::string(n, c); }

// Contents by size and hash, so that a difference prints short.
std::string Digest(const std::string& bytes) {
  return std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
}

// A large file's two versions, alike but for a few stretches.
std::string Version(char c, std::size_t n) {
  std::string bytes;
  for (std::size_t i = 0; bytes.size() < n; ++i) bytes += "line " + std::to_string(i) + "\n";
  bytes.resize(n);
  for (std::size_t at = 0; at < n; at += n / 5) bytes[at] = c;
  return bytes;
}

// The installed game version 4, patches to main 5 and maps 3: files on
// disk, files routed into two game archives, a delete list, a folder packed,
// deltas to a disk file and to a member.
void MakeSandbox(const fs::path& box, const wire::KeyPair& keys) {
  WriteFile(box / "key", wire::PublicKeyToHex(keys.public_key) + "\n");
  WriteGameArchive(box / "game/resource/mesh.pack", {"sub"},
                   {{"a.x", Bytes('a', 30000)}, {"sub/b.x", Version('b', 20000)}});
  WriteFile(box / "game/data/Base.DAT", Version('4', 300000));
  WriteGameArchive(box / "game/resource/Maps.PACK", {}, {{"town.x", Bytes('t', 25000)}});
  WriteFile(box / "game/old.txt", "removed by 5");
  WriteFile(box / "game/main/ui/keep.png", "kept");
  using install_testing::AsDelta;
  using install_testing::Whole;
  install_testing::Entries main = install_testing::DeltaPatchEntries(
      "main", 5,
      {Whole("TumblyBin.exe", Bytes('e', 200000)), Whole("data/level1.dat", Bytes('1', 70000)),
       Whole("data/level2.dat", Bytes('2', 50000)),
       AsDelta("data/base.dat", Version('5', 300000), Version('4', 300000)),
       Whole("resource/mesh/a.x", Bytes('A', 40000)),
       AsDelta("resource/mesh/sub/b.x", Version('B', 20000), Version('b', 20000)),
       Whole("resource/mesh/sub/c.x", Bytes('C', 10000)),
       Whole("resource/maps/town.x", Bytes('T', 30000)), Whole("main/ui/new.png", "new ui"),
       Whole("main/ui/deep/icon.png", "icon"),
       Whole("ProductConfig.dat", "PackFile = ui.fpk\r\nPackDir = ui\r\n")});
  main.insert(main.end() - 1, {"_dellist.dat", "x,5,old.txt\r\n"});
  WriteZip(box / "server/main", main);
  WriteZip(box / "server/maps", {{"harbour.map", Bytes('h', 60000)},
                                 {"resource/maps/harbour.x", Bytes('H', 15000)},
                                 {"notes/readme.txt", "maps 3"}});
  ASSERT_TRUE(wire::SignFile((box / "server/main").string(), keys.secret_key, "main", 5).ok());
  ASSERT_TRUE(wire::SignFile((box / "server/maps").string(), keys.secret_key, "maps", 3).ok());
  platform::UseRegistryStore((box / "registry.db").string());
  ASSERT_TRUE(RegSetDword(kVersionListKey, u"main", 4));
  platform::UseRegistryStore("");
}

// Everything a run leaves: files by content, game archives and FilePacks by
// their members, what is left in the temporary folder, the versions.
Snapshot Take(const fs::path& box) {
  Snapshot snap;
  for (const auto& entry : fs::recursive_directory_iterator(box / "game")) {
    const std::string rel = fs::relative(entry.path(), box).string();
    if (entry.is_directory()) {
      snap[rel + "/"] = "";
    } else if (entry.path().extension() == ".pack" || entry.path().extension() == ".PACK") {
      for (const auto& [name, data] : ReadGameArchive(entry.path()))
        snap[rel + ":" + name] = Digest(data);
    } else if (entry.path().extension() == ".fpk") {
      FilePack pack;
      EXPECT_TRUE(pack.Open(platform::Utf8ToUtf16(entry.path().string()).c_str()));
      for (const FilePackEntryInfo& info : pack.Entries()) {
        auto file = pack.OpenEntry(info.name.c_str(), u"rb");
        std::string data(info.size, '\0');
        if (file) file->Read(data.data(), 1, data.size());
        snap[rel + ":" + platform::Utf16ToUtf8(info.name)] = Digest(data);
      }
    } else {
      snap[rel] = Digest(ReadFile(entry.path()));
    }
  }
  for (const auto& entry : fs::directory_iterator(box / "temp")) {
    snap["temp/" + entry.path().filename().string()] = "left";
  }
  platform::UseRegistryStore((box / "registry.db").string());
  snap["version main"] = std::to_string(RegGetDword(kVersionListKey, u"main"));
  snap["version maps"] = std::to_string(RegGetDword(kVersionListKey, u"maps"));
  platform::UseRegistryStore("");
  return snap;
}

// Temporary files anywhere in the sandbox.
std::vector<std::string> TemporaryFiles(const fs::path& box) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(box)) {
    if (platform::IsTempFileName(entry.path().filename().string())) {
      found.push_back(fs::relative(entry.path(), box).string());
    }
  }
  return found;
}

struct Exit {
  int code = -1;   // exit status, or -1 when killed
  int signal = 0;  // the killing signal
};

// Runs the child; with kill_after, SIGKILLs it after that long.
Exit RunChild(const fs::path& box, long kill_at,
              std::chrono::microseconds kill_after = std::chrono::microseconds(0)) {
  std::vector<std::string> argv = {INSTALL_CHILD, box.string()};
  if (kill_at > 0) argv.push_back(std::to_string(kill_at));
  support::Child child(argv);
  if (!child.start_error().empty()) return {};
  if (kill_after.count() > 0) {
    std::this_thread::sleep_for(kill_after);
    child.Signal(SIGKILL);
  }
  const std::optional<int> code = child.WaitOrKill(std::chrono::seconds(120));
  if (!code) return {};
  if (*code > 128) return {-1, *code - 128};
  return {*code, 0};
}

class InstallKillTest : public ::testing::Test {
 protected:
  // A fresh sandbox for each run, from one set of keys.
  fs::path Fresh(const std::string& tag) {
    fs::path box = m_dir.path() / tag;
    MakeSandbox(box, m_keys);
    return box;
  }

  support::TempFolder m_dir{"install_kill"};
  wire::KeyPair m_keys = wire::GenerateKeyPair();
};

TEST_F(InstallKillTest, KilledAnywhereAndRunAgainEndsAsAnUninterruptedRun) {
  const fs::path clean = Fresh("clean");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunChild(clean, 0).code, 0);
  const auto duration = std::chrono::steady_clock::now() - start;
  const Snapshot expected = Take(clean);
  ASSERT_EQ(expected.at("version main"), "5");
  ASSERT_EQ(expected.at("version maps"), "3");
  ASSERT_EQ(expected.count("temp/main") + expected.count("temp/maps"), 0u);
  ASSERT_EQ(expected.count("game/old.txt"), 0u);
  ASSERT_EQ(expected.at("game/resource/mesh.pack:a.x"), Digest(Bytes('A', 40000)));
  ASSERT_EQ(expected.at("game/resource/Maps.PACK:harbour.x"), Digest(Bytes('H', 15000)));
  ASSERT_EQ(expected.at("game/main/ui.fpk:ui/deep/icon.png"), Digest("icon"));
  ASSERT_EQ(expected.at("game/data/Base.DAT"), Digest(Version('5', 300000)));
  ASSERT_EQ(expected.at("game/resource/mesh.pack:sub/b.x"), Digest(Version('B', 20000)));

  // Every injected point, until the child passes them all without dying.
  int killed = 0;
  for (long point = 1; point <= 500; ++point) {
    const fs::path box = Fresh("point" + std::to_string(point));
    Exit first = RunChild(box, point);
    if (first.code == 0) break;  // fewer points than that: all were covered
    ASSERT_EQ(first.signal, SIGKILL) << "point " << point;
    ++killed;
    ASSERT_EQ(RunChild(box, 0).code, 0) << "point " << point;
    EXPECT_EQ(Take(box), expected) << "killed at point " << point;
    EXPECT_EQ(TemporaryFiles(box), std::vector<std::string>{}) << "killed at point " << point;
    fs::remove_all(box);
  }
  EXPECT_GE(killed, 20);

  // Moments in between the points: spread over the clean run's duration.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration);
  for (int step = 1; step <= 12; ++step) {
    const fs::path box = Fresh("time" + std::to_string(step));
    RunChild(box, 0, micros * step / 13);
    ASSERT_EQ(RunChild(box, 0).code, 0) << "step " << step;
    EXPECT_EQ(Take(box), expected) << "killed after " << (micros * step / 13).count() << " us";
    EXPECT_EQ(TemporaryFiles(box), std::vector<std::string>{}) << "step " << step;
    fs::remove_all(box);
  }
}

// The files of the game folder alone, without its folders: a killed
// staging may leave a new, empty folder, which the next install uses.
Snapshot GameFilesOf(const Snapshot& snap) {
  Snapshot game;
  for (const auto& [key, value] : snap) {
    if (key.starts_with("game/") && !key.ends_with("/")) game[key] = value;
  }
  return game;
}

// A run killed while it stages leaves its staged files beside their
// targets; the next run removes them, also when it has nothing to install.
TEST_F(InstallKillTest, WhatAKilledStagingLeftGoesAlsoWhenTheNextRunInstallsNothing) {
  const fs::path fresh = Fresh("untouched");
  fs::create_directories(fresh / "temp");
  const Snapshot untouched = GameFilesOf(Take(fresh));
  for (long point = 1; point <= 500; ++point) {
    const fs::path box = Fresh("staging" + std::to_string(point));
    ASSERT_EQ(RunChild(box, point).signal, SIGKILL) << "no staging was killed";
    ASSERT_EQ(Take(box).at("version main"), "4") << "no staging was killed";
    if (TemporaryFiles(box).empty()) {
      fs::remove_all(box);
      continue;
    }
    // As if the patches had gone in another way: nothing left to install.
    platform::UseRegistryStore((box / "registry.db").string());
    ASSERT_TRUE(RegSetDword(kVersionListKey, u"main", 5));
    ASSERT_TRUE(RegSetDword(kVersionListKey, u"maps", 3));
    platform::UseRegistryStore("");
    ASSERT_EQ(RunChild(box, 0).code, 0);
    EXPECT_EQ(GameFilesOf(Take(box)), untouched) << "killed at point " << point;
    EXPECT_EQ(TemporaryFiles(box), std::vector<std::string>{});
    return;
  }
  ADD_FAILURE() << "no kill left staged files";
}

}  // namespace
}  // namespace update::testing
