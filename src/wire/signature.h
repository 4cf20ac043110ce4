// Signed downloads. Every file the update server streams ends with a
// 180-byte signature block (layout in doc/formats/signature_block.md):
//
//   magic "~Tumbly signed~\n" | format u32 = 1 | name, UTF-8, NUL-padded to 64 |
//   version u32 | payload length u64 | Ed25519ph signature (64) |
//   block length u32 = 180 | magic again                       (little-endian)
//
// The signature is libsodium's multi-part Ed25519 (crypto_sign_init /
// update / final_*, that is Ed25519ph) over the payload followed by the
// block's first 96 bytes, so files of any size are signed and checked while
// streaming them from disk.
//
// Nothing here deletes a file: the caller decides what happens to a file
// that is refused. Every failure is a one-line message naming the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace wire {

inline constexpr std::string_view kSignatureMagic = "~Tumbly signed~\n";
inline constexpr std::uint32_t kSignatureFormat = 1;
inline constexpr std::size_t kSignedNameBytes = 64;  // at most 63 bytes of UTF-8 and a NUL
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kSignatureBlockSize = 180;
// Offsets inside the block.
inline constexpr std::size_t kSigFormatOffset = 16;
inline constexpr std::size_t kSigNameOffset = 20;
inline constexpr std::size_t kSigVersionOffset = 84;
inline constexpr std::size_t kSigPayloadLengthOffset = 88;
inline constexpr std::size_t kSigSignatureOffset = 96;  // also the signed prefix's length
inline constexpr std::size_t kSigBlockLengthOffset = 160;
inline constexpr std::size_t kSigTrailerOffset = 164;

// The name a signed updater build carries.
inline constexpr std::string_view kUpdaterSignedName = "TumblyUpdater.exe";

inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSecretKeyBytes = 64;
using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;

// The secret key wipes itself when it goes away.
class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey();
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;

  std::span<std::uint8_t, kSecretKeyBytes> bytes() { return m_bytes; }
  std::span<const std::uint8_t, kSecretKeyBytes> bytes() const { return m_bytes; }
  PublicKey public_key() const;

 private:
  std::array<std::uint8_t, kSecretKeyBytes> m_bytes{};
};

struct KeyPair {
  PublicKey public_key{};
  SecretKey secret_key;
};

KeyPair GenerateKeyPair();

// Keys as text: the public key is 64 hex digits (the form of the setting
// security.publisher_key), the secret key 128.
std::string PublicKeyToHex(const PublicKey& key);
platform::Result<PublicKey> ParsePublicKey(std::string_view hex);
platform::Result<SecretKey> ParseSecretKey(std::string_view hex);
std::string SecretKeyToHex(const SecretKey& key);

// Key files: one line of hex. The secret file is created with mode 0600;
// neither function overwrites an existing file.
platform::Status WritePublicKeyFile(const std::string& path, const PublicKey& key);
platform::Status WriteSecretKeyFile(const std::string& path, const SecretKey& key);
platform::Result<PublicKey> ReadPublicKeyFile(const std::string& path);
platform::Result<SecretKey> ReadSecretKeyFile(const std::string& path);

// Appends a signature block to `path` for `name` (at most 63 bytes of
// UTF-8) and `version`. A file that already ends with a signature block is
// refused rather than signed twice.
platform::Status SignFile(const std::string& path, const SecretKey& key, std::string_view name,
                          std::uint32_t version);

// A signature block over bytes held in memory (a manifest signed on its
// own, so that it can be trusted before the file that carries it is
// whole): the same block and signature as SignFile's over a file holding
// exactly `payload`.
platform::Result<std::string> SignBytes(std::string_view payload, const SecretKey& key,
                                        std::string_view name, std::uint32_t version);

// What an intact block says, read without checking the signature.
struct SignatureInfo {
  std::string name;
  std::uint32_t version = 0;
  std::uint64_t payload_length = 0;
};

// Reads and checks the shape of the block at the end of `path` (magic,
// format, lengths). A missing block: "<path>: not signed"; a malformed one:
// "<path>: damaged signature block (...)".
platform::Result<SignatureInfo> ReadSignatureBlock(const std::string& path);

// Checks `path` against `key` without changing it: the block's shape, the
// signature over the whole file, then the name and version it carries.
platform::Result<SignatureInfo> CheckSignature(const std::string& path, const PublicKey& key);

// Checks a block from SignBytes against `payload` and `key`: its shape, its
// payload length, the signature. `what` names the bytes in the messages.
platform::Result<SignatureInfo> CheckBytes(std::string_view payload, std::string_view block,
                                           const PublicKey& key, const std::string& what);

struct Expectation {
  std::string_view name;            // the name the exchange knows the file by
  std::uint32_t announced_version;  // the version the server announced
  std::uint32_t installed_version;  // the version installed now; the new one must be above it
};

// The updater's check of a download: signature, expected name, announced
// version, no rollback. On success the block is stripped (the file is
// truncated to its payload). On failure the file is left as it was.
platform::Status VerifyDownload(const std::string& path, const PublicKey& key,
                                const Expectation& expect);

// The same with the publisher key as the setting security.publisher_key
// gives it, in hex. An empty key refuses every download.
platform::Status VerifyDownload(const std::string& path, std::string_view publisher_key,
                                const Expectation& expect);

}  // namespace wire
