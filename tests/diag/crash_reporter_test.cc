// Runs programs that crash on purpose and reads the reports they leave.
#include "diag/crash_reporter.h"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "platform/compiler_warnings.h"
#include "platform/wide_string.h"
#include "support/files.h"
#include "support/run.h"
#include "support/temp_folder.h"

namespace diag {
namespace {

namespace fs = std::filesystem;

// Each report opens with this separator, so the tests both check it as the first bytes of a report
// and cut a file with several reports apart at it.
const std::string kSeparator = "\r\n" + std::string(80, '=') + "\r\n";

// Runs `program` with `args` to its end; extra environment entries are
// added. It may not leave a core file: the soft limit is ours, inherited.
support::RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {}) {
  // setrlimit() replaces the soft and the hard limit together, so the current pair is read first
  // and only the soft one changed. The change stays in force for the rest of this test process.
  struct rlimit core {};
  ::getrlimit(RLIMIT_CORE, &core);
  core.rlim_cur = 0;
  ::setrlimit(RLIMIT_CORE, &core);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  support::RunOptions options;
  options.environment = env;
  return support::Run(argv, std::chrono::seconds(60), options);
}

// The name the reporter should give a day's file, in local time. tm_year counts from 1900 and
// tm_mon from 0, so tm_year 130, tm_mon 0 and tm_mday 5 give "2030_01_05.log".
std::string DayFileName(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char name[32];
  std::snprintf(name, sizeof name, "%04d_%02d_%02d.log", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return name;
}

// Whether `program` carries DWARF (a build with -g): only then can a report
// give source lines; function names come from the symbol table either way.
bool HasDebugInformation(const char* program) {
  // A file that can't be opened counts as having no debug information. The libdw handle reads
  // through `fd`, so it is ended before the descriptor is closed.
  const int fd = ::open(program, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Dwarf* dwarf = dwarf_begin(fd, DWARF_C_READ);
  const bool found = dwarf != nullptr;
  if (dwarf != nullptr) dwarf_end(dwarf);
  ::close(fd);
  return found;
}

// The line number of the helper's "crash line: NAME" mark.
int CrashLine(const std::string& name) {
  std::ifstream in(CRASH_HELPER_SOURCE);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.find("// crash line: " + name) != std::string::npos) return number;
  }
  return 0;
}

// Splits at CR LF and drops whatever follows the last one. "a\r\n\r\n" gives "a" and "", so a text
// that ends with a blank line has an empty last element; the frame-walk test relies on that.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The result starts with `from` itself and stops just before `to`. Without `from` it is empty;
// without `to` it runs to the end of the text.
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  auto b = text.find(from);
  if (b == std::string::npos) return "";
  auto e = text.find(to, b + from.size());
  return text.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class CrashReporterTest : public ::testing::Test {
 protected:
  // Takes the time on both sides of the run, because the report may be written just before or just
  // after midnight; ReadLog() accepts the file name of either day.
  support::RunResult Crash(const std::string& kind, const std::string& program = CRASH_HELPER) {
    m_before = std::time(nullptr);
    support::RunResult run = RunProgram(program, {kind, m_logs.string()});
    m_after = std::time(nullptr);
    return run;
  }

  // The one day file in `folder`, checked for its name and byte-order mark,
  // as UTF-8.
  std::string ReadLog(const fs::path& folder) {
    // Needs m_before and m_after set by the run that wrote the log. EXPECT_EQ doesn't stop the
    // function, so the explicit return keeps files[0] from being read when the folder is empty.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return "";
    std::string name = files[0].filename().string();
    EXPECT_TRUE(name == DayFileName(m_before) || name == DayFileName(m_after)) << name;
    std::string bytes = support::ReadFile(files[0]);
    // FF FE is the byte-order mark of little-endian UTF-16, whose units take two bytes each; hence
    // the even size.
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(bytes.size() % 2, 0u);
    std::u16string units;
    // Starts behind the mark and puts the low byte first. The casts to unsigned char matter: bytes
    // E9 00 must give 00E9, while a sign-extended E9 would set the high bits as well.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    // The mark belongs only at the start of the file; a report appended later must not write it
    // again.
    EXPECT_EQ(units.find(u'\xFEFF'), std::u16string::npos) << "byte-order mark inside the file";
    return platform::Utf16ToUtf8(units);
  }

  support::TempFolder m_temp{"crash_reporter_test"};
  // m_temp, m_dir and m_logs are initialised in the order they are declared, each from the one
  // before, so they must stay in this order. The "logs" folder is not created here; the helper
  // only gets its path.
  const fs::path m_dir = m_temp.path();
  const fs::path m_logs = m_dir / "logs";
  std::time_t m_before = 0;
  std::time_t m_after = 0;
};

struct CrashCase {
  const char* kind;
  int signal;
  const char* exception;  // name(code)
  const char* access;     // the access-violation line, or ""
  const char* function;   // a frame that must be named
  bool exact_line;        // that frame's line is the helper's crash line mark
};
// GoogleTest finds this by argument-dependent lookup and prints the kind for a failing case;
// without it the struct would appear as raw bytes.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.kind; }

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in Test a second time.
class CrashKindTest : public CrashReporterTest, public ::testing::WithParamInterface<CrashCase> {};

// Runs one kind and checks its report section by section, from the separator down to the closing
// blank line.
TEST_P(CrashKindTest, ReportDescribesTheCrash) {
  const CrashCase& c = GetParam();
  support::RunResult run = Crash(c.kind);
  ASSERT_NE(run.signal, 0) << run.exit_code;
  EXPECT_EQ(run.signal, c.signal);
  std::string text = ReadLog(m_logs);

  // The process id is known from the run, but the thread id is not, so the fixed text stops at the
  // colon. The regular expression below checks the form of the rest of the line.
  std::string header = kSeparator + "[PID:TID(" + std::to_string(run.pid) + ":";
  ASSERT_EQ(text.substr(0, header.size()), header);
  EXPECT_TRUE(std::regex_search(
      text.substr(0, 200),
      std::regex(
          R"(^\r\n=+\r\n\[PID:TID\(\d+:\d+\) \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\]\r\n\r\n\[REASON\]\r\n)")));

  std::string reason = Between(text, "[REASON]", "[REGISTERS]");
  // The line breaks on both sides make the match cover the whole line, so extra text before or
  // after the code fails.
  EXPECT_NE(reason.find(std::string("\r\nException Code: ") + c.exception + "\r\n"),
            std::string::npos)
      << reason;
  EXPECT_TRUE(
      std::regex_search(reason, std::regex(R"(\r\nFault Address: 0033:[0-9A-F]{16} /\S+\r\n)")))
      << reason;
  // An empty `access` means the phrase must be absent. This separates the two kinds of SIGSEGV: a
  // null write names its access, a stack overflow does not.
  if (*c.access != '\0') {
    EXPECT_NE(reason.find(std::string(c.access) + " caused an access violation.\r\n"),
              std::string::npos)
        << reason;
  } else {
    EXPECT_EQ(reason.find("access violation"), std::string::npos) << reason;
  }

  std::string registers = Between(text, "[REGISTERS]", "[CALL STACK]");
  const std::string hex = "[0-9A-F]{16}";
  // Anchored at both ends over the whole section, including the blank line before the next
  // heading, so a missing, extra or reordered line fails. Only CS has a fixed value; the other
  // segment registers just need four hex digits. The 16 code bytes each end in a space, even the
  // last.
  std::regex layout(
      "^\\[REGISTERS\\]\r\n"
      "RAX=" +
      hex + "  RBX=" + hex + "  RCX=" + hex + "  RDX=" + hex + "  RSI=" + hex +
      "\r\n"
      "RDI=" +
      hex + "  RBP=" + hex + "  RSP=" + hex + "  RIP=" + hex + "  FLG=" + hex +
      "\r\n"
      "R8 =" +
      hex + "  R9 =" + hex + "  R10=" + hex + "  R11=" + hex + "  R12=" + hex +
      "\r\n"
      "R13=" +
      hex + "  R14=" + hex + "  R15=" + hex +
      "\r\n"
      "CS=0033   DS=[0-9A-F]{4}   SS=[0-9A-F]{4}   ES=[0-9A-F]{4}   FS=[0-9A-F]{4}   "
      "GS=[0-9A-F]{4}\r\n"
      "Bytes at CS:EIP: ([0-9a-f]{2} ){16}\r\n\r\n$");
  EXPECT_TRUE(std::regex_search(registers, layout)) << registers;

  std::string stack = text.substr(text.find("[CALL STACK]"));
  std::vector<std::string> lines = Lines(stack);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Address   Frame\t Module");
  bool named = false;
  // Only the first frame that names the function is examined. The space before the name and the
  // "+" after it make sure the whole name matches and not a part of a longer one.
  for (const auto& line : lines) {
    if (line.find(std::string(" ") + c.function + "+") == std::string::npos) continue;
    named = true;
    // Without DWARF the frame must still be named but must not claim a line, so the remaining
    // checks are skipped.
    if (!HasDebugInformation(CRASH_HELPER)) {
      EXPECT_EQ(line.find(", line "), std::string::npos) << line;
      break;
    }
    EXPECT_NE(line.find("crash_helper.cc, line "), std::string::npos) << line;
    if (c.exact_line) {
      char expected[32];
      std::snprintf(expected, sizeof expected, ", line %04d", CrashLine(c.kind));
      EXPECT_NE(line.find(expected), std::string::npos) << line << " wants " << expected;
    }
    break;
  }
  EXPECT_TRUE(named) << stack;
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");  // the last frame, then the end line
}

// exact_line may be true only for kinds with a mark in the helper's source, since CrashLine()
// looks it up by kind. "abort" and "stack-overflow" have none.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CrashKindTest,
    ::testing::Values(CrashCase{"null-write", SIGSEGV, "EXCEPTION_ACCESS_VIOLATION(C0000005)",
                                "Write to location 0000000000000000", "CrashByNullWrite()", true},
                      CrashCase{"null-read", SIGSEGV, "EXCEPTION_ACCESS_VIOLATION(C0000005)",
                                "Read from location 0000000000000000", "CrashByNullRead()", true},
                      CrashCase{"divide", SIGFPE, "EXCEPTION_INT_DIVIDE_BY_ZERO(C0000094)", "",
                                "CrashByDivision()", true},
                      CrashCase{"illegal", SIGILL, "EXCEPTION_ILLEGAL_INSTRUCTION(C000001D)", "",
                                "CrashByIllegalInstruction()", true},
                      CrashCase{"breakpoint", SIGTRAP, "EXCEPTION_BREAKPOINT(80000003)", "",
                                "CrashByBreakpoint()", false},  // the trap stops after the int3
                      CrashCase{"abort", SIGABRT, "STATUS_FATAL_APP_EXIT(40000015)", "",
                                "CrashByAbort()", false},
                      CrashCase{"stack-overflow", SIGSEGV, "EXCEPTION_STACK_OVERFLOW(C00000FD)", "",
                                "Recurse(int)", false}),
    [](const auto& param_info) {
      // GoogleTest allows no hyphens in test names, so "null-write" becomes "nullwrite".
      std::string name = param_info.param.kind;
      std::erase(name, '-');
      return name;
    });

// With a buffer of 1024 bytes in each level, 8 MiB holds at most 8192 levels. Asking for more than
// 1000 leaves room for larger frames and still shows that the list isn't cut short.
TEST_F(CrashReporterTest, StackOverflowCallStackIsWrittenToTheEnd) {
  support::RunResult run = Crash("stack-overflow");
  ASSERT_NE(run.signal, 0);
  std::string text = ReadLog(m_logs);
  // Each level holds about 1 KiB of an 8 MiB stack.
  EXPECT_GT(Count(text, " Recurse(int)+"), 1000u);
  // ...and the frames below the recursion, down to the C library's start.
  EXPECT_NE(text.find(" __libc_start_call_main+"), std::string::npos);
}

// Calling through a null pointer sets RIP to 0, where no code can be read. The report must then
// show a placeholder for each byte and an empty module name, and still list the frame.
TEST_F(CrashReporterTest, UnreadableInstructionPointerShowsNoBytes) {
  support::RunResult run = Crash("jump-null");
  ASSERT_NE(run.signal, 0);
  EXPECT_EQ(run.signal, SIGSEGV);
  std::string text = ReadLog(m_logs);
  EXPECT_NE(text.find("RIP=0000000000000000"), std::string::npos) << text;
  std::string questions;
  // Each byte takes three characters including its space, so the line keeps the same width as one
  // with real bytes.
  for (int i = 0; i < 16; ++i) questions += "?? ";
  EXPECT_NE(text.find("Bytes at CS:EIP: " + questions + "\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Fault Address: 0033:0000000000000000 \r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n0000000000000000  "), std::string::npos) << text;  // its frame
}

TEST_F(CrashReporterTest, SecondReportOfTheDayIsAppendedAfterASeparator) {
  ASSERT_NE(Crash("null-write").signal, 0);
  support::RunResult second = Crash("divide");
  ASSERT_NE(second.signal, 0);
  std::string text = ReadLog(m_logs);  // one mark, at the start
  EXPECT_EQ(Count(text, kSeparator), 2u);
  EXPECT_EQ(Count(text, "[REASON]"), 2u);
  // The first separator is at 0, so searching from 1 finds the second one.
  auto second_report = text.find(kSeparator, 1);
  ASSERT_NE(second_report, std::string::npos);
  // The first report is whole: its last frame and the end line, then ours.
  EXPECT_EQ(text.substr(second_report - 4, 4), "\r\n\r\n");
  EXPECT_NE(text.find("EXCEPTION_ACCESS_VIOLATION"), std::string::npos);
  EXPECT_GT(text.find("EXCEPTION_INT_DIVIDE_BY_ZERO"), second_report);
  EXPECT_NE(text.find("[PID:TID(" + std::to_string(second.pid) + ":", second_report),
            std::string::npos);
}

TEST_F(CrashReporterTest, TwoThreadsCrashingTogetherWriteOneWholeReportEach) {
  support::RunResult run = Crash("two-threads");
  ASSERT_NE(run.signal, 0);
  EXPECT_EQ(run.signal, SIGSEGV);
  std::string text = ReadLog(m_logs);
  std::vector<std::string> reports;
  // Cuts the file at each separator. `at` moves on to the next hit inside the body, and the last
  // report runs to the end of the text because npos as a length means the rest.
  for (auto at = text.find(kSeparator); at != std::string::npos;) {
    auto next = text.find(kSeparator, at + 1);
    reports.push_back(text.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  ASSERT_EQ(reports.size(), 2u) << text;
  std::vector<std::string> threads;
  for (const auto& report : reports) {
    // Exactly one of each section per report shows that the two threads' output isn't mixed and
    // that neither report is cut off.
    for (const char* section : {"[REASON]", "[REGISTERS]", "[CALL STACK]", "CrashByNullWrite()+"}) {
      EXPECT_EQ(Count(report, section), 1u) << section << " in\n" << report;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(\[PID:TID\((\d+):(\d+)\))")));
    EXPECT_EQ(m[1].str(), std::to_string(run.pid));
    threads.push_back(m[2].str());
  }
  EXPECT_NE(threads[0], threads[1]);
}

TEST_F(CrashReporterTest, WithoutSymbolizerTheFramePointersAreWalked) {
  support::RunResult run = Crash("frame-walk");
  ASSERT_NE(run.signal, 0);
  std::string text = ReadLog(m_logs);
  std::smatch rip;
  ASSERT_TRUE(std::regex_search(text, rip, std::regex("RIP=([0-9A-F]{16})")));
  std::vector<std::string> lines = Lines(text.substr(text.find("[CALL STACK]")));
  ASSERT_GE(lines.size(), 5u);  // heading, columns, two frames in the helper, end line
  // The layout without the symbolizer: address, frame pointer, section and offset, then the module
  // path, with no function name or source line.
  std::regex frame("[0-9A-F]{16}  [0-9A-F]{16}  [0-9A-F]{4}:[0-9A-F]{16} /\\S+");
  // The walk must begin with the instruction pointer itself, so the first frame's address equals
  // RIP.
  EXPECT_EQ(lines[2].substr(0, 16), rip[1].str());
  int in_helper = 0;
  // Skips the heading and the column titles, and stops before the empty last line.
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], frame)) << lines[i];
    UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
    if (lines[i].ends_with(" " + std::string(CRASH_HELPER))) ++in_helper;
    UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE
  }
  EXPECT_GE(in_helper, 2);  // the crashing function and its callers
  EXPECT_EQ(lines.back(), "");
}

// As a package ships it: a stripped program in PREFIX/bin, its debug
// information split off into PREFIX/lib/debug/.build-id/, away from the
// system's /usr/lib/debug.
TEST_F(CrashReporterTest, StrippedProgramNamesFunctionsFromDebugFileUnderItsPrefix) {
  if (!HasDebugInformation(CRASH_HELPER)) GTEST_SKIP() << "the helper has no debug information";
  const fs::path prefix = m_dir / "prefix";
  const fs::path program = prefix / "bin" / "crash_helper";
  fs::create_directories(program.parent_path());
  fs::copy_file(CRASH_HELPER, program);
  const fs::path debug = m_dir / "crash_helper.debug";
  // The debug information must be copied out before the next step strips it from the program.
  auto keep_debug =
      support::Run({"objcopy", "--only-keep-debug", program.string(), debug.string()});
  ASSERT_EQ(keep_debug.exit_code, 0) << keep_debug.err;
  auto strip = support::Run({"objcopy", "--strip-unneeded", program.string()});
  ASSERT_EQ(strip.exit_code, 0) << strip.err;
  // Stripping keeps the build ID, which ties the program to its debug file. At least four digits
  // are asked for because the first two become a folder name and the rest the file name.
  std::string id = support::Run({"readelf", "-n", program.string()}).out;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(id, match, std::regex("Build ID: ([0-9a-f]{4,})"))) << id;
  id = match[1].str();

  // Each run gets a log folder of its own, so the second stack can't be confused with the first.
  // The lambda returns a string, so it uses EXPECT_NE: the ASSERT macros need a function that
  // returns void.
  auto crash_stack = [&](const fs::path& logs) {
    m_before = std::time(nullptr);
    support::RunResult run = RunProgram(program.string(), {"null-write", logs.string()});
    m_after = std::time(nullptr);
    EXPECT_NE(run.signal, 0) << run.exit_code;
    std::string text = ReadLog(logs);
    // find() gives npos when the heading is missing; limiting it to the size makes the result
    // empty instead of letting substr() throw.
    return text.substr(std::min(text.find("[CALL STACK]"), text.size()));
  };
  // Stripped and alone, the program's own frames have no names.
  EXPECT_EQ(crash_stack(m_dir / "alone").find(" CrashByNullWrite()+"), std::string::npos);

  // An ID of "abcd12" leads to .build-id/ab/cd12.debug. The file is moved here only after the
  // first run, so the names in the second stack can only come from it.
  const fs::path by_id =
      prefix / "lib" / "debug" / ".build-id" / id.substr(0, 2) / (id.substr(2) + ".debug");
  fs::create_directories(by_id.parent_path());
  fs::rename(debug, by_id);
  const std::string stack = crash_stack(m_dir / "with_debug");
  EXPECT_NE(stack.find(" CrashByNullWrite()+"), std::string::npos) << stack;
  EXPECT_NE(stack.find("crash_helper.cc, line "), std::string::npos) << stack;
}

TEST_F(CrashReporterTest, LogFolderDefaultsToTheDataFolderSetting) {
  support::RunResult run =
      RunProgram(CRASH_HELPER, {"null-write"}, {"XDG_DATA_HOME=" + m_dir.string()});
  ASSERT_NE(run.signal, 0);
  // This run doesn't go through Crash(), so the times that ReadLog() compares with are set by
  // hand.
  m_before = m_after = std::time(nullptr);
  std::string text = ReadLog(m_dir / "tumbly");
  EXPECT_NE(text.find("EXCEPTION_ACCESS_VIOLATION"), std::string::npos);
}

TEST_F(CrashReporterTest, SanitizedProgramReportsAndStillEnds) {
  // The helper writes to address 16, which the report shows in hex as ...0010.
  support::RunResult run = Crash("wild-write", CRASH_HELPER_SANITIZED);
  // The sanitizers' handler, when there is one, runs after our report and
  // ends the process its own way.
  EXPECT_FALSE(run.signal == 0 && run.exit_code == 0);
  std::string text = ReadLog(m_logs);
  EXPECT_NE(text.find("Write to location 0000000000000010"), std::string::npos);
  EXPECT_NE(text.find(" CrashByWildWrite()+"), std::string::npos);
#if defined(__SANITIZE_ADDRESS__)
  // The macro tells how this test file was compiled; only a build with AddressSanitizer expects
  // its message on stderr as well.
  EXPECT_NE(run.err.find("AddressSanitizer"), std::string::npos) << run.err;
#endif
}

}  // namespace
}  // namespace diag
