/*
 * Checks UTF-8 to UTF-16LE encoding, and number and text formatting into a fixed buffer. Encode
 * runs a string through Utf16LeEncoder, whose callback Collect appends raw bytes to a std::string,
 * then pairs those bytes into char16_t units that compare directly with u"" literals. CrashText is
 * exercised separately on stack buffers.
 */
#include "diag/crash_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace diag {
namespace {

void Collect(const unsigned char* bytes, std::size_t size, void* arg) {
  static_cast<std::string*>(arg)->append(reinterpret_cast<const char*>(bytes), size);
}

std::u16string Encode(const std::string& utf8) {
  std::string bytes;
  {
    // The inner scope ends the encoder's life before bytes is read, so output handed over on
    // destruction is counted too.
    Utf16LeEncoder encoder(Collect, &bytes);
    encoder.Put(utf8.data(), utf8.size());
  }
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Low byte first: E9 00 gives 0x00E9. Without the unsigned char casts, a signed E9 would set
    // the high bits as well.
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return units;
}

TEST(Utf16LeEncoderTest, EncodesPathsAndReplacesMalformedBytes) {
  EXPECT_EQ(Encode("/home/jos\xC3\xA9/\xE2\x82\xAC\xF0\x9F\x98\x80"),
            u"/home/jos\u00E9/\u20AC\U0001F600");
  EXPECT_EQ(Encode("a\xFF"
                   "b"),
            u"a\uFFFDb");
  EXPECT_EQ(Encode("a\xE2\x82"), u"a\uFFFD\uFFFD");          // cut short
  EXPECT_EQ(Encode("\xC0\xAF"), u"\uFFFD\uFFFD");            // over-long form
  EXPECT_EQ(Encode("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // a surrogate
}

TEST(Utf16LeEncoderTest, LongTextKeepsItsOrderAcrossFlushes) {
  std::string text;
  // The growing numbers vary the record length, so the two-byte character falls at shifting
  // offsets in about 34,000 input bytes.
  for (int i = 0; i < 5000; ++i) text += "x\xC3\xA9" + std::to_string(i);
  std::u16string expected;
  for (int i = 0; i < 5000; ++i) {
    expected += u"x\u00E9";
    for (char c : std::to_string(i)) expected += static_cast<char16_t>(c);
  }
  EXPECT_EQ(Encode(text), expected);
}

TEST(CrashTextTest, FormatsNumbersAndStopsAtItsCapacity) {
  char buffer[64];
  CrashText text(buffer, sizeof buffer);
  text.AppendHex(0, 8).AppendChar(' ').AppendHex(0xC0000005, 8).AppendChar(' ');
  text.AppendHex(0xAB, 2, false).AppendChar(' ').AppendHex(0x1234, 2).AppendChar(' ');
  text.AppendDec(7, 4).AppendChar(' ').AppendDec(INT64_MIN);
  EXPECT_EQ(std::string(text.data()), "00000000 C0000005 ab 1234 0007 -9223372036854775808");
  // Room for five characters and the terminator.
  char small[6];
  CrashText cut(small, sizeof small);
  cut.Append("abcdefgh");
  EXPECT_EQ(std::string(cut.data()), "abcde");
  EXPECT_EQ(cut.size(), 5u);
}

}  // namespace
}  // namespace diag
