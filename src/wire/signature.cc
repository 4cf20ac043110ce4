/*
 * Signs files and in-memory bytes with a fixed-size block, checks such blocks, and reads and
 * writes the keys as hex text. Signing and checking feed the same bytes to libsodium in the same
 * order, the payload first and then the block's first 96 bytes, so a change to that order or to
 * the layout has to be made on both sides at once. For files, ReadBlock judges the shape,
 * CheckOpened adds the signature, and VerifyDownload compares name and versions only after that,
 * before it cuts the block off. Failures come back as Status or Result values, except that a
 * failed libsodium start aborts the process.
 */
#include "wire/signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/byte_order.h"
#include "platform/fd_io.h"
#include "platform/settings.h"
#include "platform/unique_fd.h"

namespace wire {
namespace {

using platform::LoadLe32;
using platform::LoadLe64;
using platform::Result;
using platform::Status;
using platform::StoreLe32;
using platform::StoreLe64;

// 1 MiB per read, so memory use stays the same however large the payload is.
constexpr std::size_t kReadChunk = 1 << 20;

// The function-local static runs sodium_init on the first call and keeps its answer for later
// ones. Entry points that generate keys, sign or verify call this before any other libsodium work.
void InitSodium() {
  // sodium_init is idempotent and thread-safe; it fails only without a
  // source of randomness, which signing cannot do without.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

using Fd = platform::UniqueFd;

// Reads errno at the moment of the call, so it must run before anything else that may overwrite
// the failed call's value.
std::string Errno() { return std::strerror(errno); }

Status Fail(const std::string& path, const std::string& what) {
  return Status::Error(path + ": " + what);
}

using Block = std::array<std::uint8_t, kSignatureBlockSize>;

// The caller keeps offset + 16 within the block; the offsets in use are 0 and 164, and 164 + 16 is
// exactly 180.
bool HasMagicAt(const Block& block, std::size_t offset) {
  return std::memcmp(block.data() + offset, kSignatureMagic.data(), kSignatureMagic.size()) == 0;
}

// Feeds `length` bytes from the start of `fd` into the signature state.
Status HashPayload(int fd, std::uint64_t length, crypto_sign_state& state,
                   const std::string& path) {
  std::vector<std::uint8_t> buffer(kReadChunk);
  std::uint64_t done = 0;
  while (done < length) {
    // The last round asks only for what is left: 2,500,000 bytes are read as 1,048,576, again
    // 1,048,576, then 402,848. A length of 0 skips the loop and adds nothing to the hash.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, length - done));
    ssize_t got = platform::PreadAll(fd, buffer.data(), want, done);
    if (got < 0) return Fail(path, "cannot read: " + Errno());
    // A short count means the file ended before the length measured earlier. Going on would hash
    // fewer bytes than the block declares.
    if (static_cast<std::size_t>(got) < want) return Fail(path, "file shrank while it was read");
    crypto_sign_update(&state, buffer.data(), static_cast<unsigned long long>(got));
    done += static_cast<std::uint64_t>(got);
  }
  return Status::Ok();
}

// Keeps the raw bytes next to the parsed fields, because verification hashes the block's prefix
// exactly as it was stored, not a rebuilt copy.
struct OpenedBlock {
  Block block{};
  SignatureInfo info;
};

// Success means only that the shape is intact; the fields are unproven until CheckOpened has
// verified the signature. SignFile also calls this, to find out whether a file already carries a
// block.
Result<OpenedBlock> ReadBlock(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(path, "cannot read: " + Errno());
  // The block is located from st_size, which gives a usable content length only for regular files.
  if (!S_ISREG(st.st_mode)) return Fail(path, "not a regular file");
  auto size = static_cast<std::uint64_t>(st.st_size);
  OpenedBlock opened;
  Block& block = opened.block;
  // Must come before the subtraction below, which is unsigned and would wrap for a shorter file. A
  // file of exactly 180 bytes passes and has an empty payload.
  if (size < kSignatureBlockSize) return Fail(path, "not signed (no signature block)");
  ssize_t got = platform::PreadAll(fd, block.data(), block.size(), size - kSignatureBlockSize);
  if (got < 0) return Fail(path, "cannot read: " + Errno());
  if (static_cast<std::size_t>(got) < block.size())
    return Fail(path, "file shrank while it was read");
  // The trailing magic is tested first because it separates the two kinds of refusal: without it
  // the file counts as unsigned, with it any later mismatch is reported as damage.
  if (!HasMagicAt(block, kSigTrailerOffset)) return Fail(path, "not signed (no signature block)");
  auto damaged = [&](const std::string& why) {
    return Fail(path, "damaged signature block (" + why + ")");
  };
  if (LoadLe32(block.data() + kSigBlockLengthOffset) != kSignatureBlockSize) {
    return damaged("block length");
  }
  if (!HasMagicAt(block, 0)) return damaged("leading magic");
  if (LoadLe32(block.data() + kSigFormatOffset) != kSignatureFormat) return damaged("format");
  const std::uint8_t* name = block.data() + kSigNameOffset;
  // The search stops at the 64-byte field, so a name without a terminator is refused rather than
  // read on into the version bytes.
  const void* nul = std::memchr(name, 0, kSignedNameBytes);
  if (nul == nullptr) return damaged("name");
  opened.info.name.assign(reinterpret_cast<const char*>(name),
                          static_cast<const std::uint8_t*>(nul) - name);
  opened.info.version = LoadLe32(block.data() + kSigVersionOffset);
  opened.info.payload_length = LoadLe64(block.data() + kSigPayloadLengthOffset);
  // Ties the block to this file's size. For 1000 payload bytes the signed file has 1180, the block
  // starts at 1000, and the stored length must be 1000; bytes added or lost in front of the block
  // break the match.
  if (opened.info.payload_length != size - kSignatureBlockSize) return damaged("payload length");
  return opened;
}

// Works on an open descriptor so that VerifyDownload can check and then truncate the same file,
// even if the path is replaced in between.
Result<SignatureInfo> CheckOpened(int fd, const std::string& path, const PublicKey& key) {
  auto opened = ReadBlock(fd, path);
  if (!opened) return opened.status();
  crypto_sign_state state;
  crypto_sign_init(&state);
  if (Status s = HashPayload(fd, opened->info.payload_length, state, path); !s) return s;
  // The 96 bytes cover the magic, format, name, version and payload length, so none of them can
  // change without breaking the signature. The block length and trailing magic lie outside, but
  // ReadBlock has already compared them with constants.
  crypto_sign_update(&state, opened->block.data(), kSigSignatureOffset);
  if (crypto_sign_final_verify(&state, opened->block.data() + kSigSignatureOffset, key.data()) !=
      0) {
    return Fail(path, "signature does not match the publisher key");
  }
  return opened->info;
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
  // sodium_bin2hex also writes a terminating NUL, hence the extra byte that pop_back removes: 32
  // key bytes need 65 characters here and leave 64.
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  hex.pop_back();
  return hex;
}

// Exactly `out.size()` bytes of hex, surrounding white space ignored.
bool FromHex(std::string_view hex, std::span<std::uint8_t> out) {
  while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.remove_suffix(1);
  // The cast to unsigned char matters: isspace is undefined for negative values, which plain char
  // can hold.
  while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.front()))) {
    hex.remove_prefix(1);
  }
  // Measured after trimming, so a line ending does not count, while white space between digits
  // does and leads to a refusal.
  if (hex.size() != out.size() * 2) return false;
  std::size_t written = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, sodium_hex2bin can return 0 after stopping at a character
  // that is not hex. With a 'g' as the 11th character it stops after 5 bytes, so the count and end
  // position below have to be checked as well.
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &written, &end) !=
      0) {
    return false;
  }
  return written == out.size() && end == hex.data() + hex.size();
}

Status WriteKeyFile(const std::string& path, const std::string& text, mode_t mode) {
  // O_EXCL makes the existence test and the creation one step, so a file that appears just before
  // the call is still not overwritten.
  Fd fd(platform::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, mode));
  if (!fd.valid()) {
    if (errno == EEXIST) return Fail(path, "already exists; not overwriting a key");
    return Fail(path, "cannot create: " + Errno());
  }
  // The mode given to open is subject to the umask; make it exact.
  if (!platform::SetFileMode(fd.get(), mode)) return Fail(path, "cannot set mode: " + Errno());
  std::string line = text + "\n";
  // The sync makes a failure to reach the disk show up here as an error, rather than after the
  // caller has been told the key is stored.
  if (!platform::WriteAll(fd.get(), line) || !platform::SyncFile(fd.get())) {
    return Fail(path, "cannot write: " + Errno());
  }
  return Status::Ok();
}

Result<std::string> ReadKeyText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(path, "cannot open key file");
  std::string text;
  // Only the first line is used. An empty file yields an empty string, which the key parsers then
  // refuse for its length.
  std::getline(in, text);
  return text;
}

}  // namespace

// sodium_memzero is used because a plain memset on memory about to disappear may be optimised
// away.
SecretKey::~SecretKey() { sodium_memzero(m_bytes.data(), m_bytes.size()); }

// Moving a std::array copies its bytes, so the source must be wiped or the key would exist twice.
SecretKey::SecretKey(SecretKey&& other) noexcept : m_bytes(other.m_bytes) {
  sodium_memzero(other.m_bytes.data(), other.m_bytes.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this test a self-move would wipe the only copy of the key.
  if (this != &other) {
    m_bytes = other.m_bytes;
    sodium_memzero(other.m_bytes.data(), other.m_bytes.size());
  }
  return *this;
}

PublicKey SecretKey::public_key() const {
  PublicKey key{};
  // libsodium's 64-byte secret key holds the public key in its second half, so this extracts it
  // and cannot fail.
  crypto_sign_ed25519_sk_to_pk(key.data(), m_bytes.data());
  return key;
}

KeyPair GenerateKeyPair() {
  InitSodium();
  KeyPair pair;
  // Fills both halves of the pair in place, the secret one straight into the SecretKey that will
  // wipe it.
  crypto_sign_keypair(pair.public_key.data(), pair.secret_key.bytes().data());
  return pair;
}

std::string PublicKeyToHex(const PublicKey& key) { return ToHex(key); }
std::string SecretKeyToHex(const SecretKey& key) { return ToHex(key.bytes()); }

Result<PublicKey> ParsePublicKey(std::string_view hex) {
  PublicKey key{};
  if (!FromHex(hex, key)) return Status::Error("a public key is 64 hex digits");
  return key;
}

Result<SecretKey> ParseSecretKey(std::string_view hex) {
  SecretKey key;
  // On failure the partly decoded bytes go with `key`, whose destructor wipes them.
  if (!FromHex(hex, key.bytes())) return Status::Error("a secret key is 128 hex digits");
  return key;
}

Status WritePublicKeyFile(const std::string& path, const PublicKey& key) {
  return WriteKeyFile(path, PublicKeyToHex(key), 0644);
}

Status WriteSecretKeyFile(const std::string& path, const SecretKey& key) {
  std::string hex = SecretKeyToHex(key);
  // The status is held until the hex string has been wiped, so a failed write clears it too.
  Status status = WriteKeyFile(path, hex, 0600);
  sodium_memzero(hex.data(), hex.size());
  return status;
}

Result<PublicKey> ReadPublicKeyFile(const std::string& path) {
  auto text = ReadKeyText(path);
  if (!text) return text.status();
  auto key = ParsePublicKey(*text);
  // The parser knows only the text, so the path is put in front of its message here.
  if (!key) return Fail(path, key.message());
  return key;
}

Result<SecretKey> ReadSecretKeyFile(const std::string& path) {
  auto text = ReadKeyText(path);
  if (!text) return text.status();
  auto key = ParseSecretKey(*text);
  // Wiped before the result is looked at, so text that failed to parse is cleared as well.
  sodium_memzero(text->data(), text->size());
  if (!key) return Fail(path, key.message());
  return key;
}

Status SignFile(const std::string& path, const SecretKey& key, std::string_view name,
                std::uint32_t version) {
  InitSodium();
  // 63 bytes leave room for the NUL that readers search for. A NUL inside the name would cut it
  // short on reading: "ab", NUL, "cd" would come back as "ab".
  if (name.empty() || name.size() >= kSignedNameBytes || name.find('\0') != name.npos) {
    return Fail(path, "the signed name must be 1 to 63 bytes");
  }
  Fd fd(platform::OpenFile(path, O_RDWR));
  if (!fd.valid()) return Fail(path, "cannot open: " + Errno());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(path, "not a regular file");
  // Success is the refusal here: a block that ReadBlock accepts means the file is signed already.
  if (ReadBlock(fd.get(), path).ok()) return Fail(path, "already signed");
  auto payload_length = static_cast<std::uint64_t>(st.st_size);

  // Starting from zeros supplies the name's padding and terminator. The padding is part of the
  // signed prefix, so it has to be the same bytes when verified.
  Block block{};
  std::memcpy(block.data(), kSignatureMagic.data(), kSignatureMagic.size());
  StoreLe32(block.data() + kSigFormatOffset, kSignatureFormat);
  std::memcpy(block.data() + kSigNameOffset, name.data(), name.size());
  StoreLe32(block.data() + kSigVersionOffset, version);
  StoreLe64(block.data() + kSigPayloadLengthOffset, payload_length);
  StoreLe32(block.data() + kSigBlockLengthOffset, kSignatureBlockSize);
  std::memcpy(block.data() + kSigTrailerOffset, kSignatureMagic.data(), kSignatureMagic.size());

  crypto_sign_state state;
  crypto_sign_init(&state);
  // Nothing has been written yet, so a read error up to this point leaves the file untouched.
  if (Status s = HashPayload(fd.get(), payload_length, state, path); !s) return s;
  crypto_sign_update(&state, block.data(), kSigSignatureOffset);
  crypto_sign_final_create(&state, block.data() + kSigSignatureOffset, nullptr, key.bytes().data());

  // Writing at payload_length, the old end of the file, appends the block without touching the
  // payload.
  if (!platform::PwriteAll(fd.get(), block.data(), block.size(), payload_length) ||
      !platform::SyncFile(fd.get())) {
    // Leave the file as it was rather than half signed.
    if (!platform::TruncateFile(fd.get(), payload_length)) {
      return Fail(path, "cannot append the signature, and cannot undo: " + Errno());
    }
    return Fail(path, "cannot append the signature: " + Errno());
  }
  return Status::Ok();
}

Result<std::string> SignBytes(std::string_view payload, const SecretKey& key, std::string_view name,
                              std::uint32_t version) {
  InitSodium();
  if (name.empty() || name.size() >= kSignedNameBytes || name.find('\0') != name.npos) {
    return Status::Error("the signed name must be 1 to 63 bytes");
  }
  // The fields must be filled just as in SignFile, since both kinds of block share one format.
  Block block{};
  std::memcpy(block.data(), kSignatureMagic.data(), kSignatureMagic.size());
  StoreLe32(block.data() + kSigFormatOffset, kSignatureFormat);
  std::memcpy(block.data() + kSigNameOffset, name.data(), name.size());
  StoreLe32(block.data() + kSigVersionOffset, version);
  StoreLe64(block.data() + kSigPayloadLengthOffset, payload.size());
  StoreLe32(block.data() + kSigBlockLengthOffset, kSignatureBlockSize);
  std::memcpy(block.data() + kSigTrailerOffset, kSignatureMagic.data(), kSignatureMagic.size());
  crypto_sign_state state;
  crypto_sign_init(&state);
  crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(payload.data()),
                     payload.size());
  crypto_sign_update(&state, block.data(), kSigSignatureOffset);
  crypto_sign_final_create(&state, block.data() + kSigSignatureOffset, nullptr, key.bytes().data());
  // The block contains NUL bytes, so it is built with an explicit size and callers must go by
  // size() too.
  return std::string(reinterpret_cast<const char*>(block.data()), block.size());
}

Result<SignatureInfo> CheckBytes(std::string_view payload, std::string_view bytes,
                                 const PublicKey& key, const std::string& what) {
  InitSodium();
  Block block{};
  // The block arrives on its own rather than at a file's end, so its length must be exactly 180;
  // this also bounds the copy below.
  if (bytes.size() != block.size()) return Fail(what, "damaged signature block (length)");
  std::memcpy(block.data(), bytes.data(), block.size());
  auto damaged = [&](const std::string& why) {
    return Fail(what, "damaged signature block (" + why + ")");
  };
  if (!HasMagicAt(block, 0) || !HasMagicAt(block, kSigTrailerOffset)) return damaged("magic");
  if (LoadLe32(block.data() + kSigBlockLengthOffset) != kSignatureBlockSize) {
    return damaged("block length");
  }
  if (LoadLe32(block.data() + kSigFormatOffset) != kSignatureFormat) return damaged("format");
  const std::uint8_t* name = block.data() + kSigNameOffset;
  const void* nul = std::memchr(name, 0, kSignedNameBytes);
  if (nul == nullptr) return damaged("name");
  SignatureInfo info;
  info.name.assign(reinterpret_cast<const char*>(name),
                   static_cast<const std::uint8_t*>(nul) - name);
  info.version = LoadLe32(block.data() + kSigVersionOffset);
  info.payload_length = LoadLe64(block.data() + kSigPayloadLengthOffset);
  // Compared before any hashing, so a block made for a payload of another length is refused
  // cheaply and with a clearer message.
  if (info.payload_length != payload.size()) return damaged("payload length");
  crypto_sign_state state;
  crypto_sign_init(&state);
  crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(payload.data()),
                     payload.size());
  crypto_sign_update(&state, block.data(), kSigSignatureOffset);
  if (crypto_sign_final_verify(&state, block.data() + kSigSignatureOffset, key.data()) != 0) {
    return Fail(what, "signature does not match the publisher key");
  }
  return info;
}

// Needs no InitSodium, as it only parses. The name and version it returns are claims that no key
// has confirmed.
Result<SignatureInfo> ReadSignatureBlock(const std::string& path) {
  Fd fd(platform::OpenFile(path, O_RDONLY));
  if (!fd.valid()) return Fail(path, "cannot open: " + Errno());
  auto opened = ReadBlock(fd.get(), path);
  if (!opened) return opened.status();
  return opened->info;
}

Result<SignatureInfo> CheckSignature(const std::string& path, const PublicKey& key) {
  InitSodium();
  Fd fd(platform::OpenFile(path, O_RDONLY));
  if (!fd.valid()) return Fail(path, "cannot open: " + Errno());
  return CheckOpened(fd.get(), path, key);
}

Status VerifyDownload(const std::string& path, const PublicKey& key, const Expectation& expect) {
  InitSodium();
  // Opened for writing because a successful check ends in truncating this same descriptor.
  Fd fd(platform::OpenFile(path, O_RDWR));
  if (!fd.valid()) return Fail(path, "cannot open: " + Errno());
  auto info = CheckOpened(fd.get(), path, key);
  if (!info) return info.status();
  // From here on the fields are covered by a verified signature. A genuine file signed under
  // another name is still refused.
  if (info->name != expect.name) {
    return Fail(path,
                "signed for \"" + info->name + "\", expected \"" + std::string(expect.name) + "\"");
  }
  if (info->version != expect.announced_version) {
    return Fail(path, "signed as version " + std::to_string(info->version) +
                          ", but the server announced version " +
                          std::to_string(expect.announced_version));
  }
  // Equal versions are refused too: with 7 installed, a file signed as 7 fails and one signed as 8
  // passes.
  if (info->version <= expect.installed_version) {
    return Fail(path, "version " + std::to_string(info->version) +
                          " is not above the installed version " +
                          std::to_string(expect.installed_version));
  }
  // Removes exactly the block: a signed file of 1180 bytes shrinks to its 1000 payload bytes.
  if (!platform::TruncateFile(fd.get(), info->payload_length) || !platform::SyncFile(fd.get())) {
    return Fail(path, "cannot strip the signature block: " + Errno());
  }
  return Status::Ok();
}

Status VerifyDownload(const std::string& path, std::string_view publisher_key,
                      const Expectation& expect) {
  // The parser would refuse an empty key as well, but with a message about digits; this one tells
  // the operator which setting to fill in.
  if (publisher_key.empty()) {
    return Fail(path, "refused: the publisher key (" +
                          std::string(platform::setting::kPublisherKey) + ") is not configured");
  }
  auto key = ParsePublicKey(publisher_key);
  if (!key) return Fail(path, std::string(platform::setting::kPublisherKey) + ": " + key.message());
  return VerifyDownload(path, *key, expect);
}

}  // namespace wire
