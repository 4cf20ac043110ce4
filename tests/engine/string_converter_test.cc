/*
 * Pins down the exact results of StringConverter's number formatting, integer parsing, conversion
 * between code page 1252 and UTF-16, and case mapping. The string conversions fill a caller's
 * buffer under a count, so several tests fill the buffer with a marker first and then check which
 * units were left alone.
 */
#include "engine/string_converter.h"

#include <gtest/gtest.h>

#include <utility>

namespace Vela3D {
namespace {

TEST(StringConverterTest, ToStringReadsUnsignedAsSigned) {
  EXPECT_EQ(StringConverter::ToString(0u), u"0");
  EXPECT_EQ(StringConverter::ToString(2147483647u), u"2147483647");
  // 2147483648 is 2^31, one past the largest signed 32-bit value, so the same bits read as -2^31;
  // all bits set read as -1.
  EXPECT_EQ(StringConverter::ToString(2147483648u), u"-2147483648");
  EXPECT_EQ(StringConverter::ToString(4294967295u), u"-1");
  EXPECT_EQ(StringConverter::ToString(12345u, 2), u"12345");  // size never cuts
}

TEST(StringConverterTest, ToStringOfDoubleHasSixDecimals) {
  EXPECT_EQ(StringConverter::ToString(1.5), u"1.500000");
  EXPECT_EQ(StringConverter::ToString(-0.25), u"-0.250000");
  // 1e20 is exact in a double, so the digits hold no rounding noise, and no exponent form is used.
  EXPECT_EQ(StringConverter::ToString(1e20), u"100000000000000000000.000000");
}

TEST(StringConverterTest, AnsiToIntFollowsAtoi) {
  // White space is skipped, one sign is taken and reading stops at the first non-digit. "12abc"
  // gives 12, but "--5" and "- 5" have no digit right after the sign and give 0.
  const std::pair<const char*, int32_t> cases[] = {
      {"", 0},
      {"   ", 0},
      {" \t\n-42", -42},
      {"+17", 17},
      {"12abc", 12},
      {"abc", 0},
      {"--5", 0},
      {"- 5", 0},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(StringConverter::ConvertAnsiStringToInt(text), expected) << text;
  }
  EXPECT_EQ(StringConverter::ConvertAnsiStringToInt(nullptr), 0);
}

TEST(StringConverterTest, AnsiToWideHonoursCount) {
  char16_t out[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
  // The count includes the terminator: 4 units are three letters and the zero.
  StringConverter::ConvertAnsiStringToWide(out, "abcdef", 4);
  EXPECT_EQ(std::u16string(out), u"abc");
  EXPECT_EQ(out[4], u'x');  // nothing written past count units

  char16_t whole[8];
  // A count of -1 converts up to the source's own terminator.
  StringConverter::ConvertAnsiStringToWide(whole, "caf\xE9", -1);  // code page 1252
  EXPECT_EQ(std::u16string(whole), u"caf\u00E9");

  char16_t shorter[8];
  // The count is only an upper limit; the source ends first, and the terminator must still be
  // written into this unset buffer.
  StringConverter::ConvertAnsiStringToWide(shorter, "ab", 8);
  EXPECT_EQ(std::u16string(shorter), u"ab");

  char16_t untouched[2] = {u'q', u'q'};
  StringConverter::ConvertAnsiStringToWide(untouched, nullptr, 2);
  // A count of 0 leaves no room even for a terminator, so nothing may be written.
  StringConverter::ConvertAnsiStringToWide(untouched, "z", 0);
  EXPECT_EQ(untouched[0], u'q');
}

TEST(StringConverterTest, WideToAnsiHonoursCountAndDefaultCharacter) {
  char out[8] = "xxxxxxx";
  // U+4E2D has no place in code page 1252 and becomes '?'. With the terminator, the four bytes are
  // E9, '?', 'z' and zero.
  StringConverter::ConvertWideStringToAnsi(out, u"\u00E9\u4E2Dzzzz", 4);
  EXPECT_EQ(std::string(out), "\xE9?z");
  EXPECT_EQ(out[4], 'x');
  char whole[8];
  StringConverter::ConvertWideStringToAnsi(whole, u"ab", -1);
  EXPECT_EQ(std::string(whole), "ab");
}

TEST(StringConverterTest, CaseConversionTouchesAsciiLettersOnly) {
  std::u16string text = u"AbZ-09/\\_\u00C9\u00E9\u0416";
  StringConverter::ToLowerCase(text);
  EXPECT_EQ(text, u"abz-09/\\_\u00C9\u00E9\u0416");
  StringConverter::ToUpperCase(text);
  EXPECT_EQ(text, u"ABZ-09/\\_\u00C9\u00E9\u0416");

  // A const string gets a converted copy back, while the calls above change their argument in
  // place.
  const std::u16string source = u"MiXeD";
  EXPECT_EQ(StringConverter::ToLowerCase(source), u"mixed");
  EXPECT_EQ(StringConverter::ToUpperCase(source), u"MIXED");
  EXPECT_EQ(source, u"MiXeD");
}

}  // namespace
}  // namespace Vela3D
