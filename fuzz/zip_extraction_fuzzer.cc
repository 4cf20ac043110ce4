// ZIP extraction through ExtractZips: the input is a patch archive for a
// game folder that holds a game archive (resource/mesh.pack), a file and a
// symbolic link that leads out of it. libzip is fuzzed by its own project;
// this is about what we do with what it returns: names, sizes, routing.
// Nothing may be written, changed or removed outside the game folder.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "install/file_writer.h"
#include "install/uninstall_log.h"
#include "platform/wide_string.h"
#include "support/raw_archive.h"

using install::CFileWriter;
using install::UninstallLog;

namespace fs = std::filesystem;

namespace {

const std::string& MeshArchive() {
  static const std::string bytes = [] {
    Vela3D::testing::RawArchive archive;
    archive.dirs = {{u"sub", Vela3D::testing::kTop}};
    archive.members = {{u"old.x", 0, "old", {}, {}},
                       {u"top.x", Vela3D::testing::kTop, "t", {}, {}}};
    return Vela3D::testing::BuildArchive(archive);
  }();
  return bytes;
}

std::span<const std::uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const fs::path& StartFolder() {
  static const fs::path start = fs::current_path();
  return start;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Init();
  StartFolder();
  MeshArchive();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path base = fuzz::FreshFolder("zip");
  const fs::path game = base / "game";
  fs::create_directories(game / "resource");
  fs::create_directories(base / "outside");
  fs::create_directories(base / "temp");
  fuzz::WriteBytes(game / "resource" / "mesh.pack", Span(MeshArchive()));
  fuzz::WriteBytes(base / "outside" / "secret.txt", Span("secret"));
  fs::create_directory_symlink("../outside", game / "link");
  fuzz::WriteBytes(base / "temp" / "patch.zip", {data, size});
  // The game archive index looks for ./resource.
  fuzz::Require(::chdir(game.c_str()) == 0, "into the game folder");

  {
    CFileWriter writer(nullptr);
    UninstallLog log;
    const std::u16string zip = platform::Utf8ToUtf16((base / "temp" / "patch.zip").string());
    const std::u16string target = platform::Utf8ToUtf16(game.string());
    (void)writer.ExtractZips(&zip, &target, &log, 1);
  }

  for (const auto& entry : fs::directory_iterator(base)) {
    const auto name = entry.path().filename();
    fuzz::Require(name == "game" || name == "outside" || name == "temp",
                  "nothing new beside the game folder");
  }
  std::size_t outside = 0;
  for (const auto& entry : fs::recursive_directory_iterator(base / "outside")) {
    (void)entry;
    ++outside;
  }
  fuzz::Require(outside == 1, "nothing new in the folder the link leads to");
  auto secret = fuzz::ReadBytes(base / "outside" / "secret.txt");
  fuzz::Require(std::string(secret.begin(), secret.end()) == "secret",
                "a file outside keeps its bytes");
  for (const auto& entry : fs::directory_iterator(base / "temp")) {
    fuzz::Require(entry.path().filename() == "patch.zip", "nothing new beside the patch");
  }
  // Back where the driver started: its corpus paths may be relative.
  fuzz::Require(::chdir(StartFolder().c_str()) == 0, "back to the start folder");
  return 0;
}
