// A publisher zips patches with whatever its pipeline has. One patch tree
// (nested folders, members routed into a game archive, a non-ASCII name,
// an empty file, a larger file) is zipped at test time by each common
// maker, signed and installed through Install: every patch installs byte
// for byte, the routed members go into the game archive, nothing else
// appears on disk and the version is recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client_fixture.h"
#include "module_recorder.h"
#include "platform/settings.h"
#include "platform/wide_string.h"
#include "support/patch_fixture.h"
#include "support/run.h"
#include "support/temp_folder.h"
#include "update/update_module.h"
#include "wire/signature.h"

namespace update::testing {
namespace {

namespace fs = std::filesystem;
using install_testing::RawEntry;
using install_testing::ReadFile;
using install_testing::ReadGameArchive;
using install_testing::WriteFile;
using install_testing::WriteGameArchive;
using Tree = std::map<std::string, std::string>;

struct RunResult {
  int code = -1;
  std::string output;
};

// Runs argv in `folder`: its exit code, and stdout then stderr.
RunResult RunIn(const fs::path& folder, const std::vector<std::string>& argv) {
  support::RunOptions options;
  options.folder = folder.string();
  support::RunResult run = support::Run(argv, std::chrono::seconds(120), options);
  return {run.exit_code, run.out + run.err};
}

// Varied bytes that deflate a little, so that sizes and checksums matter.
std::string Large(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>((x >> 16) % 7 == 0 ? (x >> 8) : 'a' + (x >> 20) % 4);
  }
  return out;
}

// The patch tree by path; routed members under resource/mesh.
const Tree& PatchTree() {
  static const Tree tree = {
      {"data/a.txt", "alpha\n"},
      {"data/empty", ""},
      {"data/\xC3\x9C"
       "ber \xC3\xBC.txt",
       "non-ASCII name\n"},
      {"data/deep/deeper/big.bin", Large(3 << 20)},
      {"tools/run.sh", "#!/bin/sh\n"},
      {"resource/mesh/sub/old.x", "replaced member"},
      {"resource/mesh/new.x", "added member"},
  };
  return tree;
}

class ZipMakersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Settings settings = platform::Settings::Defaults();
    ASSERT_TRUE(
        settings.Set(platform::setting::kPublisherKey, wire::PublicKeyToHex(m_keys.public_key))
            .ok());
    platform::InstallSettings(std::move(settings));
    ASSERT_TRUE(wire::WriteSecretKeyFile(Path("secret.key").string(), m_keys.secret_key).ok());
    for (const auto& [rel, bytes] : PatchTree()) WriteFile(Path("tree/" + rel), bytes);
  }
  void TearDown() override {
    m_module.reset();
    platform::InstallSettings(platform::Settings::Defaults());
  }

  fs::path Path(const std::string& rel) const { return m_dir.path() / rel; }
  std::u16string Wide(const std::string& rel) const {
    return platform::Utf8ToUtf16(Path(rel).string());
  }

  // A fresh installation at version 4 with its game archive; returns the
  // folder the updater runs in.
  fs::path FreshGame(const std::string& tag) {
    const fs::path game = Path(tag + "/game");
    WriteGameArchive(game / "resource/mesh.pack", {"sub"},
                     {{"sub/old.x", "old member"}, {"kept.x", "kept member"}});
    fs::create_directories(Path(tag + "/temp"));
    return game;
  }

  // Install as the product phase runs it, the patch in temp/main.
  void Install(const std::string& tag) {
    install_testing::WorkingFolder cwd(Path(tag + "/game"));
    m_action.dwMode = 1;
    m_action.szTempPath = Wide(tag + "/temp");
    m_action.szProjectName = u"TumblyNL";
    m_action.szProductName = u"main";
    m_action.szInstallPath = Wide(tag + "/game");
    m_action.dwVersion = 4;
    m_module = std::make_unique<CUpdateModule>(&m_events);
    m_module->SetAction(&m_action);
    wire::ProductInfoAns ans;
    ans.szFileName = u"main";
    ans.dwVersion = 5;
    static_cast<CProductNetworkEvent&>(*m_module).OnProductInfo(ans);
    m_module->Install();
    m_module.reset();
  }

  support::TempFolder m_dir{"zip_makers"};
  wire::KeyPair m_keys = wire::GenerateKeyPair();
  BoxRecorder m_boxes;
  ModuleRecorder m_events;
  UpdateAction m_action;
  std::unique_ptr<CUpdateModule> m_module;
};

// Everything on disk under `game`: files by content (the game archive by
// its members), folders with a trailing "/".
Tree OnDisk(const fs::path& game) {
  Tree out;
  for (const auto& entry : fs::recursive_directory_iterator(game)) {
    const std::string rel = fs::relative(entry.path(), game).string();
    if (entry.is_directory()) {
      out[rel + "/"] = "";
    } else if (rel == "resource/mesh.pack") {
      for (const auto& [name, bytes] : ReadGameArchive(entry.path())) out[rel + ":" + name] = bytes;
    } else {
      out[rel] = ReadFile(entry.path());
    }
  }
  return out;
}

TEST_F(ZipMakersTest, EveryMakersPatchInstallsExactly) {
  // The hand-made one: "\" separators, CP437 names without the UTF-8 flag
  // (0x9A is "Ü", 0x81 "ü"), folder entries, stored and deflated entries,
  // one with a data descriptor.
  auto hand_made = [](const fs::path& out) {
    std::vector<install_testing::RawZipEntry> entries;
    entries.push_back(RawEntry("data\\"));
    entries.push_back(RawEntry("data\\deep\\"));
    entries.push_back(RawEntry("data\\deep\\deeper\\"));
    for (const auto& [rel, bytes] : PatchTree()) {
      std::string name = rel == "data/\xC3\x9C"
                                "ber \xC3\xBC.txt"
                             ? "data/\x9A"
                               "ber \x81.txt"
                             : rel;
      for (char& c : name) c = c == '/' ? '\\' : c;
      auto entry = RawEntry(name, bytes);
      entry.deflate = bytes.size() > 100;
      entry.descriptor = rel == "data/a.txt";
      entries.push_back(entry);
    }
    install_testing::WriteRawZip(out, entries);
    return RunResult{0, ""};
  };
  const std::string mkpatch = std::string(UPDATER_BINARY_DIR) + "/bin/mkpatch";
  const std::string python =
      "import os, sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "  for root, dirs, files in os.walk('.'):\n"
      "    for n in sorted(dirs) + sorted(files):\n"
      "      z.write(os.path.join(root, n), os.path.relpath(os.path.join(root, n)))\n";
  WriteFile(Path("zipper.py"), python);
  struct Maker {
    const char* name;
    std::function<RunResult(const fs::path& out)> make;
    bool signs = false;  // the maker signs its output itself
  };
  const fs::path tree = Path("tree");
  // A maker run in the tree; "OUT" in its arguments is the archive.
  auto maker_in_tree = [tree](const std::vector<std::string>& argv) {
    return [tree, argv](const fs::path& out) {
      std::vector<std::string> args = argv;
      std::replace(args.begin(), args.end(), std::string("OUT"), out.string());
      return RunIn(tree, args);
    };
  };
  // zip writing to a pipe: it cannot seek back, so sizes follow the data.
  auto zip_piped = [tree](const fs::path& out) {
    support::RunOptions in_tree;
    in_tree.folder = tree.string();
    support::RunResult run =
        support::Run({"zip", "-q", "-r", "-", "."}, std::chrono::seconds(120), in_tree);
    WriteFile(out, run.out);
    return RunResult{run.exit_code, run.err};
  };
  const Maker makers[] = {
      {"zip", maker_in_tree({"zip", "-q", "-r", "OUT", "."})},
      {"zip -0", maker_in_tree({"zip", "-q", "-r", "-0", "OUT", "."})},
      {"zip -fz", maker_in_tree({"zip", "-q", "-r", "-fz", "OUT", "."})},
      {"zip piped", zip_piped},
      {"bsdtar --format zip", maker_in_tree({"bsdtar", "--format", "zip", "-cf", "OUT", "."})},
      {"7z a -tzip", maker_in_tree({"7z", "a", "-tzip", "-bd", "OUT", "."})},
      {"python zipfile", maker_in_tree({"python3", Path("zipper.py").string(), "OUT"})},
      {"hand-made", hand_made},
      {"mkpatch",
       [&](const fs::path& out) {
         return RunIn(tree, {mkpatch, "--new", tree.string(), "--patch-version", "5", "--name",
                             "main", "--key", Path("secret.key").string(), "--out", out.string()});
       },
       true},
  };

  Tree expected;
  for (const auto& [rel, bytes] : PatchTree()) {
    if (rel.starts_with("resource/mesh/")) continue;
    expected[rel] = bytes;
  }
  for (const char* folder : {"data/", "data/deep/", "data/deep/deeper/", "tools/", "resource/"})
    expected[folder] = "";
  expected["resource/mesh.pack:sub/old.x"] = "replaced member";
  expected["resource/mesh.pack:new.x"] = "added member";
  expected["resource/mesh.pack:kept.x"] = "kept member";

  int index = 0;
  for (const Maker& maker : makers) {
    SCOPED_TRACE(maker.name);
    const std::string tag = "run" + std::to_string(index++);
    const fs::path game = FreshGame(tag);
    const fs::path patch = Path(tag + "/temp/main");
    // Info-ZIP adds ".zip" to a name without it.
    const fs::path made_path = Path(tag + "/made.zip");
    RunResult made = maker.make(made_path);
    ASSERT_EQ(made.code, 0) << made.output;
    fs::rename(made_path, patch);
    if (maker.signs) {
      RunResult test = RunIn(Path("."), {"unzip", "-t", "-q", patch.string()});
      EXPECT_EQ(test.code, 0) << test.output;
    } else {
      ASSERT_TRUE(wire::SignFile(patch.string(), m_keys.secret_key, "main", 5).ok());
    }
    m_events.lines.clear();
    m_boxes.boxes.clear();
    Install(tag);
    EXPECT_EQ(OnDisk(game), expected);
    EXPECT_NE(std::find(m_events.lines.begin(), m_events.lines.end(), "set main 5"),
              m_events.lines.end());
    EXPECT_EQ(m_boxes.boxes, std::vector<std::u16string>{});
    EXPECT_FALSE(fs::exists(patch));
  }
}

}  // namespace
}  // namespace update::testing
