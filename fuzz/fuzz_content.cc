/*
 * Writes signed files to disk with one key pair derived from a constant seed, so that two runs
 * give the same keys. MakeContentFolder lays out a small server folder through WriteSigned, which
 * stores the bytes and then has SignFile sign them with the TestKeys secret key. Require aborts
 * the process when libsodium does not start or a signing fails.
 */
#include "fuzz_content.h"

#include <sodium.h>

#include <cstring>
#include <fstream>

#include "fuzz_support.h"

namespace fuzz {

const wire::KeyPair& TestKeys() {
  static const wire::KeyPair keys = [] {
    // sodium_init gives 1 when the library was started before, so only a negative result is a
    // failure.
    fuzz::Require(sodium_init() >= 0, "libsodium");
    wire::KeyPair pair;
    unsigned char seed[crypto_sign_SEEDBYTES];
    // The text is exactly 32 characters, the size of a seed; its closing NUL is not copied.
    // Another text gives other keys and so other signatures.
    std::memcpy(seed, "tumbly fuzz test key, signs none", sizeof seed);
    crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.bytes().data(), seed);
    return pair;
  }();
  return keys;
}

void WriteSigned(const std::filesystem::path& path, const std::string& bytes,
                 const std::string& name, std::uint32_t version) {
  std::filesystem::create_directories(path.parent_path());
  {
    // The inner block closes the stream, so the bytes are flushed before SignFile opens the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  auto status = wire::SignFile(path.string(), TestKeys().secret_key, name, version);
  Require(status.ok(), "test file signed");
}

const char kExampleManifest[] =
    "[updater]\n"
    "version=12\n"
    "file=updater/TumblyUpdater-12.exe\n"
    "\n"
    "[product Tumbly/main]\n"
    "version=5\n"
    "sub_products=maps;sounds\n"
    "patch.0=main/full-5.zip\n"
    "patch.4=main/4-to-5.zip\n"
    "\n"
    "[product Tumbly/maps]\n"
    "version=2\n"
    "patch.0=maps/full-2.zip\n"
    "\n"
    "[product Tumbly/sounds]\n"
    "version=7\n"
    "patch.0=sounds/full-7.zip\n";

void MakeContentFolder(const std::filesystem::path& root) {
  WriteSigned(root / "updater/TumblyUpdater-12.exe", std::string(3000, 'u'), "TumblyUpdater.exe",
              12);
  WriteSigned(root / "main/full-5.zip", std::string(5000, 'f'), "main", 5);
  WriteSigned(root / "main/4-to-5.zip", std::string(700, 'p'), "main", 5);
  // For manifests with a staged rollout.
  WriteSigned(root / "main/full-4.zip", std::string(4000, 'g'), "main", 4);
  WriteSigned(root / "maps/full-2.zip", std::string(200, 'm'), "maps", 2);
  WriteSigned(root / "sounds/full-7.zip", std::string(90000, 's'), "sounds", 7);
  std::ofstream(root / "manifest.ini", std::ios::binary | std::ios::trunc) << kExampleManifest;
}

}  // namespace fuzz
