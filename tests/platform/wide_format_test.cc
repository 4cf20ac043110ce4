/*
 * Checks FormatWide, which fills printf-style formats with typed arguments and returns UTF-16
 * text. The cases cover ordinary conversions, integers whose sign differs from the conversion's,
 * and formats that don't match their arguments.
 */
#include "platform/wide_format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace platform {
namespace {

TEST(WideFormatTest, Conversions) {
  std::u16string host = u"update.example";
  EXPECT_EQ(FormatWide(u"Connect Failed [%s:%d]", host, 8000),
            u"Connect Failed [update.example:8000]");
  EXPECT_EQ(FormatWide(u"hWnd[%x] pEvent[%X]", 0xabcu, 0xabcu), u"hWnd[abc] pEvent[ABC]");
  EXPECT_EQ(FormatWide(u"%d%%", 50), u"50%");
  // The width includes the sign: -42 padded to five becomes -0042, with the zeros after the minus.
  EXPECT_EQ(FormatWide(u"[%5d][%-5d][%05d][%05d]", 42, 42, 42, -42),
            u"[   42][42   ][00042][-0042]");
  EXPECT_EQ(FormatWide(u"%08X", 0xDEADu), u"0000DEAD");
  EXPECT_EQ(FormatWide(u"%f %.2f", 1.5, 2.0), u"1.500000 2.00");
  // Narrow text is read as UTF-8, so the two bytes C3 A9 become one character.
  EXPECT_EQ(FormatWide(u"%s|%s", "narrow \xC3\xA9", static_cast<const char16_t*>(nullptr)),
            u"narrow \u00E9|(null)");
  EXPECT_EQ(FormatWide(u"%c", u'Z'), u"Z");
  EXPECT_EQ(FormatWide(u"%ld %I64d %lld", 1, std::int64_t{-5}, 7LL), u"1 -5 7");
}

TEST(WideFormatTest, ThirtyTwoBitValuesReadAsPrintfWould) {
  // A 32-bit argument is reinterpreted by the conversion: all bits set reads as -1. The 64-bit
  // argument below keeps its value.
  EXPECT_EQ(FormatWide(u"%d", 4294967295u), u"-1");
  EXPECT_EQ(FormatWide(u"%u", -1), u"4294967295");
  EXPECT_EQ(FormatWide(u"%x", -1), u"ffffffff");
  EXPECT_EQ(FormatWide(u"%d", std::uint64_t{4294967295u}), u"4294967295");
}

TEST(WideFormatTest, MissingArgumentsAndOddFormatsNeverRead) {
  // A conversion without an argument produces nothing, and the text around it is kept.
  EXPECT_EQ(FormatWide(u"a%db%sc"), u"abc");
  EXPECT_EQ(FormatWide(u"100%"), u"100%");
  EXPECT_EQ(FormatWide(u"%q", 1), u"%q");
  EXPECT_EQ(FormatWideArgs(nullptr, {}), u"");
}

TEST(WideFormatTest, ArgumentTextIsNotInterpretedAgain) {
  EXPECT_EQ(FormatWide(u"open %s", u"50%d.zip"), u"open 50%d.zip");
}

}  // namespace
}  // namespace platform
