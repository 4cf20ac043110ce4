// The game archive: tables, Load, GetFileData of every member, and a
// write-back of the archive with one member replaced. A write-back that
// succeeds must read back: the replaced member with its new bytes, every
// other member as it decoded before.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/data_stream.h"
#include "engine/exception.h"
#include "engine/pack_file.h"
#include "fuzz_support.h"
#include "platform/wide_string.h"

namespace {

using Vela3D::PackFile;

// The decoded bytes of a member, or nothing when it does not decode.
std::optional<std::string> Contents(PackFile& pack, Vela3D::_ArchiveFileInfo& info) {
  Vela3D::DataStream* data = pack.GetFileData(&info);
  if (data == nullptr) return std::nullopt;
  std::string bytes(data->GetSize(), '\0');
  data->Seek(0);
  fuzz::Require(data->Read(bytes.data(), data->GetSize()) == data->GetSize(),
                "a decoded member reads whole");
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto folder = fuzz::FreshFolder("pack");
  fuzz::WriteBytes(folder / "in.pack", {data, size});
  const std::u16string in = platform::Utf8ToUtf16((folder / "in.pack").string());
  const std::u16string out = platform::Utf8ToUtf16((folder / "out.pack").string());
  try {
    PackFile pack(in, u"game");
    const bool loaded = pack.Load();
    std::vector<std::optional<std::string>> before;
    for (auto& info : pack.GetHeader().files) before.push_back(Contents(pack, info));
    if (!loaded || pack.GetHeader().files.empty()) return 0;

    // The replacement: a member picked and new bytes taken from the input.
    auto& files = pack.GetHeader().files;
    auto& target = files[data[size - 1] % files.size()];
    const std::u16string key = target.name;
    std::string replacement(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 300));
    replacement += std::string(data[0] * 97u, 'x');
    // The key may differ from what a lookup finds (case, duplicates): then
    // the member is appended, which the expectations below follow.
    if (!pack.UpdateFile(key, replacement.data(), static_cast<std::uint32_t>(replacement.size()))) {
      return 0;
    }
    std::vector<std::optional<std::string>> expected;
    for (std::size_t i = 0; i < files.size(); ++i) {
      expected.push_back(i >= before.size() || files[i].replaced != 0 ? replacement : before[i]);
    }
    if (!pack.WriteFile(out)) return 0;

    PackFile written(out, u"game");
    fuzz::Require(written.Load(), "a written archive loads");
    fuzz::Require(written.GetHeader().files.size() == files.size(), "no member lost or added");
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto now = Contents(written, written.GetHeader().files[i]);
      fuzz::Require(now.has_value(), "every written member decodes");
      fuzz::Require(now == expected[i], "each member has its new or its old bytes");
    }
  } catch (const Vela3D::Exception&) {
    // Malformed tables are refused by throwing; that is the contract.
  }
  return 0;
}
