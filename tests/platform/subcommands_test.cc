/*
 * Parses command lines against a two-row table of subcommands and checks which handler runs, with
 * which operands, and which exit code ends a line that cannot run. A row's setup lambda binds
 * CLI11 options to one Options object, so parsing fills it and the chosen row's handler only reads
 * it. The help text is checked for the rows' usage lines and their order.
 */
#include "platform/subcommands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/settings_cli.h"

namespace {

struct Options {
  std::string file;
  // Stays 0 when --to is left out, which is why a bare "count" expects "count 0".
  int count = 0;
};

// Each handler names itself, so a test sees which row ran.
const platform::Subcommand<Options, std::string (*)(const Options& options)> kTable[] = {
    {"show", "show FILE",
     [](CLI::App& c, Options& o) { c.add_option("FILE", o.file, "a file")->required(); },
     [](const Options& o) { return "show " + o.file; }},
    {"count", "count to N", [](CLI::App& c, Options& o) { c.add_option("--to", o.count, "N"); },
     [](const Options& o) { return "count " + std::to_string(o.count); }},
};

struct Case {
  std::vector<std::string> args;
  std::optional<int> exit_code;  // none: the parse went on
  std::string ran;
};

TEST(SubcommandsTest, TheNamedRowRunsWithItsOperandsAndExactlyOneIsRequired) {
  const Case cases[] = {
      {{"show", "a.txt"}, std::nullopt, "show a.txt"},
      {{"count", "--to", "3"}, std::nullopt, "count 3"},
      {{"count"}, std::nullopt, "count 0"},
      {{}, platform::kExitUsage, ""},
      {{"show"}, platform::kExitUsage, ""},
      {{"count", "show", "a.txt"}, platform::kExitUsage, ""},
      {{"other"}, platform::kExitUsage, ""},
      {{"--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Fresh for each case, since parsing leaves its results in both the app and the options.
    CLI::App app("A test program.", "prog");
    Options options;
    platform::AddSubcommands(app, kTable, options);
    std::vector<std::string> args{"prog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::optional<int> done = platform::ParseCommandLine(app, args);
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(done, c.exit_code);
    // An exit code means no row was chosen, so the handler is looked up only after a parse that
    // went on.
    if (done) continue;
    EXPECT_EQ(platform::ChosenSubcommand(app, kTable).handler(options), c.ran);
    EXPECT_EQ(out, "");
  }
}

TEST(SubcommandsTest, HelpListsTheRowsInTheirOrder) {
  CLI::App app("A test program.", "prog");
  Options options;
  platform::AddSubcommands(app, kTable, options);
  const std::string help = app.help();
  const auto show = help.find("show FILE");
  const auto count = help.find("count to N");
  ASSERT_NE(show, std::string::npos);
  ASSERT_NE(count, std::string::npos);
  EXPECT_LT(show, count);
}

}  // namespace
