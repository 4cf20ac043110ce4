// The command lines of `filepack`, as a table of cases run by one driver.
// Each case runs in a fresh folder with TZ=UTC; "{bin}" is the program and
// "{data}" the fixture folder in setup lines and the command.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/run.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// The driver recognises this by comparing the text, so a row cannot expect a file that holds
// exactly these characters.
constexpr char kAbsent[] = "<absent>";

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // written first
  std::vector<std::string> setup;                          // shell lines that must succeed
  std::string command;                                     // the arguments
  int exit_code;
  std::optional<std::string> out;  // exact stdout, when given
  std::string err;                 // exact stderr
  // Files afterwards: contents, "@fixture" for a file of {data}, or kAbsent.
  std::vector<std::pair<std::string, std::string>> expect = {};
  std::string out_has = {};             // a text stdout must contain
  std::string err_match = {};           // a regular expression stderr must match, in place of `err`
  std::vector<std::string> check = {};  // shell lines that must succeed afterwards
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kBin = UPDATER_BINARY_DIR "/bin/filepack";
const std::string kData = UPDATER_TEST_DATA;

const Case kCases[] = {
    {"AddWritesTheRecordTheFormatGives",
     {{"a.txt", "hi"}},
     {},
     "add x.pak a.txt a.txt --time '2024-03-05 10:15:40'",
     0,
     "",
     "",
     {{"x.pak", "@one_entry.pak"}}},
    {"AddTakesTheFilesModificationTime",
     {{"a.txt", "hi"}},
     {"touch -d '2024-03-05 10:15:40' a.txt"},
     "add x.pak a.txt a.txt",
     0,
     "",
     "",
     {{"x.pak", "@one_entry.pak"}}},
    {"AddOfAFolderWritesWhatAddOfItsFileWrites",
     {{"a.txt", "hi"}},
     {"mkdir src && cp a.txt src/"},
     "add x.pak src --time '2024-03-05 10:15:40'",
     0,
     "",
     "",
     {{"x.pak", "@one_entry.pak"}}},
    {"AddOfAFolderNamesEveryFileByItsPathBelowIt",
     {},
     {"mkdir -p src/sub/deeper && printf hi > src/a.txt && printf bee > src/sub/b.txt && "
      "printf cat > src/sub/deeper/c.txt && : > src/empty",
      "{bin} add x.pak src --time '2024-03-05 10:15:40'"},
     "list x.pak",
     0,
     "         2  2024-03-05 10:15:08  a.txt\n"
     "         0  2024-03-05 10:15:08  empty\n"
     "         3  2024-03-05 10:15:08  sub/b.txt\n"
     "         3  2024-03-05 10:15:08  sub/deeper/c.txt\n",
     ""},
    {"AFolderNamedWithDotAndSlashGivesTheSameNames",
     {},
     {"mkdir -p src/sub && printf hi > src/a.txt && printf bee > src/sub/b.txt",
      "{bin} add x.pak ./src/ --time '2024-03-05 10:15:40'"},
     "list x.pak",
     0,
     "         2  2024-03-05 10:15:08  a.txt\n"
     "         3  2024-03-05 10:15:08  sub/b.txt\n",
     ""},
    {"AddOfAMissingFolder",
     {},
     {},
     "add x.pak nowhere",
     1,
     "",
     "filepack: nowhere: not a folder (or give NAME FILE)\n",
     {{"x.pak", kAbsent}}},
    {"AddReplacesByMarkingAndAppending",
     {{"a.txt", "hi"}, {"b.txt", "bee"}, {"new.txt", "new"}},
     {"{bin} add x.pak a.txt a.txt --time '2024-03-05 10:15:40'",
      "{bin} add x.pak 'dir\\b.txt' b.txt --time '2024-03-05 10:16:40'"},
     "add x.pak a.txt new.txt --time '2024-03-05 23:59:59'",
     0,
     "",
     "",
     {{"x.pak", "@replaced.pak"}}},
    {"ListShowsLiveEntriesWithStoredTimes",
     {},
     {"cp {data}/replaced.pak x.pak"},
     "list x.pak",
     0,
     "         3  2024-03-05 23:59:27  a.txt\n"
     "         3  2024-03-05 10:17:08  dir/b.txt\n",
     ""},
    {"RemoveMarksTheEntryDeleted",
     {},
     {"cp {data}/replaced.pak x.pak", "{bin} remove x.pak a.txt"},
     "list x.pak",
     0,
     "         3  2024-03-05 10:17:08  dir/b.txt\n",
     ""},
    {"RemoveOfAMissingEntryFails",
     {},
     {"cp {data}/replaced.pak x.pak"},
     "remove x.pak nope",
     1,
     "",
     "filepack: nope: no such entry\n",
     {{"x.pak", "@replaced.pak"}}},
    {"ExtractWritesEveryLiveEntry",
     {},
     {"cp {data}/replaced.pak x.pak"},
     "extract x.pak out",
     0,
     "2 of 2 entries written to out\n",
     "",
     {{"out/a.txt", "new"}, {"out/dir/b.txt", "bee"}}},
    // What is there is replaced whole and dated as the entry; nothing of
    // the extraction stays beside it.
    {"ExtractReplacesWhatIsThere",
     {},
     {"cp {data}/replaced.pak x.pak", "mkdir -p out/dir && printf old > out/a.txt"},
     "extract x.pak out",
     0,
     "2 of 2 entries written to out\n",
     "",
     {{"out/a.txt", "new"}},
     "",
     "",
     {"test \"$(stat -c %Y out/a.txt)\" = 1709683167",
      "test \"$(ls -A out out/dir)\" = "
      "\"$(printf 'out:\\na.txt\\ndir\\n\\nout/dir:\\nb.txt')\""}},
    // Of a file and a folder of one name, the first in key order (the
    // file) is written.
    {"ExtractOfAFileNamedAsAFolder",
     {{"a.txt", "hi"}},
     {"{bin} add x.pak a a.txt", "{bin} add x.pak a/b a.txt"},
     "extract x.pak out",
     1,
     "1 of 2 entries written to out\n",
     "filepack: a/b: out/a is not a folder\n",
     {{"out/a", "hi"}}},
    {"ExtractSkipsNamesLeadingOutside",
     {{"a.txt", "hi"}},
     {"{bin} add x.pak ../evil a.txt", "{bin} add x.pak ok a.txt"},
     "extract x.pak out",
     1,
     "1 of 2 entries written to out\n",
     "filepack: ../evil: skipped, the name leads outside out\n",
     {{"out/ok", "hi"}, {"evil", kAbsent}}},
    {"ExtractNeverStepsThroughALink",
     {{"a.txt", "hi"}},
     {"{bin} add x.pak link/f a.txt", "mkdir out elsewhere", "ln -s ../elsewhere out/link"},
     "extract x.pak out",
     1,
     "0 of 1 entries written to out\n",
     "filepack: link/f: out/link is not a folder\n",
     {{"elsewhere/f", kAbsent}}},
    {"MissingArchive", {}, {}, "list nope.pak", 1, "", "filepack: nope.pak: no such archive\n"},
    {"DamagedArchive",
     {{"bad.pak", "this is not an archive at all"}},
     {},
     "list bad.pak",
     1,
     "",
     "filepack: warning: bad.pak: FilePack::Open() : Wrong Signature; only the entries before it "
     "were listed\n",
     {{"bad.pak", "this is not an archive at all"}}},
    // A damaged size in the middle is not a crash tail: nothing behind it
    // may be cut away.
    {"ListOfADamagedSizeShowsTheEntriesBeforeIt",
     {},
     {"cp {data}/damaged_size.pak x.pak"},
     "list x.pak",
     1,
     "         2  2024-03-05 10:15:08  a.txt\n"
     "         2  2024-03-05 10:15:08  b.txt\n",
     "filepack: warning: x.pak: FilePack::Open() : the record at offset 46 reaches past the end of "
     "the file (data size 5000, file size 115); only the entries before it were listed\n",
     {{"x.pak", "@damaged_size.pak"}}},
    {"ExtractOfADamagedSizeWritesTheEntriesBeforeIt",
     {},
     {"cp {data}/damaged_size.pak x.pak"},
     "extract x.pak out",
     1,
     "2 of 2 entries written to out\n",
     "filepack: warning: x.pak: FilePack::Open() : the record at offset 46 reaches past the end of "
     "the file (data size 5000, file size 115); only the entries before it were extracted\n",
     {{"out/a.txt", "hi"},
      {"out/b.txt", "hi"},
      {"out/c.txt", kAbsent},
      {"x.pak", "@damaged_size.pak"}}},
    {"AddToADamagedSizeArchiveKeepsEveryByte",
     {{"n.txt", "new"}},
     {"cp {data}/damaged_size.pak x.pak"},
     "add x.pak n.txt n.txt",
     1,
     "",
     "filepack: x.pak: FilePack::Open() : the record at offset 46 reaches past the end of the file "
     "(data size 5000, file size 115); the archive is left as it is\n",
     {{"x.pak", "@damaged_size.pak"}}},
    {"RemoveFromADamagedSizeArchiveKeepsEveryByte",
     {},
     {"cp {data}/damaged_size.pak x.pak"},
     "remove x.pak a.txt",
     1,
     "",
     "filepack: x.pak: FilePack::Open() : the record at offset 46 reaches past the end of the file "
     "(data size 5000, file size 115); the archive is left as it is\n",
     {{"x.pak", "@damaged_size.pak"}}},
    // A record that states the in-writing size with complete records behind
    // it is damage, not a crash tail: nothing behind it may be cut away.
    {"ListOfARecordInWritingInTheMiddleShowsTheEntriesBeforeIt",
     {},
     {"cp {data}/in_writing_middle.pak x.pak"},
     "list x.pak",
     1,
     "         2  2024-03-05 10:15:08  a.txt\n"
     "         2  2024-03-05 10:15:08  b.txt\n",
     "filepack: warning: x.pak: FilePack::Open() : the record at offset 46 states the size of a "
     "record in writing (4294967295), but complete records follow it at offset 69; only the "
     "entries before it were listed\n",
     {{"x.pak", "@in_writing_middle.pak"}}},
    {"ExtractOfARecordInWritingInTheMiddleWritesTheEntriesBeforeIt",
     {},
     {"cp {data}/in_writing_middle.pak x.pak"},
     "extract x.pak out",
     1,
     "2 of 2 entries written to out\n",
     "filepack: warning: x.pak: FilePack::Open() : the record at offset 46 states the size of a "
     "record in writing (4294967295), but complete records follow it at offset 69; only the "
     "entries before it were extracted\n",
     {{"out/a.txt", "hi"},
      {"out/b.txt", "hi"},
      {"out/c.txt", kAbsent},
      {"out/d.txt", kAbsent},
      {"x.pak", "@in_writing_middle.pak"}}},
    {"AddToARecordInWritingInTheMiddleKeepsEveryByte",
     {{"n.txt", "new"}},
     {"cp {data}/in_writing_middle.pak x.pak"},
     "add x.pak n.txt n.txt",
     1,
     "",
     "filepack: x.pak: FilePack::Open() : the record at offset 46 states the size of a record in "
     "writing (4294967295), but complete records follow it at offset 69; the archive is left as "
     "it is\n",
     {{"x.pak", "@in_writing_middle.pak"}},
     "",
     "",
     {"test \"$(ls)\" = \"$(printf 'n.txt\\nx.pak')\""}},
    {"RemoveFromARecordInWritingInTheMiddleKeepsEveryByte",
     {},
     {"cp {data}/in_writing_middle.pak x.pak"},
     "remove x.pak a.txt",
     1,
     "",
     "filepack: x.pak: FilePack::Open() : the record at offset 46 states the size of a record in "
     "writing (4294967295), but complete records follow it at offset 69; the archive is left as "
     "it is\n",
     {{"x.pak", "@in_writing_middle.pak"}}},
    // The last record, cut off while it was written, is a crash tail: it is
    // read as the end of the archive, and the next record takes its place
    // once its bytes are saved beside the archive.
    {"ListOfACrashTailShowsTheFinishedEntries",
     {},
     {"cp {data}/crash_tail.pak x.pak"},
     "list x.pak",
     0,
     "         2  2024-03-05 10:15:08  a.txt\n"
     "         2  2024-03-05 10:15:08  b.txt\n",
     "",
     {{"x.pak", "@crash_tail.pak"}}},
    {"AddAfterACrashSavesTheCutOffTailFirst",
     {{"n.txt", "new"}},
     {"cp {data}/crash_tail.pak x.pak"},
     "add x.pak n.txt n.txt --time '2024-03-05 10:15:40'",
     0,
     "",
     "",
     {},
     "",
     "filepack: x\\.pak: the unfinished last record of an earlier crash \\(22 bytes at offset "
     "46\\) was saved to x\\.pak\\.tail-[0-9]{8}T[0-9]{6}Z and cut away\n",
     {"tail -c +47 {data}/crash_tail.pak | cmp - x.pak.tail-*",
      "head -c 46 x.pak > kept && head -c 46 {data}/crash_tail.pak | cmp - kept",
      "test \"$({bin} list x.pak)\" = \"$(printf '         2  2024-03-05 10:15:08  a.txt\\n"
      "         2  2024-03-05 10:15:08  b.txt\\n         3  2024-03-05 10:15:08  n.txt')\""}},
    {"AddOfAMissingFile",
     {},
     {},
     "add x.pak a missing.txt",
     1,
     "",
     "filepack: cannot read attributes of missing.txt: No such file or directory\n",
     {{"x.pak", kAbsent}}},
    {"AddWithABadTime",
     {{"a.txt", "hi"}},
     {},
     "add x.pak a a.txt --time 'yesterday'",
     1,
     "",
     "filepack: --time yesterday: expected \"YYYY-MM-DD HH:MM:SS\" from 1980 to 2107\n",
     {{"x.pak", kAbsent}}},
    {"NameOutsideTheCodePage",
     {{"a.txt", "hi"}},
     {},
     "add x.pak '\xE4\xB8\xAD.txt' a.txt",
     1,
     "",
     "filepack: \xE4\xB8\xAD.txt: FilePack : the name does not fit the ANSI code page\n"},
    {"NoSubcommand",
     {},
     {},
     "",
     2,
     "",
     "filepack: A subcommand is required (see filepack --help)\n"},
    {"MissingArgument",
     {},
     {},
     "add x.pak",
     2,
     "",
     "filepack: NAME is required (see filepack --help)\n"},
    {"Help", {}, {}, "--help", 0, std::nullopt, "", {}, "extract"},
};

// Takes the text by value, so the row keeps its placeholders and a failed setup line is reported
// as the table has it.
std::string Expand(std::string text) {
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"{bin}", kBin}, {"{data}", kData}}) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), value);
      // The search goes on behind the inserted path, so a path that held the key itself would not
      // be replaced without end. In "cp {data}/replaced.pak x.pak" the key is at 3, and the next
      // search starts at 3 plus the length of kData.
      at += value.size();
    }
  }
  return text;
}

class FilepackCliTest : public ::testing::TestWithParam<Case> {};

TEST_P(FilepackCliTest, Runs) {
  const Case& c = GetParam();
  support::TempFolder dir("filepack_cli");
  const std::string work = dir.File("work");
  fs::create_directories(work);
  for (const auto& [name, bytes] : c.files) std::ofstream(work + "/" + name) << bytes;
  support::RunOptions in_work;
  in_work.folder = work;
  in_work.environment = {"TZ=UTC"};
  for (const auto& line : c.setup) {
    auto setup = support::Run({"/bin/sh", "-c", Expand(line)}, std::chrono::seconds(60), in_work);
    ASSERT_EQ(setup.exit_code, 0) << line << "\n" << setup.err;
  }
  std::vector<std::string> argv = support::SplitWords(Expand(c.command));
  argv.insert(argv.begin(), kBin);
  const support::RunResult run = support::Run(argv, std::chrono::seconds(60), in_work);
  EXPECT_EQ(run.exit_code, c.exit_code);
  if (c.out) {
    EXPECT_EQ(run.out, *c.out);
  }
  if (!c.out_has.empty()) {
    EXPECT_NE(run.out.find(c.out_has), std::string::npos);
  }
  if (c.err_match.empty()) {
    EXPECT_EQ(run.err, c.err);
  } else {
    EXPECT_TRUE(std::regex_match(run.err, std::regex(c.err_match))) << run.err;
  }
  for (const auto& [name, contents] : c.expect) {
    const std::string path = work + "/" + name;
    if (contents == kAbsent) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << name;
    } else if (contents.starts_with("@")) {
      EXPECT_EQ(support::ReadFile(path), support::ReadFile(kData + "/" + contents.substr(1)))
          << name;
    } else {
      EXPECT_EQ(support::ReadFile(path), contents) << name;
    }
  }
  for (const auto& line : c.check) {
    auto check = support::Run({"/bin/sh", "-c", Expand(line)}, std::chrono::seconds(60), in_work);
    EXPECT_EQ(check.exit_code, 0) << line << "\n" << check.out << check.err;
  }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores only, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Cases, FilepackCliTest, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The archive's disk takes no more (a file size limit of 1 KiB, SIGXFSZ
// ignored, stands in for it): the last bytes of an entry go out only when
// it closes, and that failure is the program's failure.
TEST(FilepackFullDiskTest, AnAddTheDiskCannotTakeFailsWithTheReason) {
  support::TempFolder dir("filepack_cli");
  support::WriteFile(dir.File("a.bin"), std::string(5000, 'a'));
  support::RunOptions in_dir;
  in_dir.folder = dir.path().string();
  const support::RunResult run = support::Run(
      {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 2; exec '" + kBin + "' add x.pak a.bin a.bin"},
      std::chrono::seconds(60), in_dir);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "filepack: FilePack : writing the archive failed: File too large\n");
}

// What a killed extraction left beside the files it wrote goes when the
// next one writes there; a folder behind a link is not looked into.
TEST(FilepackSweepTest, ExtractRemovesWhatAKilledExtractionLeftInItsFolders) {
  support::TempFolder dir("filepack_sweep");
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string left = ".b.txt.tmp." + std::to_string(gone) + ".0123456789abcdef";
  support::WriteFile(dir.path() / "a.txt", "hi");
  for (const char* name : {"dir/b.txt", "link/c.txt"}) {
    ASSERT_EQ(support::Run({kBin, "add", dir.File("x.pak"), name, dir.File("a.txt")}).exit_code, 0);
  }
  support::WriteFile(dir.path() / "out/dir" / left, "half");
  support::WriteFile(dir.path() / "elsewhere" / left, "not below out");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "out/link");
  const support::RunResult run =
      support::Run({kBin, "extract", dir.File("x.pak"), dir.File("out")});
  EXPECT_EQ(run.exit_code, 1) << run.err;  // link/c.txt is refused
  EXPECT_EQ(support::ReadFile(dir.path() / "out/dir/b.txt"), "hi");
  EXPECT_FALSE(fs::exists(dir.path() / "out/dir" / left));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / left));
}

// An archive of `count` entries "d<i % 4>/f<i>" of `size` bytes each, made
// in `folder`; the bytes of entry i are `fill` repeated.
std::string MakeArchive(const fs::path& folder, int count, std::size_t size, char fill) {
  const fs::path source = folder / ("source-" + std::string(1, fill));
  for (int i = 0; i < count; ++i) {
    support::WriteFile(source / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)),
                       std::string(size, fill));
  }
  const std::string archive = (folder / ("x-" + std::string(1, fill) + ".pak")).string();
  EXPECT_EQ(support::Run({kBin, "add", archive, source.string()}).exit_code, 0);
  return archive;
}

// The lines of an strace log that name `what`.
int Count(const std::string& log, const std::string& what) {
  std::istringstream in(support::ReadFile(log));
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
  return n;
}

// Work done once per run, not once per entry: the zone file is read once
// (TZ unset, as for most players), and an extraction flushes the disk
// twice (before and after its renames), not once per file and folder.
TEST(FilepackSystemCallTest, ListAndExtractDoNoPerEntryZoneReadOrFlush) {
  support::TempFolder dir("filepack_calls");
  const std::string archive = MakeArchive(dir.path(), 60, 10, 'a');
  support::RunOptions no_zone;
  // LeakSanitizer cannot run under a tracer.
  no_zone.environment = {"TZ", "ASAN_OPTIONS=detect_leaks=0"};
  const std::string log = dir.File("strace.log");
  for (const std::string command : {"list", "extract"}) {
    std::vector<std::string> argv = {"strace", "-f", "-o", log, kBin, command, archive};
    if (command == "extract") argv.push_back(dir.File("out"));
    const support::RunResult run = support::Run(argv, std::chrono::seconds(60), no_zone);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_LE(Count(log, "/etc/localtime"), 2) << command;
    EXPECT_EQ(Count(log, "fsync(") + Count(log, "fdatasync("), 0) << command;
    EXPECT_EQ(Count(log, "syncfs("), command == "extract" ? 2 : 0) << command;
  }
  EXPECT_EQ(support::ReadFile(dir.path() / "out/d3/f59"), std::string(10, 'a'));
}

// An extraction killed at any moment leaves every file its old self or
// its new one; the next one finishes the job and leaves nothing beside.
TEST(FilepackKillTest, AKilledExtractionLeavesOldOrNewFiles) {
  support::TempFolder dir("filepack_kill");
  constexpr int kCount = 400;
  constexpr std::size_t kSize = 20000;
  const std::string archive = MakeArchive(dir.path(), kCount, kSize, 'n');
  const std::string out = dir.File("out");
  for (int i = 0; i < kCount; ++i) {
    support::WriteFile(fs::path(out) / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i)),
                       "old");
  }
  const std::string fresh(kSize, 'n');
  for (const int delay_ms : {0, 5, 15, 30, 60}) {
    support::Child child({kBin, "extract", archive, out});
    ASSERT_EQ(child.start_error(), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    child.Signal(SIGKILL);
    ASSERT_TRUE(child.Wait().has_value());
    for (int i = 0; i < kCount; ++i) {
      const std::string bytes = support::ReadFile(fs::path(out) / ("d" + std::to_string(i % 4)) /
                                                  ("f" + std::to_string(i)));
      ASSERT_TRUE(bytes == "old" || bytes == fresh) << delay_ms << " ms: f" << i;
    }
  }
  const support::RunResult run = support::Run({kBin, "extract", archive, out});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(support::ReadFile(entry.path()), fresh) << entry.path();
  }
  EXPECT_EQ(files, static_cast<std::size_t>(kCount));
}

}  // namespace
