#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

struct QuotingCase {
  std::vector<std::string> argv;
  std::string line;
};

// Each line splits back into exactly its argv by the runtime's rules.
TEST(WindowsCommandLineTest, QuotesWhatTheParserWouldSplitOrUnescape) {
  const QuotingCase cases[] = {
      {{"prog", "plain", "two"}, R"(prog plain two)"},
      {{"prog", ""}, R"(prog "")"},
      {{"prog", "a b", "tab\there", "new\nline"}, "prog \"a b\" \"tab\there\" \"new\nline\""},
      {{"prog", R"(say "hi")"}, R"(prog "say \"hi\"")"},
      // Backslashes are escapes only before a quote.
      {{"prog", R"(C:\dir\file)"}, R"(prog C:\dir\file)"},
      {{"prog", R"(\\server\share\)"}, R"(prog \\server\share\)"},
      {{"prog", R"(a\"b)"}, R"(prog "a\\\"b")"},
      {{"prog", R"(a\\"b)"}, R"(prog "a\\\\\"b")"},
      {{"prog", R"(C:\Program Files\)"}, R"(prog "C:\Program Files\\")"},
      {{"prog", R"(C:\x y\\)"}, R"(prog "C:\x y\\\\")"},
      {{"prog", R"(")"}, R"(prog "\"")"},
      // Nothing a shell would see: no shell reads this line.
      {{"prog", "%PATH%", "a&b|c", "^"}, R"(prog %PATH% a&b|c ^)"},
      {{"prog", "\xc3\xa9t\xc3\xa9 fini"}, "prog \"\xc3\xa9t\xc3\xa9 fini\""},
      // The program is taken up to the next quote, without escapes.
      {{R"(C:\Program Files\Game\game.exe)", "-x"}, R"("C:\Program Files\Game\game.exe" -x)"},
      {{R"(C:\Games\)"}, R"(C:\Games\)"},
  };
  for (const QuotingCase& c : cases) {
    auto line = WindowsCommandLine(c.argv);
    ASSERT_TRUE(line.ok()) << c.line;
    EXPECT_EQ(*line, c.line);
  }
}

TEST(WindowsCommandLineTest, RefusesWhatNoLineCanCarry) {
  EXPECT_FALSE(WindowsCommandLine({}).ok());
  EXPECT_FALSE(WindowsCommandLine({""}).ok());
  EXPECT_FALSE(WindowsCommandLine({R"(C:\a"b.exe)"}).ok());
  EXPECT_FALSE(WindowsCommandLine({"prog", std::string("a\0b", 3)}).ok());
}

}  // namespace
}  // namespace platform
