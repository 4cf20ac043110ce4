#include "platform/wide_string.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(WideStringTest, Utf8RoundTripsEveryPlane) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  std::u16string wide = Utf8ToUtf16(text);
  EXPECT_EQ(wide, u"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(Utf16ToUtf8(wide), text);
}

// Bad input never makes the conversion fail. A whole malformed sequence collapses into one U+FFFD,
// as with the three surrogate bytes, and valid text after a bad byte survives.
TEST(WideStringTest, MalformedInputBecomesReplacementCharacters) {
  EXPECT_EQ(Utf8ToUtf16("\xC3"), u"\uFFFD");          // cut sequence
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD");      // overlong '/'
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD");  // surrogate
  EXPECT_EQ(Utf8ToUtf16("\xFFx"), u"\uFFFDx");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
}

TEST(WideStringTest, AnsiIsWindows1252ByDefault) {
  ASSERT_EQ(AnsiCodePage(), "WINDOWS-1252");
  EXPECT_EQ(AnsiToUtf16("caf\xE9 \x80"), u"caf\u00E9 \u20AC");
  EXPECT_EQ(Utf16ToAnsi(u"caf\u00E9 \u20AC"), "caf\xE9 \x80");
}

TEST(WideStringTest, AnsiHolesAndUnmappableCharacters) {
  // 0x81 is undefined in 1252: kept as U+0081, as Windows does.
  EXPECT_EQ(AnsiToUtf16("a\x81z"), u"a\u0081z");
  // One default character per character, surrogate pairs included.
  EXPECT_EQ(Utf16ToAnsi(u"x\u4E2D\U0001F600y"), "x??y");
  // The caller can choose the substitute; without one it is a question mark.
  EXPECT_EQ(Utf16ToAnsi(u"\u4E2D", '#'), "#");
}

TEST(WideStringTest, CodePageCanBeChangedAndUnknownNamesAreRefused) {
  // A refused name must leave the current code page in place.
  EXPECT_FALSE(SetAnsiCodePage("NO-SUCH-CODEPAGE"));
  EXPECT_EQ(AnsiCodePage(), "WINDOWS-1252");
  ASSERT_TRUE(SetAnsiCodePage("CP1250"));
  EXPECT_EQ(AnsiToUtf16("\x8A"), u"\u0160");  // Š
  // Later tests in this process expect the default code page again.
  ASSERT_TRUE(SetAnsiCodePage(kDefaultAnsiCodePage));
}

TEST(WideStringTest, DoubleByteCodePagesConvertWholeCharacters) {
  ASSERT_TRUE(SetAnsiCodePage("CP932"));
  // Two bytes, one character, both ways; ASCII stays single bytes.
  EXPECT_EQ(AnsiToUtf16("a\x82\xA0z"), u"a\u3042z");  // hiragana a
  EXPECT_EQ(Utf16ToAnsi(u"a\u3042z"), "a\x82\xA0z");
  // A lead byte without a valid second byte keeps its value, and the byte
  // after it is read on its own.
  EXPECT_EQ(AnsiToUtf16("\x82 z\x82"), u"\u0082 z\u0082");
  // A character the code page lacks is one default character, a
  // surrogate pair included.
  EXPECT_EQ(Utf16ToAnsi(u"\u00E9\U0001F600z"), "??z");
  ASSERT_TRUE(SetAnsiCodePage(kDefaultAnsiCodePage));
}

TEST(WideStringTest, LongTextsConvertWhole) {
  // Each ANSI byte becomes one UTF-16 unit here, so both directions must give exactly 10000, with
  // nothing cut at an internal buffer's end.
  std::string ansi(10000, '\xE9');
  EXPECT_EQ(AnsiToUtf16(ansi), std::u16string(10000, u'\u00E9'));
  EXPECT_EQ(Utf16ToAnsi(std::u16string(10000, u'\u00E9')), ansi);
}

TEST(WideStringTest, CaseMappingTouchesOnlyAscii) {
  EXPECT_EQ(AsciiLower(u"AbZ-09_\u00C9\u0130"), u"abz-09_\u00C9\u0130");
  EXPECT_EQ(AsciiUpper(u"abz-09_\u00E9"), u"ABZ-09_\u00E9");
  EXPECT_TRUE(EqualsAsciiNoCase(u"RunParam", u"RUNPARAM"));
  // Accented letters that differ only in case count as different, because folding stops at ASCII.
  EXPECT_FALSE(EqualsAsciiNoCase(u"\u00E9", u"\u00C9"));
  // UTF-8 folds to the same text as its UTF-16 form; stray bytes stay.
  EXPECT_EQ(AsciiLower(std::string_view("Docs/\xC3\x89T\xC3\xA9.TXT")),
            "docs/\xC3\x89t\xC3\xA9.txt");
  EXPECT_EQ(AsciiLower(std::string_view("A\xFFZ")), "a\xFFz");
  EXPECT_EQ(AsciiLower(std::string_view("\xC3\x89T")), Utf16ToUtf8(AsciiLower(u"\u00C9T")));
}

}  // namespace
}  // namespace platform
