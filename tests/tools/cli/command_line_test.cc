// What every program's command line shares: --version, a help page without
// the settings table, --help-settings, one line naming the fault and exit 2
// for a usage error, and one line and exit 1 for an input file (the
// settings file among them) that is missing or cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using support::RunResult;

std::string Bin(const std::string& program) {
  return std::string(UPDATER_BINARY_DIR) + "/bin/" + program;
}

struct Program {
  const char* name;
  bool settings;                   // takes --config, --set, --help-settings
  std::vector<std::string> usual;  // arguments that would parse, for the --config cases
};
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

const Program kPrograms[] = {
    {"updater", true, {"--ui", "none"}},
    {"update-server", true, {"check", "--root", "/nonexistent"}},
    {"packtool", false, {}},
    {"filepack", true, {"list", "x.pak"}},
    {"mkpatch", false, {}},
    {"regtool", true, {"query", "SOFTWARE"}},
};

class CommandLineTest : public ::testing::TestWithParam<Program> {
 protected:
  RunResult Run(std::vector<std::string> args, bool unprivileged = false) {
    args.insert(args.begin(), Bin(GetParam().name));
    if (unprivileged)
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--clear-groups"});
    return support::Run(args);
  }
  std::string Name() const { return GetParam().name; }

  support::TempFolder m_dir{"command_line_test"};
};

TEST_P(CommandLineTest, VersionAndHelpGoToStdout) {
  RunResult version = Run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, Name() + " 1.0\n");
  EXPECT_EQ(version.err, "");

  RunResult help = Run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("Usage: " + Name() + " [OPTIONS]"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\n  --version "), std::string::npos) << help.out;
  // The settings table has a page of its own.
  EXPECT_EQ(help.out.find("server.host"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("--help-settings") != std::string::npos, GetParam().settings);
  if (!GetParam().settings) return;
  RunResult settings = Run({"--help-settings"});
  EXPECT_EQ(settings.exit_code, 0);
  EXPECT_EQ(settings.err, "");
  EXPECT_NE(settings.out.find("\n  server.host = "), std::string::npos) << settings.out;
}

// The line names what was not understood, even where something required
// is missing as well (no subcommand, no --new).
TEST_P(CommandLineTest, UsageErrorNamesTheOffendingWordAndExitsTwo) {
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--no-such-option"}, "unknown option --no-such-option"},
      {{"--no-such-option=3"}, "unknown option --no-such-option"},
      {{"stray-word"}, "unexpected argument stray-word"},
  };
  for (const auto& c : cases) {
    RunResult bad = Run(c.args);
    EXPECT_EQ(bad.exit_code, 2) << c.args[0];
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, Name() + ": " + c.says + " (see " + Name() + " --help)\n");
  }
  RunResult help = Run({"--help"});
  EXPECT_NE(help.out.find("missing or unreadable"), std::string::npos) << help.out;
  // Exit 2 names the settings only where there are any to get wrong.
  EXPECT_NE(help.out.find("bad command line"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("bad command line or settings") != std::string::npos, GetParam().settings)
      << help.out;
}

// One rule in every program: an input file that is not there is a run-time
// failure (1), told in one line that names it.
TEST(MissingInputTest, IsARunTimeFailureInEveryProgram) {
  support::TempFolder dir("missing_input_test");
  const std::string missing = dir.File("missing");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"updater", "--config", missing, "--ui", "none"},
       "updater: " + missing + ": cannot read the settings file: No such file or directory\n"},
      {{"update-server", "serve", "--root", missing, "--port", "0"},
       "update-server: " + missing + ": not a content folder\n"},
      {{"packtool", "list", missing}, "packtool: cannot open archive " + missing + "\n"},
      {{"filepack", "list", missing}, "filepack: " + missing + ": no such archive\n"},
      {{"mkpatch", "--new", missing, "--patch-version", "1", "--key", missing, "--out",
        dir.File("out.zip")},
       "mkpatch: --new " + missing + ": no such folder\n"},
      {{"regtool", "--store", missing + "/x.db", "query", "K"},
       "regtool: --store " + missing + "/x.db: the folder " + missing + " does not exist\n"},
  };
  support::RunOptions options;
  options.environment = {"XDG_CONFIG_HOME=" + dir.File("config"),
                         "XDG_DATA_HOME=" + dir.File("data")};
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.args;
    argv[0] = Bin(argv[0]);
    RunResult run = support::Run(argv, std::chrono::seconds(60), options);
    EXPECT_EQ(run.exit_code, 1) << c.args[0] << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "") << c.args[0];
  }
}

class SettingsFileTest : public CommandLineTest {};

// A file that cannot be read is a run-time failure (1); one that reads but
// is no settings text is a bad setting (2).
TEST_P(SettingsFileTest, UnusableSettingsFileIsOneLineWithItsStatus) {
  fs::permissions(m_dir.path(), fs::perms::all);  // the unprivileged case walks in
  const std::string folder = m_dir.File("folder.ini");
  fs::create_directories(folder);
  const std::string nul = m_dir.File("nul.ini");
  std::ofstream(nul) << std::string("[server]\nhost = a\0b\n", 20);
  const std::string latin1 = m_dir.File("latin1.ini");
  std::ofstream(latin1) << "# settings\n[server]\nhost = caf\xE9\n";
  const std::string secret = m_dir.File("secret.ini");
  std::ofstream(secret) << "[server]\nhost = a\n";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  // Opening a FIFO to read waits for a writer that never comes.
  const std::string fifo = m_dir.File("fifo.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const struct {
    std::string file;
    std::string message;
    int exit_code;
    bool unprivileged = false;
  } cases[] = {
      {folder, folder + ": a folder, not a settings file", 1},
      {fifo, fifo + ": not a regular file", 1},
      {nul, nul + ": not a text file (it holds NUL bytes)", 2},
      {latin1, latin1 + ":3: not UTF-8 text", 2},
      {m_dir.File("none.ini"),
       m_dir.File("none.ini") + ": cannot read the settings file: No such file or directory", 1},
      {secret, secret + ": cannot read the settings file: Permission denied", 1, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--config", c.file};
    args.insert(args.end(), GetParam().usual.begin(), GetParam().usual.end());
    RunResult run = Run(args, c.unprivileged);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.file;
    EXPECT_EQ(run.err, Name() + ": " + c.message + "\n");
    EXPECT_EQ(run.out, "");
  }
}

std::string TestName(const ::testing::TestParamInfo<Program>& test) {
  std::string name = test.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

std::vector<Program> WithSettings() {
  std::vector<Program> programs;
  for (const Program& program : kPrograms) {
    if (program.settings) programs.push_back(program);
  }
  return programs;
}

INSTANTIATE_TEST_SUITE_P(Programs, CommandLineTest, ::testing::ValuesIn(kPrograms), TestName);
INSTANTIATE_TEST_SUITE_P(Programs, SettingsFileTest, ::testing::ValuesIn(WithSettings()), TestName);

// A path behind a folder the user may not enter is one line naming it and
// the usual exit status, not an exception that ends the program in a crash
// report. Run as nobody: root enters every folder.
TEST(UnreachablePathTest, IsOneLineNotACrash) {
  support::TempFolder dir("unreachable_path_test");
  fs::permissions(dir.path(), fs::perms::all);
  const std::string locked = dir.File("locked");
  fs::create_directories(locked + "/tree");
  fs::permissions(locked, fs::perms::owner_all, fs::perm_options::replace);
  const std::string tree = locked + "/tree";
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } cases[] = {
      {{Bin("regtool"), "--store", tree + "/x.db", "query", "K"},
       1,
       "regtool: --store " + tree + "/x.db: the folder " + tree +
           " cannot be reached: Permission denied\n"},
      {{Bin("packtool"), "create", dir.File("out.pack"), tree},
       1,
       "packtool: not a folder: " + tree + "\n"},
      {{Bin("packtool"), "update", dir.File("out.pack"), "--from", tree},
       1,
       "packtool: not a folder: " + tree + "\n"},
  };
  support::RunOptions options;
  options.environment = {"XDG_CONFIG_HOME=" + dir.File("config"),
                         "XDG_DATA_HOME=" + dir.File("data")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=nobody", "--clear-groups"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult run = support::Run(argv, std::chrono::seconds(60), options);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.err, c.err);
  }
}

// A subcommand's help is about the subcommand: no settings table, and the
// version option of `sign` is the file's version, old spelling included.
TEST(SubcommandTest, SignHelpIsShortAndTheOldVersionSpellingWorks) {
  RunResult help = support::Run({Bin("update-server"), "sign", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: update-server sign [OPTIONS] FILE"), std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("--file-version"), std::string::npos) << help.out;
  EXPECT_LT(std::count(help.out.begin(), help.out.end(), '\n'), 15) << help.out;
  RunResult old = support::Run({Bin("update-server"), "sign", "/nonexistent/f", "--key",
                                "/nonexistent/k", "--name", "main", "--version", "3"});
  EXPECT_EQ(old.exit_code, 1) << old.err;  // parsed; fails on the key file, not the options
  EXPECT_EQ(old.err.find("--help"), std::string::npos) << old.err;
}

// The updater's own message only says in Dutch that the store cannot be
// read; the line before it says why.
TEST(UpdaterStoreTest, AStoreThatIsNotADatabaseIsNamed) {
  support::TempFolder dir("updater_store_test");
  const std::string store = dir.File("registry.db");
  std::ofstream(store) << std::string(4096, 'x');
  RunResult run = support::Run({"/usr/bin/env", "XDG_DATA_HOME=" + dir.File("data"),
                                "XDG_CONFIG_HOME=" + dir.File("config"), Bin("updater"), "--ui",
                                "none", "--set", "registry.store=" + store});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_TRUE(run.err.starts_with("updater: registry store " + store + ": not a registry store\n"))
      << run.err;
}

}  // namespace
