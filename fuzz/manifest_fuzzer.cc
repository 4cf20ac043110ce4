// The server's manifest.ini checks: the input is the manifest of a content
// folder that holds the example's signed files (and a file outside it, a
// link out of it). Loading either fails with one line naming the manifest,
// or every file it serves lies inside the folder, is a regular file and
// carries the name and version its section asks for.
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "fuzz_content.h"
#include "fuzz_support.h"
#include "server/content.h"

namespace fs = std::filesystem;

namespace {

const fs::path& Root() {
  static const fs::path root = [] {
    auto base = fuzz::FreshFolder("manifest");
    fuzz::MakeContentFolder(base / "root");
    fuzz::WriteSigned(base / "outside.zip", "outside", "main", 5);
    fs::create_directory_symlink("..", base / "root" / "up");
    return base / "root";
  }();
  return root;
}

bool Inside(const fs::path& root, const std::string& path) {
  auto canonical = fs::weakly_canonical(path);
  auto base = fs::weakly_canonical(root);
  auto mismatch = std::mismatch(base.begin(), base.end(), canonical.begin(), canonical.end());
  return mismatch.first == base.end();
}

void CheckServed(const server::ServedFile& file, const std::string& name, std::uint32_t version) {
  fuzz::Require(Inside(Root(), file.path), "served files lie inside the content folder");
  fuzz::Require(fs::is_regular_file(file.path), "served files are regular files");
  auto info = wire::CheckSignature(file.path, fuzz::TestKeys().public_key);
  fuzz::Require(info.ok() && info->name == name && info->version == version,
                "served files carry the name and version asked for");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Init();
  Root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::WriteBytes(Root() / server::kManifestName, {data, size});
  auto content = server::LoadContent(Root().string(), &fuzz::TestKeys().public_key);
  if (!content.ok()) {
    fuzz::Require(content.status().message().find('\n') == std::string::npos,
                  "an error is one line");
    return 0;
  }
  if (content->updater) {
    CheckServed(content->updater->file, "TumblyUpdater.exe", content->updater->version);
  }
  for (const auto& [key, product] : content->products) {
    fuzz::Require(product.version >= 1 && product.sub_products.size() <= 8,
                  "versions and sub-product lists in range");
    for (const auto& [from, file] : product.patches) {
      fuzz::Require(from < product.version, "a patch comes from an older version");
      CheckServed(file, product.name, product.version);
    }
  }
  (void)server::DescribeContent(*content);
  return 0;
}
