/*
 * Checks how bytes on disk become settings that can be looked up by key. The fixture writes exact
 * bytes to a temporary file, loads them into a ProductConfig and compares its entries, turned to
 * UTF-8, with a plain map. The later tests go below that level: SplitList gets its strings
 * directly, and TextLineReader runs over small files of its own.
 */
#include "install/product_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "install/report_recorder.h"
#include "install/text_line_reader.h"
#include "platform/wide_string.h"
#include "support/temp_folder.h"

using install::ProductConfig;
using install::SplitList;
using install::TextLineReader;

namespace {

using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;
using Table = std::map<std::string, std::string>;

class ProductConfigTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed before the path is returned, and the
  // reader finds the whole text. Binary mode keeps CR and LF as the test spells them.
  std::u16string Write(const std::string& name, const std::string& bytes) {
    std::ofstream(m_dir.File(name), std::ios::binary) << bytes;
    return Utf8ToUtf16(m_dir.File(name));
  }
  static Table TableOf(const ProductConfig& config) {
    Table table;
    for (const auto& [key, value] : config.Entries()) table[Utf16ToUtf8(key)] = Utf16ToUtf8(value);
    return table;
  }
  // Reuses one file name: opening the stream truncates the file, so nothing of an earlier case is
  // left. The config is new on each call because loads add up.
  Table LoadText(const std::string& bytes) {
    ProductConfig config;
    EXPECT_TRUE(config.Load(Write("ProductConfig.dat", bytes)));
    return TableOf(config);
  }

  support::TempFolder m_dir{"product_config_test"};
  install_testing::ReportRecorder m_reports;
};

TEST_F(ProductConfigTest, LineGrammar) {
  struct Case {
    std::string line;
    Table expected;
  };
  const Case cases[] = {
      {"key=value", {{"KEY", "value"}}},
      {"  key  =  value  ", {{"KEY", "value"}}},
      {"\tkey\t=\tvalue\t", {{"KEY", "value"}}},
      {"PackFile=data.pak // comment", {{"PACKFILE", "data.pak"}}},
      {"Url=x://host/y", {{"URL", "x://host/y"}}},
      {"Url=x://host/y // c", {{"URL", "x://host/y // c"}}},
      {"Key=//x", {{"KEY", "//x"}}},
      {"Key= // x", {}},
      {"a=b=c", {{"A", "b=c"}}},
      {"=value", {}},
      {"justtext", {}},
      {"Key=", {}},
      {"  =value", {}},
      {"// Key=value", {}},
      {"  // Key=value", {{"// KEY", "value"}}},
      {"mIxEd_9=\xE9t\xE9", {{"MIXED_9", "\xC3\xA9t\xC3\xA9"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoadText(c.line + "\r\n"), c.expected) << c.line;
  }
}

// A ends as 3 within one file; the second load replaces B's 2 by 4 and leaves A alone, so Load
// does not clear the table.
TEST_F(ProductConfigTest, LaterValueWinsAndLoadsAccumulate) {
  ProductConfig config;
  ASSERT_TRUE(config.Load(Write("a.dat", "A=1\r\nB=2\r\nA=3\r\n")));
  ASSERT_TRUE(config.Load(Write("b.dat", "B=4\r\n")));
  EXPECT_EQ(TableOf(config), (Table{{"A", "3"}, {"B", "4"}}));
}

TEST_F(ProductConfigTest, Utf16AndAnsiGiveTheSameTable) {
  const std::u16string text = u"// c\r\nFontInstall = f\u00e9\\a.ttf, b.ttf\r\nPackDir=x\r\n";
  // FF FE is the little-endian byte order mark, so the loop writes the low byte first: U+00E9
  // becomes E9 00.
  std::string utf16 = "\xFF\xFE";
  for (char16_t unit : text) {
    utf16.push_back(static_cast<char>(unit & 0xFF));
    utf16.push_back(static_cast<char>(unit >> 8));
  }
  Table from_utf16 = LoadText(utf16);
  EXPECT_EQ(from_utf16, LoadText(platform::Utf16ToAnsi(text)));
  EXPECT_EQ(from_utf16["FONTINSTALL"], "f\xC3\xA9\\a.ttf, b.ttf");
}

// The last text needs its explicit length of 11, as a plain C string would end at the zero byte
// and b=2 would never reach the file.
TEST_F(ProductConfigTest, LineEnds) {
  // LF alone never ends a line: the whole file is one setting.
  EXPECT_EQ(LoadText("a=1\nb=2\n"), (Table{{"A", "1\nb=2"}}));
  EXPECT_EQ(LoadText(""), Table{});
  // A zero byte ends the text.
  EXPECT_EQ(LoadText(std::string("a=1\r\n\0b=2\r\n", 11)), (Table{{"A", "1"}}));
  EXPECT_TRUE(m_reports.shown().empty());
}

TEST_F(ProductConfigTest, LookupIsCaseBlindWithDefaults) {
  ProductConfig config;
  EXPECT_EQ(config.GetValue(u"PROJECT_NAME"), u"UNKNOWN_PROJECT");
  EXPECT_EQ(config.GetValue(u"product_name"), u"UNKNOWN_PRODUCT");
  EXPECT_EQ(config.GetValue(u"PackDir"), u"");
  config.ParseLine(u"fontinstall=a.ttf");
  config.ParseLine(u"project_name=tumbly");
  EXPECT_EQ(config.GetValue(u"FontInstall"), u"a.ttf");
  EXPECT_EQ(config.GetValue(u"PROJECT_NAME"), u"tumbly");
}

TEST_F(ProductConfigTest, MissingFileIsShownAndLeavesTheTable) {
  ProductConfig config;
  config.ParseLine(u"A=1");
  std::u16string path = Utf8ToUtf16(m_dir.File("none.dat"));
  EXPECT_FALSE(config.Load(path));
  EXPECT_EQ(m_reports.shown(),
            std::vector<std::string>{"FileOpen Error[" + m_dir.File("none.dat") + "]"});
  EXPECT_EQ(TableOf(config), (Table{{"A", "1"}}));
}

TEST(SplitListTest, ItemsTrimmedEmptiesDroppedAppended) {
  struct Case {
    const char16_t* value;
    std::vector<std::u16string> items;
  };
  const Case cases[] = {
      {u"a, b,,c", {u"a", u"b", u"c"}},       {u",a,, b ,", {u"a", u"b"}}, {u",", {}}, {u"", {}},
      {u" fonts\\x.ttf ", {u"fonts\\x.ttf"}},
  };
  for (const Case& c : cases) {
    // Starting with an item shows that SplitList appends: ",a,, b ," must give kept, a, b.
    std::vector<std::u16string> list{u"kept"};
    SplitList(c.value, &list);
    std::vector<std::u16string> expected{u"kept"};
    expected.insert(expected.end(), c.items.begin(), c.items.end());
    EXPECT_EQ(list, expected) << Utf16ToUtf8(c.value);
  }
}

TEST(SplitListTest, NullArgumentsAreShown) {
  install_testing::ReportRecorder reports;
  std::vector<std::u16string> list;
  SplitList(nullptr, &list);
  ASSERT_EQ(reports.shown().size(), 1u);
  // Just the prefix is compared, as the address of the list differs between runs.
  EXPECT_TRUE(reports.shown()[0].starts_with("tpStr[0x0] pList[0x")) << reports.shown()[0];
  EXPECT_TRUE(list.empty());
}

TEST(TextLineReaderTest, LinesSplitAtCarriageReturns) {
  struct Case {
    std::u16string text;
    std::vector<std::u16string> lines;
  };
  // A CR that ends the text opens no further line, so "a\r" is one line, while two CR LF pairs in
  // a row give an empty one.
  const Case cases[] = {
      {u"a\r\n\r\nb", {u"a", u"", u"b"}},
      {u"a\r\nb\r\n", {u"a", u"b"}},
      {u"a\r", {u"a"}},
      {u"a\rXb", {u"a", u"b"}},  // the unit after CR is skipped unseen
      {u"", {}},
  };
  for (const Case& c : cases) {
    support::TempFolder dir("line_reader_test");
    std::ofstream(dir.File("t.txt"), std::ios::binary) << Utf16ToUtf8(c.text);
    TextLineReader reader;
    ASSERT_TRUE(reader.Open(Utf8ToUtf16(dir.File("t.txt"))));
    std::vector<std::u16string> lines;
    while (const std::u16string* line = reader.ReadLine()) lines.push_back(*line);
    EXPECT_EQ(lines, c.lines) << Utf16ToUtf8(c.text);
  }
}

TEST(TextLineReaderTest, OverlongLineIsPassedOverWhole) {
  support::TempFolder dir("line_reader_test");
  // Exactly the limit: alone on its line it just fits and is returned. With the y added it is one
  // unit too long, so that line is counted as skipped and no part of it comes back.
  std::string longest(TextLineReader::kMaxLineChars, 'x');
  std::ofstream(dir.File("t.txt"), std::ios::binary) << "a\r\n"
                                                     << longest << "y\r\n"
                                                     << longest << "\r\nb";
  TextLineReader reader;
  ASSERT_TRUE(reader.Open(Utf8ToUtf16(dir.File("t.txt"))));
  std::vector<std::u16string> lines;
  while (const std::u16string* line = reader.ReadLine()) lines.push_back(*line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], u"a");
  EXPECT_EQ(lines[1].size(), TextLineReader::kMaxLineChars);
  EXPECT_EQ(lines[2], u"b");
  EXPECT_EQ(reader.SkippedLines(), 1u);
}

}  // namespace
