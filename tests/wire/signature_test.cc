/*
 * Signs real files in a temporary folder and checks them again with VerifyDownload, which cuts the
 * signature block off a good file and leaves a refused one untouched. The fixture gives each test
 * its own folder and key pair, and Signed makes the starting file: a payload followed by the
 * 180-byte block. Tests then damage the file or change the expectation and compare the exact
 * message. The last test does the same with bytes in memory, through SignBytes and CheckBytes.
 */
#include "wire/signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "support/temp_folder.h"

namespace wire {
namespace {

namespace fs = std::filesystem;

class SignatureTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (m_dir / name).string(); }

  std::string Write(const std::string& name, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A payload of `size` bytes signed as `name`, version `version`.
  std::string Signed(const std::string& size_name, std::size_t size, const std::string& name,
                     std::uint32_t version) {
    // size_name is just the file's name on disk; name is what goes into the block, so the two may
    // differ.
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + 3);
    std::string path = Write(size_name, payload);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(SignFile(path, m_keys.secret_key, name, version).ok());
    return path;
  }

  // Members are initialized in declaration order, so m_temp must stay above m_dir, which takes its
  // path.
  support::TempFolder m_temp{"signature_test"};
  const fs::path m_dir = m_temp.path();
  KeyPair m_keys = GenerateKeyPair();
};

TEST_F(SignatureTest, GoodFileIsStrippedToItsExactPayload) {
  // Larger than the read chunk, so signing and checking stream in pieces.
  std::string path = Signed("main", (1 << 20) + 17, "main", 5);
  // Taken before the check, because VerifyDownload shortens the file on success.
  std::string payload = Read(path).substr(0, (1 << 20) + 17);
  EXPECT_EQ(fs::file_size(path), payload.size() + kSignatureBlockSize);

  auto info = ReadSignatureBlock(path);
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->name, "main");
  EXPECT_EQ(info->version, 5u);

  // The expectation holds the name, the version the server announced and the version installed
  // now. Here 5 equals the announced 5 and is above 4, so the file is accepted.
  platform::Status status = VerifyDownload(path, m_keys.public_key, {"main", 5, 4});
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(Read(path), payload);
}

TEST_F(SignatureTest, BlockLayoutIsAsDocumented) {
  std::string path = Signed("f", 10, "TumblyUpdater.exe", 0x01020304);
  std::string block = Read(path).substr(10);
  // Marker at 0, format at 16, a 64-byte name field at 20, version at 84, 8-byte payload length at
  // 88, block length at 160 and the marker again at 164. Numbers are little-endian and the escapes
  // octal: \12 is the payload's 10 bytes, \264 the block's 180. The strings get explicit lengths
  // because they contain NULs.
  ASSERT_EQ(block.size(), 180u);
  EXPECT_EQ(block.substr(0, 16), "~Tumbly signed~\n");
  EXPECT_EQ(block.substr(16, 4), std::string("\1\0\0\0", 4));
  EXPECT_EQ(block.substr(20, 18), std::string("TumblyUpdater.exe\0", 18));
  EXPECT_EQ(block.substr(84, 4), std::string("\4\3\2\1", 4));
  EXPECT_EQ(block.substr(88, 8), std::string("\12\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(block.substr(160, 4), std::string("\264\0\0\0", 4));
  EXPECT_EQ(block.substr(164), "~Tumbly signed~\n");
}

struct RefusalCase {
  const char* what;
  std::function<void(const std::string& path)> damage;  // applied to a file signed "main" v5
  Expectation expect;
  bool other_key;
  const char* message;  // after "<path>: "
};

// Overwrites one byte in place, counted back from the end, where 1 is the last byte. Offset n of
// the block is therefore 180 - n, and 181 is the last payload byte. Opening for both in and out
// keeps the rest of the file.
void Poke(const std::string& path, std::uintmax_t from_end, char value) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(fs::file_size(path) - from_end));
  f.put(value);
}

TEST_F(SignatureTest, RefusesEveryBadFileAndLeavesItAsItWas) {
  // Each case should trip one check. "tampered version" also expects 9, so the versions agree and
  // the signature alone can refuse it. "tampered payload" replaces the last byte, which is 999 * 7
  // + 3 = 6996, or 84 ('T') modulo 256, so 'X' is a real change.
  const RefusalCase cases[] = {
      {"unsigned",
       [](const std::string& p) { fs::resize_file(p, 100); },
       {"main", 5, 4},
       false,
       "not signed (no signature block)"},
      {"too short",
       [](const std::string& p) { fs::resize_file(p, 20); },
       {"main", 5, 4},
       false,
       "not signed (no signature block)"},
      {"block length",
       [](const std::string& p) { Poke(p, 20, 'x'); },
       {"main", 5, 4},
       false,
       "damaged signature block (block length)"},
      {"format",
       [](const std::string& p) { Poke(p, 180 - 16, 2); },
       {"main", 5, 4},
       false,
       "damaged signature block (format)"},
      {"payload length",
       [](const std::string& p) { Poke(p, 180 - 88, 1); },
       {"main", 5, 4},
       false,
       "damaged signature block (payload length)"},
      {"tampered payload",
       [](const std::string& p) { Poke(p, 181, 'X'); },
       {"main", 5, 4},
       false,
       "signature does not match the publisher key"},
      {"tampered version",
       [](const std::string& p) { Poke(p, 180 - 84, 9); },
       {"main", 9, 4},
       false,
       "signature does not match the publisher key"},
      {"wrong key",
       [](const std::string&) {},
       {"main", 5, 4},
       true,
       "signature does not match the publisher key"},
      {"other name",
       [](const std::string&) {},
       {"maps", 5, 4},
       false,
       "signed for \"main\", expected \"maps\""},
      {"other version",
       [](const std::string&) {},
       {"main", 6, 4},
       false,
       "signed as version 5, but the server announced version 6"},
      {"same version",
       [](const std::string&) {},
       {"main", 5, 5},
       false,
       "version 5 is not above the installed version 5"},
      {"rollback",
       [](const std::string&) {},
       {"main", 5, 8},
       false,
       "version 5 is not above the installed version 8"},
  };
  PublicKey other = GenerateKeyPair().public_key;
  for (const auto& c : cases) {
    std::string path = Signed(c.what, 1000, "main", 5);
    c.damage(path);
    // Read after the damage, so the comparison below shows that the refusal itself changed
    // nothing.
    std::string before = Read(path);
    platform::Status status =
        VerifyDownload(path, c.other_key ? other : m_keys.public_key, c.expect);
    EXPECT_EQ(status.message(), path + ": " + c.message) << c.what;
    EXPECT_EQ(Read(path), before) << c.what;
  }
}

TEST_F(SignatureTest, SigningTwiceIsRefused) {
  std::string path = Signed("f", 10, "main", 1);
  EXPECT_EQ(SignFile(path, m_keys.secret_key, "main", 2).message(), path + ": already signed");
  // The file is already signed here too, so this message shows that the name is checked first. 63
  // bytes leave room for a NUL in the 64-byte field.
  EXPECT_EQ(SignFile(path, m_keys.secret_key, std::string(64, 'n'), 2).message(),
            path + ": the signed name must be 1 to 63 bytes");
  EXPECT_EQ(fs::file_size(path), 10u + kSignatureBlockSize);
}

TEST_F(SignatureTest, PublisherKeyIsTheSettingsHexText) {
  std::string path = Signed("main", 100, "main", 5);
  EXPECT_EQ(VerifyDownload(path, "", {"main", 5, 0}).message(),
            path + ": refused: the publisher key (security.publisher_key) is not configured");
  EXPECT_EQ(VerifyDownload(path, "abc", {"main", 5, 0}).message(),
            path + ": security.publisher_key: a public key is 64 hex digits");
  // The accepted key has to come last: success strips the block, and the refusals before it need a
  // signed file.
  EXPECT_TRUE(VerifyDownload(path, PublicKeyToHex(m_keys.public_key), {"main", 5, 0}).ok());
  EXPECT_EQ(fs::file_size(path), 100u);
}

TEST_F(SignatureTest, KeyFilesRoundTripAndAreNeverOverwritten) {
  ASSERT_TRUE(WritePublicKeyFile(Path("pub"), m_keys.public_key).ok());
  ASSERT_TRUE(WriteSecretKeyFile(Path("sec"), m_keys.secret_key).ok());
  struct stat st {};
  ASSERT_EQ(::stat(Path("sec").c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(WriteSecretKeyFile(Path("sec"), m_keys.secret_key).message(),
            Path("sec") + ": already exists; not overwriting a key");

  auto pub = ReadPublicKeyFile(Path("pub"));
  auto sec = ReadSecretKeyFile(Path("sec"));
  ASSERT_TRUE(pub.ok() && sec.ok());
  EXPECT_EQ(*pub, m_keys.public_key);
  // The public key obtained from the secret one must match the pair, not just the stored text.
  EXPECT_EQ(sec->public_key(), m_keys.public_key);
  EXPECT_EQ(ReadPublicKeyFile(Path("sec")).message(),
            Path("sec") + ": a public key is 64 hex digits");
}

}  // namespace
}  // namespace wire

namespace wire {
namespace {

// Bytes signed in memory carry the block a file of those bytes gets, and
// the check refuses any change of them, of the block or of the key.
TEST_F(SignatureTest, BytesSignedInMemoryAreTheFilesBlockAndRefuseChanges) {
  const std::string path = Signed("file", 5000, "main", 3);
  const std::string file = Read(path);
  const std::string payload = file.substr(0, 5000);
  auto block = SignBytes(payload, m_keys.secret_key, "main", 3);
  ASSERT_TRUE(block.ok()) << block.message();
  // Equality over the whole block, signature included, requires that signing the same input twice
  // gives the same bytes.
  EXPECT_EQ(block.value(), file.substr(5000));
  auto info = CheckBytes(payload, block.value(), m_keys.public_key, "m");
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->name, "main");
  EXPECT_EQ(info->version, 3u);

  std::string changed = payload;
  // One flipped bit keeps the length at 5000, so the length check passes and the signature has to
  // catch it. Appending "x" makes 5001 and is refused for its length instead.
  changed[100] ^= 1;
  std::string other_version = block.value();
  other_version[kSigVersionOffset] = 4;
  const struct {
    std::string payload, block;
    PublicKey key;
    const char* message;
  } cases[] = {
      {changed, block.value(), m_keys.public_key, "m: signature does not match the publisher key"},
      {payload, other_version, m_keys.public_key, "m: signature does not match the publisher key"},
      {payload, block.value(), GenerateKeyPair().public_key,
       "m: signature does not match the publisher key"},
      {payload + "x", block.value(), m_keys.public_key,
       "m: damaged signature block (payload length)"},
      {payload, block.value().substr(1), m_keys.public_key, "m: damaged signature block (length)"},
  };
  for (const auto& c : cases) {
    auto refused = CheckBytes(c.payload, c.block, c.key, "m");
    ASSERT_FALSE(refused.ok()) << c.message;
    EXPECT_EQ(refused.message(), c.message);
  }
}

}  // namespace
}  // namespace wire
