#include "wire/content_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_folder.h"

namespace wire {
namespace {

TEST(ContentHashTest, IsBlake2b256InEveryForm) {
  // BLAKE2b with a 32-byte digest, no key (RFC 7693's function).
  EXPECT_EQ(HashHex(HashBytes("abc", 3)),
            "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  EXPECT_EQ(HashHex(HashBytes("", 0)),
            "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");

  // Pieces, a file read in blocks and the whole bytes agree, also across
  // the file's block size.
  std::string bytes(3 * (1 << 20) + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 977);
  ContentHasher hasher;
  for (std::size_t at = 0; at < bytes.size(); at += 100'003) {
    hasher.Update(bytes.data() + at, std::min<std::size_t>(100'003, bytes.size() - at));
  }
  const ContentHash whole = HashBytes(bytes.data(), bytes.size());
  EXPECT_EQ(hasher.Final(), whole);
  support::TempFolder folder("hash");
  folder.Write("f", bytes);
  std::uint64_t size = 0;
  auto from_file = HashFile(folder.File("f"), &size);
  ASSERT_TRUE(from_file.ok()) << from_file.message();
  EXPECT_EQ(*from_file, whole);
  EXPECT_EQ(size, bytes.size());
  EXPECT_FALSE(HashFile(folder.File("missing"), nullptr).ok());
}

}  // namespace
}  // namespace wire
