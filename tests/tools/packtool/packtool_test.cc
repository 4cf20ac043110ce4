// packtool's command lines as a table of cases, each a few steps run in a
// fresh folder by one driver. In arguments, "$T" is that folder. Steps
// starting with "@" are checks or fixture edits done by the driver itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/compiler_warnings.h"
#include "support/files.h"
#include "support/run.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// One command line for packtool, without the program name, or one driver verb with its operands.
// RunDriverStep expands "$T" in the arguments and then either performs the verb or runs the
// binary; exit_code and the two output fields are looked at only in the second case. Steps of the
// same case share a folder, so a step may rely on files that an earlier one made.
struct Step {
  std::vector<std::string> args;
  int exit_code = 0;
  // The texts are searched for independently, so their order in the list proves nothing about the
  // order of the output. To pin adjacent lines, put them in one string with the newline between
  // them.
  std::vector<std::string> stdout_has;  // each must appear
  // A text here also requires stderr to be exactly one line, see the end of RunDriverStep.
  std::string stderr_has;               // must appear (empty: stderr must be empty)
};

// The name serves twice: gtest prints it through PrintTo, and the suite turns it into the test's
// own name. Two names must therefore differ in more than punctuation.
struct Case {
  const char* name;
  std::vector<Step> steps;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kCreate = "create";

// The counts follow from MakeTree. Its five files are the 5 members, and data, data/empty,
// data/tex, data/tex/deep and snd are the 5 directories. Adding two files gives the later "7
// members ok", adding one gives 6. The sizes in the listings are those of the contents: "hello\n"
// is 6 bytes, "fresh content" 13. A change to the fixture tree means going through these numbers
// again.
const Case kCases[] = {
    {"help names every subcommand",
     {{{"--help"}, 0, {"list", "extract", "create", "update", "verify"}, ""}}},
    {"usage errors exit 2 with one line",
     {{{}, 2, {}, "packtool: A subcommand is required"},
      {{"list"}, 2, {}, "ARCHIVE is required"},
      {{"frobnicate", "x"}, 2, {}, "packtool: "}}},
    {"create then list shows nested and top members in lower case",
     {{{"create", "$T/game.pack", "$T/src"}, 0, {"5 directories, 5 members"}, ""},
      {{"list", "$T/game.pack"},
       0,
       {"  data/level.txt\n", "  data/tex/deep/hero.dds\n", "  readme.txt\n", "  top.bin\n",
        "           6           "},
       ""}}},
    {"extract gives back the tree, empty folders included",
     {{{"create", "$T/game.pack", "$T/src"}, 0, {}, ""},
      {{"extract", "$T/game.pack", "$T/out"}, 0, {}, ""},
      {{"@same-tree", "$T/lower", "$T/out"}, 0, {}, ""}}},
    {"update replaces and adds, and the archive reopens with both",
     {{{"create", "$T/game", "$T/src"}, 0, {}, ""},  // no extension: game.PACK
      {{"@write", "$T/new.txt", "fresh content"}, 0, {}, ""},
      {{"update", "$T/game", "DATA\\Level.txt", "$T/new.txt"}, 0, {"replaced data/level.txt"}, ""},
      {{"update", "$T/game.PACK", "data/tex/added.txt", "$T/new.txt"},
       0,
       {"added data/tex/added.txt"},
       ""},
      {{"update", "$T/game.PACK", "rootfile.txt", "$T/new.txt"}, 0, {"added rootfile.txt"}, ""},
      {{"verify", "$T/game.PACK"}, 0, {"7 members ok"}, ""},
      {{"list", "$T/game.PACK"},
       0,
       {"          13           ", "  data/tex/added.txt\n", "  rootfile.txt\n"},
       ""},
      {{"extract", "$T/game.PACK", "$T/out"}, 0, {}, ""},
      {{"@same-file", "$T/new.txt", "$T/out/data/level.txt"}, 0, {}, ""},
      {{"@same-file", "$T/lower/readme.txt", "$T/out/readme.txt"}, 0, {}, ""}}},
    {"update replaces and adds many members in one call, or from a folder",
     {{{"create", "$T/game.pack", "$T/src"}, 0, {}, ""},
      {{"@write", "$T/a.txt", "first"}, 0, {}, ""},
      {{"@write", "$T/b.txt", "second"}, 0, {}, ""},
      {{"update", "$T/game.pack", "readme.txt", "$T/a.txt", "data/tex/new.txt", "$T/b.txt"},
       0,
       {"replaced readme.txt\nadded data/tex/new.txt\n"},
       ""},
      {{"@write", "$T/patch/Data/Level.txt", "level two"}, 0, {}, ""},
      {{"@write", "$T/patch/top.bin", "top two"}, 0, {}, ""},
      {{"update", "$T/game.pack", "--from", "$T/patch"},
       0,
       {"replaced data/level.txt\nreplaced top.bin\n"},
       ""},
      {{"verify", "$T/game.pack"}, 0, {"6 members ok"}, ""},
      {{"extract", "$T/game.pack", "$T/out"}, 0, {}, ""},
      {{"@same-file", "$T/a.txt", "$T/out/readme.txt"}, 0, {}, ""},
      {{"@same-file", "$T/b.txt", "$T/out/data/tex/new.txt"}, 0, {}, ""},
      {{"@same-file", "$T/patch/Data/Level.txt", "$T/out/data/level.txt"}, 0, {}, ""},
      {{"@same-file", "$T/lower/data/tex/deep/hero.dds", "$T/out/data/tex/deep/hero.dds"},
       0,
       {},
       ""}}},
    {"update refuses a half pair, a member twice, and a bad one among good ones",
     {{{"create", "$T/game.pack", "$T/src"}, 0, {}, ""},
      {{"@copy", "$T/game.pack", "$T/before.pack"}, 0, {}, ""},
      {{"@write", "$T/a.txt", "x"}, 0, {}, ""},
      {{"update", "$T/game.pack", "readme.txt"}, 2, {}, "each member needs a file"},
      {{"update", "$T/game.pack"}, 2, {}, "MEMBER FILE pairs or --from"},
      {{"update", "$T/game.pack", "readme.txt", "$T/a.txt", "README.TXT", "$T/a.txt"},
       1,
       {},
       "member given twice: readme.txt"},
      {{"update", "$T/game.pack", "readme.txt", "$T/a.txt", "nodir/x.txt", "$T/a.txt"},
       1,
       {},
       "no directory 'nodir'"},
      {{"@same-file", "$T/game.pack", "$T/before.pack"}, 0, {}, ""}}},
    {"update into a missing directory changes nothing",
     {{{"create", "$T/game.pack", "$T/src"}, 0, {}, ""},
      {{"@copy", "$T/game.pack", "$T/before.pack"}, 0, {}, ""},
      {{"@write", "$T/new.txt", "x"}, 0, {}, ""},
      {{"update", "$T/game.pack", "nodir/x.txt", "$T/new.txt"},
       1,
       {},
       "packtool: cannot add nodir/x.txt: the archive has no directory 'nodir'"},
      {{"update", "$T/game.pack", "readme.txt", "$T/missing.txt"}, 1, {}, "cannot read"},
      {{"@same-file", "$T/game.pack", "$T/before.pack"}, 0, {}, ""}}},
    {"an empty folder makes an empty archive",
     {{{"create", "$T/empty.pack", "$T/src/snd"}, 0, {"0 directories, 0 members"}, ""},
      {{"@size", "$T/empty.pack", "144"}, 0, {}, ""},
      {{"list", "$T/empty.pack"}, 0, {}, ""},
      {{"verify", "$T/empty.pack"}, 0, {"0 members ok"}, ""},
      {{"extract", "$T/empty.pack", "$T/out"}, 0, {}, ""}}},
    {"verify and update name the first member that does not decode",
     {{{"create", "$T/game.pack", "$T/src"}, 0, {}, ""},
      {{"@damage", "$T/game.pack", "200"}, 0, {}, ""},  // inside the last member's data
      {{"verify", "$T/game.pack"}, 1, {}, "game.pack: member top.bin does not decode"},
      {{"@write", "$T/new.txt", "x"}, 0, {}, ""},
      {{"@copy", "$T/game.pack", "$T/damaged.pack"}, 0, {}, ""},
      {{"update", "$T/game.pack", "readme.txt", "$T/new.txt"}, 1, {}, "member top.bin"},
      {{"@same-file", "$T/game.pack", "$T/damaged.pack"}, 0, {}, ""},
      {{"extract", "$T/game.pack", "$T/out"}, 1, {}, "member top.bin does not decode"},
      // Replacing the damaged member itself mends the archive.
      {{"update", "$T/game.pack", "top.bin", "$T/new.txt"}, 0, {"replaced top.bin"}, ""},
      {{"verify", "$T/game.pack"}, 0, {"5 members ok"}, ""}}},
    {"missing and malformed archives are refused",
     {{{"list", "$T/none.pack"}, 1, {}, "packtool: cannot open archive $T/none.pack\n"},
      {{"@write", "$T/junk.pack", "this is no archive at all"}, 0, {}, ""},
      {{"verify", "$T/junk.pack"}, 1, {}, "junk.pack is not a game archive"},
      {{"create", "$T/x.pack", "$T/no-such-folder"}, 1, {}, "not a folder"}}},
    {"failures name the user's file and the reason",
     {{{"create", "$T/missing/b.PACK", "$T/src"},
       1,
       {},
       "packtool: cannot write $T/missing/b.PACK: No such file or directory\n"},
      {{"create", "$T/game.pack", "$T/src"}, 0, {}, ""},
      {{"@copy", "$T/game.pack", "$T/before.pack"}, 0, {}, ""},
      {{"update", "$T/game.pack", "readme.txt", "$T/src"},
       1,
       {},
       "packtool: $T/src is a folder, not a file\n"},
      {{"@same-file", "$T/game.pack", "$T/before.pack"}, 0, {}, ""}}},
    {"create names the file it wrote",
     {{{"create", "$T/foo", "$T/src"}, 0, {"$T/foo.PACK: 5 directories, 5 members\n"}, ""},
      {{"verify", "$T/foo.PACK"}, 0, {"5 members ok"}, ""}}},
    {"member paths leading out of the target are refused",
     {{{"create", "$T/game.pack", "$T/src"}, 0, {}, ""},
      {{"@rename-dir", "$T/game.pack", "tex", ".."}, 0, {}, ""},
      {{"list", "$T/game.pack"}, 0, {"  data/../deep/hero.dds\n"}, ""},
      {{"extract", "$T/game.pack", "$T/out"}, 1, {}, "unsafe directory path 'data/..'"},
      {{"@absent", "$T/out", ""}, 0, {}, ""}}},
};

// Replaces every "$T", so "$T/a $T/b" with the folder /tmp/x becomes "/tmp/x/a /tmp/x/b". Each
// search starts again at the beginning of the text, so the loop ends only if the folder's own path
// does not contain "$T".
std::string Expand(const std::string& text, const fs::path& dir) {
  std::string out = text;
  for (std::size_t at; (at = out.find("$T")) != std::string::npos;)
    out.replace(at, 2, dir.string());
  return out;
}

// Arguments must already be expanded, as "$T" is not replaced here. An empty list is valid and
// runs the binary bare, which the usage error case needs.
support::RunResult RunPacktool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{UPDATER_BINARY_DIR "/bin/packtool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return support::Run(argv);
}

// The fixture tree, and the same tree as extraction must give it (lower case).
void MakeTree(const fs::path& dir) {
  // A fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(30000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string level;
  // Comes to 188890 bytes: five fixed characters in each of 20000 rows plus 88890 digits. It is
  // repetitive text, the counterpart to the noise, which hardly compresses.
  for (int i = 0; i < 20000; ++i) level += "row " + std::to_string(i) + "\n";
  // Both trees get the same contents and differ only in the case of their names. "src" is what
  // create reads, "lower" is what an extracted tree is compared with.
  for (const char* base : {"src", "lower"}) {
    const bool upper = std::string(base) == "src";
    const fs::path root = dir / base;
    support::WriteFile(root / "readme.txt", "hello\n");
    support::WriteFile(root / (upper ? "Data/Level.txt" : "data/level.txt"), level);
    support::WriteFile(root / (upper ? "Data/Tex/Deep/hero.dds" : "data/tex/deep/hero.dds"), noise);
    support::WriteFile(root / (upper ? "Data/Tex/small.txt" : "data/tex/small.txt"), "s");
    support::WriteFile(root / (upper ? "Top.BIN" : "top.bin"), noise.substr(0, 5000));
    // Holds no files in either tree, so only the directory entries themselves can bring it back on
    // extraction. It also serves as the input for the empty archive case.
    fs::create_directories(root / "snd");
    fs::create_directories(root / (upper ? "Data/Empty" : "data/empty"));
  }
}

// Compares the relative paths of files and folders alike, so a lost empty folder shows up too. The
// iterator's order is unspecified, hence the sorting. Contents are then compared along the left
// list, which covers both sides once the lists are equal.
void CheckSameTree(const fs::path& a, const fs::path& b) {
  std::vector<std::string> left, right;
  for (const auto& e : fs::recursive_directory_iterator(a)) left.push_back(fs::relative(e, a));
  for (const auto& e : fs::recursive_directory_iterator(b)) right.push_back(fs::relative(e, b));
  std::sort(left.begin(), left.end());
  std::sort(right.begin(), right.end());
  EXPECT_EQ(left, right);
  for (const auto& name : left) {
    if (fs::is_regular_file(a / name)) {
      // A plain bool check keeps gtest from printing whole binary files when they differ.
      EXPECT_TRUE(support::ReadFile(a / name) == support::ReadFile(b / name)) << name;
    }
  }
}

// The directory record named `from` gets the name `to` (not longer).
void RenameDirectory(const fs::path& archive, const std::string& from, const std::string& to) {
  std::string bytes = support::ReadFile(archive);
  std::string wide_from, wide_to;
  // Names are matched as two bytes per character, the low byte first: "tex" becomes t 0 e 0 x 0.
  // The braces matter, since they make a string of these two characters, while parentheses would
  // mean a count and a fill character.
  for (char c : from) wide_from += std::string{c, '\0'};
  for (char c : to) wide_to += std::string{c, '\0'};
  // Pads with zeros to the old length, so nothing behind the name moves: ".." takes 4 bytes and
  // gets 2 more to cover "tex". A longer name would be cut here.
  wide_to.resize(wide_from.size(), '\0');
  // The two extra zero bytes make the match end where the name ends, so "tex" does not hit
  // "texture". The search starts at offset 144, the size of an archive without directories or
  // members, and the first match is taken.
  const std::size_t at = bytes.find(wide_from + std::string(2, '\0'), 16 + 128);
  // Leaves only this helper. The loop in the test notices the fatal failure and stops the case.
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, wide_to.size(), wide_to);
  support::WriteFile(archive, bytes);
}

// Verbs return early, and whatever is left goes to packtool and is checked against the step's
// expectations.
void RunDriverStep(const Step& step, const fs::path& dir) {
  std::vector<std::string> args;
  for (const auto& a : step.args) args.push_back(Expand(a, dir));
  // A step may have no arguments at all, so args[0] cannot be read unconditionally. The
  // conditional yields a temporary string, which the const reference keeps alive to the end of the
  // function.
  const std::string& verb = args.empty() ? std::string() : args[0];
  if (verb == "@same-tree") return CheckSameTree(args[1], args[2]);
  if (verb == "@same-file") {
    EXPECT_TRUE(support::ReadFile(args[1]) == support::ReadFile(args[2]))
        << args[1] << " vs " << args[2];
    return;
  }
  if (verb == "@write") return support::WriteFile(args[1], args[2]);
  // copy_file returns a bool, and the trailing void() turns the expression into one that a void
  // function may return. It throws if the target exists, so each copy within a case needs a new
  // name.
  if (verb == "@copy") return fs::copy_file(args[1], args[2]), void();
  if (verb == "@size") {
    EXPECT_EQ(fs::file_size(args[1]), std::stoull(args[2]));
    return;
  }
  if (verb == "@damage") {
    std::string bytes = support::ReadFile(args[1]);
    // The offset counts back from the end and must lie between 1 and the file size: "200" changes
    // the byte at size - 200. XOR with a nonzero value is certain to change the byte, whatever it
    // was.
    bytes[bytes.size() - std::stoull(args[2])] ^= 0x55;
    return support::WriteFile(args[1], bytes);
  }
  if (verb == "@rename-dir") return RenameDirectory(args[1], args[2], args[3]);
  if (verb == "@absent") {
    // An empty folder passes as well, so a refused extraction may have created its target but must
    // not have put anything in it.
    EXPECT_TRUE(!fs::exists(args[1]) || fs::is_empty(args[1])) << args[1];
    return;
  }
  const support::RunResult run = RunPacktool(args);
  EXPECT_EQ(run.exit_code, step.exit_code) << run.err;
  for (const auto& text : step.stdout_has) {
    EXPECT_NE(run.out.find(Expand(text, dir)), std::string::npos)
        << "stdout lacks: " << text << "\nstdout: " << run.out;
  }
  // Silence is checked too: a step that expects no error text fails on any output to stderr, even
  // if the exit code is right.
  if (step.stderr_has.empty()) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_NE(run.err.find(Expand(step.stderr_has, dir)), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
  }
}

class PacktoolTest : public ::testing::TestWithParam<Case> {};

TEST_P(PacktoolTest, Runs) {
  support::TempFolder temp("packtool_test");
  const fs::path& dir = temp.path();
  MakeTree(dir);
  // Failed EXPECT checks let the later steps run, so one run can report several of them. Only a
  // fatal failure ends the case early.
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    RunDriverStep(GetParam().steps[i], dir);
    if (HasFatalFailure()) break;
  }
}

// gtest takes only letters, digits and underscores in a test name, so every other character
// becomes an underscore: "create names the file it wrote" runs as create_names_the_file_it_wrote.
INSTANTIATE_TEST_SUITE_P(CommandLines, PacktoolTest, ::testing::ValuesIn(kCases),
                         [](const auto& test) {
                           std::string name = test.param.name;
                           for (char& c : name) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char may hold.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace

namespace {

// Text of `size` bytes from a small vocabulary, with a run of raw noise
// now and then: compresses like game data, not like zeros.
std::string GameLikeBytes(std::mt19937& random, std::size_t size) {
  static constexpr const char* kWords[] = {"vertex ",  "normal ", "hero ", "0.25 ",     "mesh\n",
                                           "texture ", "{ ",      "} ",    "level_07 ", "1024 "};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    // One draw decides both whether noise follows and which word is taken. The number and order of
    // draws shape all later output of the shared generator, so any change here alters the archive
    // whose hash is fixed below.
    const uint32_t pick = random();
    if (pick % 97 == 0) {
      for (int i = 0; i < 64; ++i) out += static_cast<char>(random());
    } else {
      out += kWords[pick % 10];
    }
  }
  // The last piece may run past the size by up to 63 bytes, when a 64-byte noise run starts one
  // byte short of it. The surplus is cut off here.
  out.resize(size);
  return out;
}

// Mixes in one byte at a time, XOR first and then a multiplication that wraps at 64 bits, so the
// order of the bytes counts. Reading them as unsigned char keeps values above 127 from being
// sign-extended. The expected hash below depends on both constants.
uint64_t Fnv1a64(const std::string& bytes) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// The archive `create` makes of one fixed tree: many small members in many
// folders, an empty one, and large ones spanning several of the writer's
// batches. Its hash was taken from the writer that held the whole input in
// memory; a streaming writer must give the same bytes.
TEST(PacktoolCreate, OutputIsByteIdenticalForAFixedTree) {
  support::TempFolder temp("packtool_fixed");
  const fs::path& dir = temp.path();
  // A single generator feeds every file, so the order of the writes below is part of the fixture.
  std::mt19937 random(20);
  // File 40 becomes Folder3/f40.dat, as 40 % 37 is 3. Sizes run from 0 to 5999, and each size is
  // drawn before the contents, because arguments are evaluated before the function body runs.
  for (int i = 0; i < 2000; ++i) {
    UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
    support::WriteFile(
        dir / "src" / ("Folder" + std::to_string(i % 37)) / ("f" + std::to_string(i) + ".dat"),
        GameLikeBytes(random, random() % 6000));
    UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE
  }
  support::WriteFile(dir / "src/empty.bin", "");
  // 20972754 bytes, and the next file has 9437191; neither is a multiple of a round block size, so
  // each ends in a partial block.
  support::WriteFile(dir / "src/big/a.bin", GameLikeBytes(random, (20u << 20) + 1234));
  support::WriteFile(dir / "src/big/b.bin", GameLikeBytes(random, (9u << 20) + 7));
  support::WriteFile(dir / "src/zz_last.txt", "the end\n");
  const auto run = RunPacktool({"create", (dir / "out.pack").string(), (dir / "src").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string archive = support::ReadFile(dir / "out.pack");
  // Not fatal, so the hash is compared as well when the size is off. A differing size points to
  // lost or added bytes, an equal size with another hash to changed contents or order.
  EXPECT_EQ(archive.size(), 10638265u);
  EXPECT_EQ(Fnv1a64(archive), 10011324243136517792ull);
}

}  // namespace
