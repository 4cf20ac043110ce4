// The signature block parser and verifier with a fixed test key. The first
// byte chooses: even, the input is the file as downloaded (block and all);
// odd, the rest is a payload that is signed first with the test key and a
// name and version from the input, then has one byte flipped at a place
// the input picks (or none). A check must never accept a file whose bytes
// differ from what was signed, and success strips exactly the block.
#include <cstdint>
#include <string>

#include "fuzz_content.h"
#include "fuzz_support.h"
#include "wire/signature.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Init();
  fuzz::TestKeys();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto folder = fuzz::FreshFolder("signature");
  const std::string path = (folder / "download.bin").string();
  const bool sign = (data[0] & 1) != 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);

  std::string name = "main";
  std::uint32_t version = 5;
  std::size_t flip = SIZE_MAX;
  std::string payload;
  if (sign) {
    // version u16, flip position u16 (0xFFFF: none), name choice, 4 name
    // bytes, the payload.
    if (rest.size() < 9) return 0;
    version = rest[0] | (rest[1] << 8);
    flip = rest[2] | (rest[3] << 8);
    if (flip == 0xFFFF) flip = SIZE_MAX;
    if (rest[4] & 1) name.assign(reinterpret_cast<const char*>(rest.data() + 5), 4);
    payload.assign(reinterpret_cast<const char*>(rest.data() + 9), rest.size() - 9);
    fuzz::WriteBytes(
        path, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    if (!wire::SignFile(path, fuzz::TestKeys().secret_key, name, version).ok()) return 0;
    auto file = fuzz::ReadBytes(path);
    if (flip < file.size()) {
      file[flip] ^= 0x01;
      fuzz::WriteBytes(path, file);
    }
  } else {
    fuzz::WriteBytes(path, rest);
  }

  auto info = wire::ReadSignatureBlock(path);
  auto checked = wire::CheckSignature(path, fuzz::TestKeys().public_key);
  if (checked.ok()) {
    fuzz::Require(info.ok(), "a file that checks has a readable block");
    fuzz::Require(
        checked->payload_length + wire::kSignatureBlockSize == fuzz::ReadBytes(path).size(),
        "the block's length matches the file");
  }
  if (sign && flip != SIZE_MAX && flip < payload.size() + wire::kSignatureBlockSize) {
    fuzz::Require(!checked.ok(), "a changed byte is never accepted");
  }

  const std::string expected_name = checked.ok() ? checked->name : name;
  const std::uint32_t announced = checked.ok() ? checked->version : version;
  auto verified =
      wire::VerifyDownload(path, fuzz::TestKeys().public_key,
                           {expected_name, announced, announced == 0 ? 0 : announced - 1});
  if (verified.ok()) {
    fuzz::Require(checked.ok(), "verify accepts only what check accepts");
    fuzz::Require(fuzz::ReadBytes(path).size() == checked->payload_length,
                  "verify strips exactly the block");
    if (sign && flip == SIZE_MAX) {
      auto now = fuzz::ReadBytes(path);
      fuzz::Require(std::string(now.begin(), now.end()) == payload, "the payload is kept");
    }
  }
  return 0;
}
