// The Windows process start, against the test program itself: started with
// PLATFORM_TEST_CHILD set, it plays the child before any test runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/fd_io.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/wide_string.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* kRole = "PLATFORM_TEST_CHILD";

// The child's part: its arguments as its runtime split them, its folder,
// an exit code, or a long sleep.
const bool g_child = [] {
  const char* role = std::getenv(kRole);
  // With no role set, initialisation goes on and main runs the tests. Any role, even an unknown
  // one, ends the process in this initialiser, so a child never reaches main.
  if (role == nullptr) return false;
  const std::string what = role;
  ::_setmode(_fileno(stdout), _O_BINARY);  // "\n" as it is
  if (what == "echo") {
    // Starts at 1 because entry 0 is the program. An empty argument still prints its line break,
    // so the parent can tell it from a missing one.
    for (int i = 1; i < __argc; ++i) std::printf("%s\n", __argv[i]);
  } else if (what == "cwd") {
    std::printf("%s\n", fs::current_path().generic_string().c_str());
  } else if (what == "exit") {
    std::fflush(stdout);
    std::_Exit(std::atoi(__argv[1]));
  } else if (what == "sleep") {
    ::Sleep(60000);
  } else if (what == "lock") {
    // Holds the instance lock on argv[1] until killed.
    auto lock = InstanceLock::Acquire(__argv[1]);
    // The lock object stays in scope through the sleep below, so the lock is held for as long as
    // the child lives.
    std::printf("%s\n", lock && !lock->busy() ? "held" : "not held");
    // Output to a file is buffered, and a killed child never flushes. Without this the parent
    // would poll an empty file until its deadline.
    std::fflush(stdout);
    ::Sleep(60000);
  }
  // _Exit neither flushes the streams nor runs destructors, so what the echo and cwd roles printed
  // must be pushed out first.
  std::fflush(stdout);
  std::_Exit(0);
}();

// Path of the running test program in UTF-8. The returned size leaves out the terminator, and
// wchar_t is 16 bits wide on Windows, which is what makes the cast to char16_t fit.
std::string Self() {
  wchar_t path[MAX_PATH];
  const DWORD size = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(path), size));
}

// Gives each test a folder of its own under a random name. The role variable belongs to the whole
// process and is inherited, so the destructor clears it; otherwise the next program started would
// still play a child. The destructor spells the name out as a wide literal, so it must change
// together with kRole.
class ProcessWin32Test : public ::testing::Test {
 protected:
  ProcessWin32Test() {
    std::random_device random;
    m_root = fs::temp_directory_path() / ("process-" + std::to_string(random()));
    fs::create_directories(m_root);
  }
  ~ProcessWin32Test() override {
    ::SetEnvironmentVariableW(L"PLATFORM_TEST_CHILD", nullptr);
    // The error_code form does not throw, so a file that a running child still holds open leaves
    // the folder behind and does not end the test program.
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  ProcessWin32Test(const ProcessWin32Test&) = delete;
  ProcessWin32Test& operator=(const ProcessWin32Test&) = delete;

  // Runs the test program as child `role` with `args`, its output into a
  // file; what it wrote.
  std::string Run(const char* role, std::vector<std::string> args, std::string folder = {}) {
    ::SetEnvironmentVariableA(kRole, role);
    const std::string out = (m_root / "out.txt").string();
    // Truncates, so a second Run in one test does not see the first one's output. Binary mode
    // keeps line breaks as single bytes, as in the child.
    const int fd = ::_open(out.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
    EXPECT_GE(fd, 0);
    // The program goes first, which makes args[0] the child's argument 1.
    args.insert(args.begin(), Self());
    SpawnRequest request(std::move(args), std::move(folder));
    request.stdout_fd = fd;
    auto child = SpawnDetached(request);
    ::_close(fd);
    EXPECT_TRUE(child.ok()) << child.status().message();
    // ASSERT cannot be used in a function that returns a value, so a failed start is recorded
    // above and gives an empty string.
    if (!child) return {};
    // The output is complete only once the child has ended, so the wait has to come before the
    // read.
    auto code = child->Wait(milliseconds(20000));
    EXPECT_TRUE(code.ok()) << code.status().message();
    auto text = ReadWholeFile(out);
    return text ? *text : std::string();
  }

  fs::path m_root;
};

TEST_F(ProcessWin32Test, ArgumentsReachTheChildAsTheyAre) {
  // Each entry strains the quoting in its own way: empty, spaces only, quotes, backslashes at the
  // end or before a quote, shell characters. A backslash counts as an escape only in front of a
  // quote, so a\\"b has to travel with 2 * 2 + 1 = 5 backslashes, while those in \\server\share
  // stay as they are.
  const std::vector<std::string> args = {
      "plain",      "",           "a b",      "say \"hi\"",
      R"(C:\dir\)", R"(C:\x y\)", R"(a\\"b)", R"(\\server\share)",
      "\"",         "%PATH%",     "a&b|c^",   "  ",
      "x\\\\"};
  std::string expected;
  for (const std::string& arg : args) expected += arg + "\n";
  EXPECT_EQ(Run("echo", args), expected);
}

TEST_F(ProcessWin32Test, NonAsciiArgumentsSplitBack) {
  // UTF-8 bytes beyond ASCII. The line is split here in UTF-16 because the echo child prints its
  // narrow arguments, which depend on the system's code page.
  const std::vector<std::string> argv = {"C:/Games/spel.exe", "d\xc3\xa9j\xc3\xa0 vu",
                                         "\xe6\x97\xa5\xe6\x9c\xac\\", "\"\xc3\xbc\""};
  auto line = WindowsCommandLine(argv);
  ASSERT_TRUE(line.ok());
  const std::u16string wide = Utf8ToUtf16(*line);
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(reinterpret_cast<const wchar_t*>(wide.c_str()), &count);
  ASSERT_NE(split, nullptr);
  std::vector<std::string> back;
  back.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    back.push_back(Utf16ToUtf8(reinterpret_cast<const char16_t*>(split[i])));
  }
  ::LocalFree(split);
  EXPECT_EQ(back, argv);
}

TEST_F(ProcessWin32Test, RunsInTheWorkingFolder) {
  fs::create_directories(m_root / "game");
  const std::string folder = (m_root / "game").generic_string();
  const std::string seen = Run("cwd", {}, folder);
  // Cuts off the line break the child printed. If Run gave nothing, the length wraps to npos, and
  // the comparison fails on an empty path without a throw.
  EXPECT_EQ(fs::path(seen.substr(0, seen.size() - 1)), fs::path(folder));
}

TEST_F(ProcessWin32Test, WaitGivesTheExitCodeAndIsBounded) {
  ::SetEnvironmentVariableA(kRole, "exit");
  auto exits = SpawnDetached(SpawnRequest({Self(), "7"}));
  ASSERT_TRUE(exits.ok()) << exits.status().message();
  EXPECT_EQ(exits->Wait(milliseconds(20000)).value(), 7);
  EXPECT_FALSE(exits->Wait(milliseconds(0)).ok()) << "reaped once";

  ::SetEnvironmentVariableA(kRole, "sleep");
  auto sleeps = SpawnDetached(SpawnRequest({Self()}));
  ASSERT_TRUE(sleeps.ok());
  const auto start = std::chrono::steady_clock::now();
  // A wait that runs out does not use up the child, unlike the finished wait above, so it can be
  // waited for again below. The 10 second bound leaves room for a slow machine and is still far
  // below the child's 60 second sleep.
  EXPECT_FALSE(sleeps->Wait(milliseconds(200)).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Still running, and waited for again once ended.
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(sleeps->pid()));
  ASSERT_NE(process, nullptr);
  ::TerminateProcess(process, 3);
  ::CloseHandle(process);
  EXPECT_EQ(sleeps->Wait(milliseconds(20000)).value(), 3);
}

TEST_F(ProcessWin32Test, FailuresAreOneLineMessages) {
  const std::string missing = (m_root / "none.exe").generic_string();
  SpawnRequest passing({Self()});
  passing.passed_fd = 1;
  // Every request must fail before a process starts. No role is set here, so a started copy of
  // this program would run the tests again.
  const SpawnRequest requests[] = {SpawnRequest({missing}), SpawnRequest({"no-such-program-here"}),
                                   SpawnRequest({Self()}, (m_root / "nowhere").generic_string()),
                                   passing, SpawnRequest()};
  for (const SpawnRequest& request : requests) {
    auto child = SpawnDetached(request);
    ASSERT_FALSE(child.ok());
    const std::string message = child.status().message();
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(message.rfind("cannot start ", 0), 0U) << message;
  }
  EXPECT_FALSE(OpenWebAddress("file:///C:/windows").ok());
  EXPECT_FALSE(OpenWebAddress("https://x/\n").ok());
}

TEST_F(ProcessWin32Test, InstanceLockIsOneHoldersAndEndsWithIt) {
  // The state folder does not exist yet, so Acquire has to make it.
  const std::string path = (m_root / "state/updater.lock").generic_string();
  {
    auto first = InstanceLock::Acquire(path);
    ASSERT_TRUE(first.ok()) << first.status().message();
    EXPECT_FALSE(first->busy());
    EXPECT_GE(first->fd(), 0);
    // A lock held elsewhere is a successful result with busy() set, not an error. The first lock
    // must still be in scope here.
    auto second = InstanceLock::Acquire(path);
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second->busy()) << "one holder, also within one process";
  }
  // Released with its holder, here and in a child that is killed.
  ::SetEnvironmentVariableA(kRole, "lock");
  const std::string out = (m_root / "lock.txt").string();
  const int fd = ::_open(out.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
  SpawnRequest request({Self(), path});
  request.stdout_fd = fd;
  auto child = SpawnDetached(request);
  ::_close(fd);
  ASSERT_TRUE(child.ok()) << child.status().message();
  // The child reports through the file, so the parent polls until text appears or 20 seconds pass.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto said = [&] {
    auto text = ReadWholeFile(out);
    return text ? *text : std::string();
  };
  while (said().empty() && std::chrono::steady_clock::now() < deadline) ::Sleep(10);
  ASSERT_EQ(said(), "held\n");
  EXPECT_TRUE(InstanceLock::Acquire(path)->busy());
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child->pid()));
  ASSERT_NE(process, nullptr);
  ::TerminateProcess(process, 9);
  ::CloseHandle(process);
  ASSERT_TRUE(child->Wait(milliseconds(20000)).ok());
  // The system frees a dead holder's locks soon after, not at once.
  auto after = InstanceLock::Acquire(path);
  const auto freed_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each try replaces the previous result, and an error ends the loop early for the assertion
  // below to report.
  while (after && after->busy() && std::chrono::steady_clock::now() < freed_by) {
    ::Sleep(10);
    after = InstanceLock::Acquire(path);
  }
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->busy());
}

}  // namespace
}  // namespace platform
