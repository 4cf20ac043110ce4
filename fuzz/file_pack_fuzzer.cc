// The system's own archive: open, list, read every entry, add one, remove
// one, and open again. Reads never go past an entry; after a successful
// add and remove the reopened archive holds the new entry's bytes and no
// longer the removed one, and every other entry is unchanged.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "filesys/file_pack.h"
#include "fuzz_support.h"
#include "platform/wide_string.h"

using filesys::FilePack;

namespace {

// Names are asked for through a C string, in slash form: a stored name with
// a NUL, or with "\" (stored as it came, looked up as "/"), cannot be asked
// for by the name listed; such entries are listed only.
bool Addressable(const std::u16string& name) {
  return name.find_first_of(std::u16string_view(u"\0\\", 2)) == std::u16string::npos;
}

std::map<std::u16string, std::string> ReadAll(FilePack& pack) {
  std::map<std::u16string, std::string> contents;
  for (const auto& entry : pack.Entries()) {
    if (!Addressable(entry.name)) continue;
    auto handle = pack.OpenEntry(entry.name.c_str(), u"rb");
    if (!handle) continue;
    std::string bytes(entry.size + 16, '\0');
    std::size_t n = handle->Read(bytes.data(), 1, bytes.size());
    fuzz::Require(n <= entry.size, "a read stops at the entry's end");
    fuzz::Require(handle->GetLength() == entry.size, "the length is the listed size");
    bytes.resize(n);
    contents.emplace(entry.name, std::move(bytes));
  }
  return contents;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto folder = fuzz::FreshFolder("filepack");
  fuzz::WriteBytes(folder / "data.pak", {data, size});
  const std::u16string path = platform::Utf8ToUtf16((folder / "data.pak").string());

  FilePack pack;
  const bool opened = pack.Open(path.c_str());
  if (!pack.IsOpen()) return 0;
  auto before = ReadAll(pack);
  if (!opened || pack.IsReadOnly()) return 0;

  const std::u16string added = u"fuzz\\added.bin";
  const std::string bytes(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 500));
  {
    auto handle = pack.OpenEntry(added.c_str(), u"wb");
    fuzz::Require(handle != nullptr, "an entry can be written");
    fuzz::Require(handle->Write(bytes.data(), 1, bytes.size()) == bytes.size(), "written whole");
    handle->Close();
  }
  before[u"fuzz/added.bin"] = bytes;
  // A nameless record has no byte to mark deleted, so it cannot be removed.
  auto victim = std::find_if(before.begin(), before.end(), [](const auto& entry) {
    return !entry.first.empty() && Addressable(entry.first) && entry.first != u"fuzz/added.bin";
  });
  if (victim != before.end()) {
    const std::u16string removed = victim->first;
    fuzz::Require(pack.RemoveEntry(removed.c_str()), "a listed entry can be removed");
    before.erase(removed);
  }
  pack.Close();

  FilePack again;
  fuzz::Require(again.Open(path.c_str()), "the archive opens again after writing");
  fuzz::Require(ReadAll(again) == before, "entries after add and remove are as expected");
  return 0;
}
