// The delete list: the input is _dellist.dat (first byte: even ANSI, odd
// UTF-16 LE with its mark) in a game folder that holds some files, and a
// sibling folder and a symbolic link out of the game folder. Whatever the
// list says, nothing outside the game folder is removed, and the list
// itself is gone afterwards.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "fuzz_support.h"
#include "install/delete_list.h"
#include "platform/wide_string.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto base = fuzz::FreshFolder("dellist");
  const fs::path game = base / "game";
  const fs::path outside = base / "outside";
  for (const char* dir : {"game/data/maps", "game/empty", "outside/keep"}) {
    fs::create_directories(base / dir);
  }
  const std::uint8_t x[] = {'x'};
  for (const char* file : {"game/a.txt", "game/data/b.dat", "game/data/maps/c.map",
                           "outside/secret.txt", "outside/keep/d.txt", "top.txt"}) {
    fuzz::WriteBytes(base / file, x);
  }
  fs::create_directory_symlink("../outside", game / "link");

  std::vector<std::uint8_t> bytes;
  if (data[0] & 1) bytes = {0xFF, 0xFE};
  bytes.insert(bytes.end(), data + 1, data + size);
  fuzz::WriteBytes(game / "_dellist.dat", bytes);

  install::ApplyDeleteListIn(platform::Utf8ToUtf16(game.string()), 3);

  for (const char* kept : {"outside/secret.txt", "outside/keep/d.txt", "top.txt"}) {
    fuzz::Require(fs::exists(base / kept), "nothing outside the game folder is removed");
  }
  fuzz::Require(fs::is_symlink(game / "link") || !fs::exists(game / "link"),
                "the link is not replaced by something else");
  fuzz::Require(!fs::exists(game / "_dellist.dat"), "the list is deleted after use");
  return 0;
}
