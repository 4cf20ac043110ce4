// regtool's behaviour as a table of command lines, run against the built
// program. Each case gets a fresh folder as its XDG config and data home and
// a fresh store; its steps run in order on that store.
//
// A step's line is split at spaces ('single quotes' keep spaces). {store}
// and {dir} stand for the case's store file and folder. A line without
// --store or --set gets "--store {store}" in front.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/temp_folder.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;

// What the test does to the store file just before a step runs. Nothing undoes it afterwards, so
// later steps of the same case meet the changed file: the write that follows the read-only query
// in ReadOnlyStoreRefusesReadsAndWrites relies on that.
enum class Before { kNothing, kStoreReadOnly, kStoreNotADatabase };

// One command line and what it must produce. The defaults for `out` and `err` are expectations
// too: a step that gives just a line and an exit code also demands that stdout and stderr are
// empty.
struct Step {
  const char* line;
  int exit_code;
  const char* out = "";
  const char* err = "";
  Before before = Before::kNothing;
  // In this mode `out` is searched for as written, without filling in {store} or {dir}, and stderr
  // must still match in full.
  bool out_contains = false;  // `out` need only occur in stdout
};

// The name becomes part of the gtest test name, so it must be unique in the table and made of
// letters, digits and underscores.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

// gtest finds this by argument-dependent lookup and prints the case's name as the parameter, where
// it would otherwise dump the object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Mind the quoting when adding rows. In the raw strings a backslash stands for itself, so `A\\B`
// there is a path with a doubled separator, while the same path in an ordinary literal needs four.
// The dword rows sit on the 32-bit edge: 4294967295 is 0xffffffff and is stored, 4294967296 is one
// too many and is refused, and the query for Big then shows that the refused set left no value.
// 0x1F40 and 8000 are the same number, so both spellings must list alike.
const Case kCases[] = {
    {"AStoreTheUserNamesIsUsedWhereItIs",
     {
         {R"(--store {dir}/no/such/x.db set K V --sz x)", 1, "",
          "regtool: --store {dir}/no/such/x.db: the folder {dir}/no/such does not exist\n"},
         {R"(--store {dir}/no/such/x.db query K)", 1, "",
          "regtool: --store {dir}/no/such/x.db: the folder {dir}/no/such does not exist\n"},
         {R"(--store {dir}/no query K)", 1, "",
          R"(regtool: key not found: HKEY_LOCAL_MACHINE\K)"
          "\n"},
     }},
    {"AStoreThatIsNotADatabaseSaysSo",
     {
         {R"(query K)", 2, "", "regtool: registry store {store}: not a registry store\n",
          Before::kStoreNotADatabase},
     }},
    {"StringAndDwordValuesShowTheirTypes",
     {
         {R"(set SOFTWARE\Mirthworks\Tumbly\RunParam PROJECT_NAME --sz TumblyNL)", 0},
         {R"(set SOFTWARE\Mirthworks\Tumbly\RunParam UPDATE_SVR_PORT --dword 8000)", 0},
         {R"(set SOFTWARE\Mirthworks\Tumbly\RunParam UPDATE_SVR_ADDR --sz 'update host')", 0},
         {R"(query SOFTWARE\Mirthworks\Tumbly\RunParam UPDATE_SVR_PORT)", 0,
          "UPDATE_SVR_PORT  REG_DWORD  0x00001f40 (8000)\n"},
         {R"(query SOFTWARE\Mirthworks\Tumbly\RunParam project_name)", 0,
          "PROJECT_NAME  REG_SZ  TumblyNL\n"},
         {R"(query SOFTWARE\Mirthworks\Tumbly\RunParam UPDATE_SVR_ADDR)", 0,
          "UPDATE_SVR_ADDR  REG_SZ  update host\n"},
     }},
    {"DwordBoundsAndHex",
     {
         {R"(set K Max --dword 4294967295)", 0},
         {R"(set K Hex --dword 0x1F40)", 0},
         {R"(query K)", 0,
          "Hex  REG_DWORD  0x00001f40 (8000)\nMax  REG_DWORD  0xffffffff (4294967295)\n"},
         {R"(set K Big --dword 4294967296)", 2, "",
          "regtool: --dword: not a 32-bit unsigned number: 4294967296\n"},
         {R"(set K Neg --dword -1)", 2, "", "regtool: --dword: not a 32-bit unsigned number: -1\n"},
         {R"(set K Bad --dword 12abc)", 2, "",
          "regtool: --dword: not a 32-bit unsigned number: 12abc\n"},
         {R"(query K Big)", 1, "", "regtool: value not found: Big in HKEY_LOCAL_MACHINE\\K\n"},
     }},
    {"ListingShowsValuesThenSubkeys",
     {
         {R"(set SOFTWARE\Mirthworks\Tumbly\VersionList Updater --dword 3)", 0},
         {R"(set SOFTWARE\Mirthworks\Tumbly\VersionList TumblyNL.main --dword 12)", 0},
         {R"(set SOFTWARE\Mirthworks\Tumbly\RunParam PROJECT_NAME --sz TumblyNL)", 0},
         {R"(set SOFTWARE\Mirthworks\Tumbly Note --sz x)", 0},
         {R"(query software\mirthworks\tumbly)", 0,
          "Note  REG_SZ  x\n"
          "HKEY_LOCAL_MACHINE\\software\\mirthworks\\tumbly\\RunParam\n"
          "HKEY_LOCAL_MACHINE\\software\\mirthworks\\tumbly\\VersionList\n"},
         {R"(query SOFTWARE\Mirthworks\Tumbly\VersionList)", 0,
          "TumblyNL.main  REG_DWORD  0x0000000c (12)\nUpdater  REG_DWORD  0x00000003 (3)\n"},
     }},
    {"RootPrefixesAndCase",
     {
         {R"(set HKLM\SOFTWARE\Mirthworks A --sz 1)", 0},
         {R"(query HKEY_LOCAL_MACHINE\software\MIRTHWORKS\ a)", 0, "A  REG_SZ  1\n"},
         {R"(query hklm\SOFTWARE\Mirthworks A)", 0, "A  REG_SZ  1\n"},
         {R"(query HKCU\SOFTWARE\Mirthworks A)", 1, "",
          "regtool: key not found: HKEY_CURRENT_USER\\SOFTWARE\\Mirthworks\n"},
     }},
    {"SetReplacesAnyTypeKeepingTheName",
     {
         {R"(set K Port --sz 8000)", 0},
         {R"(set K PORT --dword 9000)", 0},
         {R"(query K)", 0, "Port  REG_DWORD  0x00002328 (9000)\n"},
     }},
    {"DeleteValuesAndTrees",
     {
         {R"(set A\B\C v --sz x)", 0},
         {R"(set A w --sz y)", 0},
         {R"(delete A w)", 0},
         {R"(delete A w)", 1, "", "regtool: value not found: w in HKEY_LOCAL_MACHINE\\A\n"},
         {R"(delete a)", 0},
         {R"(query A\B\C v)", 1, "", "regtool: key not found: HKEY_LOCAL_MACHINE\\A\\B\\C\n"},
         {R"(delete A)", 1, "", "regtool: key not found: HKEY_LOCAL_MACHINE\\A\n"},
         {R"(delete HKLM)", 2, "", "regtool: cannot delete the root key HKEY_LOCAL_MACHINE\n"},
     }},
    {"QueryNeverCreatesKeys",
     {
         {R"(query SOFTWARE\Nope)", 1, "",
          "regtool: key not found: HKEY_LOCAL_MACHINE\\SOFTWARE\\Nope\n"},
         {R"(query HKLM)", 0, ""},
     }},
    {"UsageErrors",
     {
         {"", 2, "", "regtool: A subcommand is required (see regtool --help)\n"},
         {R"(set K v)", 2, "", "regtool: set needs --sz TEXT or --dword N\n"},
         {R"(set K v --sz a --dword 1)", 2, "",
          "regtool: --sz excludes --dword (see regtool --help)\n"},
         {R"(query A\\B)", 2, "", "regtool: HKEY_LOCAL_MACHINE\\A\\\\B: bad key path\n"},
         {R"(--set no.such=1 query K)", 2, "", "regtool: --set: unknown setting \"no.such\"\n"},
     }},
    {"HelpNamesEveryCommand",
     {
         {"--help", 0, "  query", "", Before::kNothing, true},
         {"--help", 0, "  delete", "", Before::kNothing, true},
         {"set --help", 0, "--dword", "", Before::kNothing, true},
     }},
    {"ReadOnlyStoreRefusesReadsAndWrites",
     {
         {R"(set K v --sz x)", 0},
         {R"(query K v)", 2, "", "regtool: registry store: {store} is read-only\n",
          Before::kStoreReadOnly},
         {R"(set K v --sz y)", 2, "", "regtool: registry store: {store} is read-only\n"},
     }},
    {"StoreFromTheSettings",
     {
         {R"(set K v --sz default)", 0},
         {R"(--set registry.store={dir}/other.db set K v --sz other)", 0},
         {R"(--store {dir}/other.db query K v)", 0, "v  REG_SZ  other\n"},
         {R"(query K v --store {store})", 0, "v  REG_SZ  default\n"},
         // Without either, the default setting under the XDG data home.
         {R"(--set general.code_page=CP1252 set K v --sz xdg)", 0},
         {R"(--store {dir}/data/tumbly/registry.db query K v)", 0, "v  REG_SZ  xdg\n"},
     }},
};

// Replaces each occurrence of `from`, working left to right. `from` must not be empty, since an
// empty string is found at every position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // Stepping on by the length of `to` skips the text just put in, so a replacement that itself
  // contains `from` is not expanded again. With "{dir}/no" and "/tmp/a", the match at 0 gives
  // "/tmp/a/no" and the search goes on at 6.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Runs the program with `args` and the case folder as its XDG homes.
support::RunResult RunRegtool(const std::vector<std::string>& args, const fs::path& dir) {
  // UPDATER_BINARY_DIR is a string literal set by the build, joined to the rest of the path at
  // compile time.
  std::vector<std::string> argv{UPDATER_BINARY_DIR "/bin/regtool"};
  argv.insert(argv.end(), args.begin(), args.end());
  support::RunOptions options;
  // The data home is the folder's "data", which is why StoreFromTheSettings can look for the
  // default store at {dir}/data/tumbly/registry.db.
  options.environment = {"XDG_CONFIG_HOME=" + (dir / "config").string(),
                         "XDG_DATA_HOME=" + (dir / "data").string(), "UPDATER_DEBUG"};
  return support::Run(argv, std::chrono::seconds(60), options);
}

// Holds no state of its own; what the steps of a case share is the folder and store path that are
// local to the test body.
class RegtoolTest : public ::testing::TestWithParam<Case> {};

// For each step: change the store if asked, complete the command line, run the program as a new
// process, then compare exit code, stdout and stderr. Whatever one step leaves for the next has to
// pass through the files in the folder.
TEST_P(RegtoolTest, Steps) {
  support::TempFolder dir("regtool_test");
  // Just a path at this point. The file comes into being when a step writes to it.
  const std::string store = dir.File("registry.db");
  // Used for the command line and for the expected texts alike, so messages that quote the store's
  // path can be compared exactly.
  auto expand = [&](const std::string& text) {
    return Replace(Replace(text, "{store}", store), "{dir}", dir.path().string());
  };
  for (const Step& step : GetParam().steps) {
    // Adds the step's line to any failure below, which would otherwise name just the case.
    SCOPED_TRACE(step.line);
    if (step.before == Before::kStoreNotADatabase) {
      // Replaces the file's whole content. The stream is a temporary, so it is flushed and closed
      // at the end of this statement, before the program opens the file.
      std::ofstream(store) << std::string(4096, 'x');
    }
    if (step.before == Before::kStoreReadOnly) {
      // Takes away the write bits and leaves the read bits, so 0644 becomes 0444. This overload
      // throws when the file is missing, so an earlier step must have created the store.
      fs::permissions(store,
                      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    }
    std::string line = step.line;
    // These are plain substring searches, so a --store after the command counts as well. Any --set
    // also turns the prefix off; the code_page step needs that, because a store given on the line
    // would keep it from reaching the default one.
    if (line.find("--store") == std::string::npos &&
        line.find("registry.store") == std::string::npos &&
        line.find("--set") == std::string::npos) {
      // The prefix still holds the placeholder, so it must be added before expand() runs. The
      // empty line of UsageErrors becomes just "--store {store} ", a call without a subcommand.
      line = "--store {store} " + line;
    }
    // Expansion comes before splitting, so a space in the temporary folder's path would break one
    // argument into two.
    support::RunResult got = RunRegtool(support::SplitWords(expand(line)), dir.path());
    // The checks are EXPECT, so a mismatch does not stop the later steps; failures further down a
    // case may be the result of an earlier one.
    EXPECT_EQ(got.exit_code, step.exit_code) << got.err;
    if (step.out_contains) {
      EXPECT_NE(got.out.find(step.out), std::string::npos) << got.out;
    } else {
      EXPECT_EQ(got.out, expand(step.out));
    }
    // Compared on success as well, so a step that expects exit code 0 and no `err` fails on any
    // warning.
    EXPECT_EQ(got.err, expand(step.err));
  }
}

// --user: the store of another user is worked on with that user's rights,
// so root never writes into a folder the user controls; a user who is not
// root may name only themselves.
TEST(RegtoolUserTest, AnotherUsersStoreIsWorkedOnAsThatUserOrRefused) {
  support::TempFolder dir("regtool_user_test");
  // Unlike the table's steps, these lines go out as written: no placeholders are filled in and no
  // --store is added, which would clash with --user.
  auto run = [&](const std::string& line) {
    return RunRegtool(support::SplitWords(line), dir.path());
  };
  support::RunResult unknown = run("--user no-such-user-here query K");
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "regtool: --user no-such-user-here: no such user\n");
  support::RunResult both = run("--user nobody --store " + dir.File("x.db") + " query K");
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_EQ(both.err, "regtool: --store excludes --user (see regtool --help)\n");

  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // getpwnam returns a pointer to static storage that a later lookup may overwrite, so the path is
  // copied at once.
  const std::string home = nobody->pw_dir;
  // An existing home would make the check at the end meaningless, and root's run would not meet
  // the expected "cannot create the folder" error.
  ASSERT_FALSE(fs::exists(home)) << "the test needs nobody's home to be missing";
  support::RunResult as_nobody = run("--user nobody set K v --sz x");
  EXPECT_EQ(as_nobody.exit_code, 2);
  // Both kinds of caller get exit code 2, but for different reasons, so the message is what tells
  // whether the program switched user or refused outright.
  if (::geteuid() == 0) {
    // Root could make the folder; nobody cannot, so the store was opened as nobody.
    EXPECT_EQ(as_nobody.err, "regtool: registry store: cannot create the folder " + home +
                                 "/.local/share/tumbly: Permission denied\n");
  } else {
    EXPECT_EQ(as_nobody.err, "regtool: --user nobody: only root can write another user's store\n");
  }
  // Holds for both branches: neither the refusal nor the failed attempt may leave a folder behind.
  EXPECT_FALSE(fs::exists(home));

  // The callback hands back a single string, so exit code and stderr are joined and compared as
  // one: "2 " followed by the message.
  const std::string refused = support::AsUnprivileged(dir.path(), [&] {
    support::RunResult got = run("--user root query K");
    return std::to_string(got.exit_code) + " " + got.err;
  });
  EXPECT_EQ(refused, "2 regtool: --user root: only root can write another user's store\n");
}

// The last argument names each test after its case instead of a running number, so one case can be
// picked with --gtest_filter.
INSTANTIATE_TEST_SUITE_P(Cases, RegtoolTest, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
