/*
 * Starts small real programs and checks what they received, how they ended and what was left
 * behind. Output() is the usual path: it sends the child's stdout to a file, waits for the exit
 * and returns the text. The other tests use the child handle, the status messages or /proc
 * directly. Where something happens without a handle to wait on, the test polls with a bounded
 * number of rounds.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/event_loop.h"
#include "support/temp_folder.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  // Runs argv with stdout into a file and returns what it printed.
  std::string Output(std::vector<std::string> argv, std::string working_folder = "") {
    std::string path = (m_dir / "out.txt").string();
    // O_TRUNC matters because a test may call Output() more than once with the same file; the tail
    // of a longer earlier output would otherwise remain.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    SpawnRequest request{std::move(argv), std::move(working_folder)};
    request.stdout_fd = fd;
    // Our descriptor is closed right after this call, ahead of the early return, so a failed start
    // does not leak it.
    auto child = SpawnDetached(request);
    ::close(fd);
    EXPECT_TRUE(child.ok()) << child.message();
    if (!child.ok()) return "";
    // The file is read only after the child has ended, when its output is complete.
    auto code = child->Wait(10s);
    EXPECT_TRUE(code.ok()) << code.message();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  support::TempFolder m_temp{"process_test"};
  const std::filesystem::path m_dir = m_temp.path();
};

TEST_F(ProcessTest, ArgumentsReachTheProgramUntouched) {
  // printf repeats its format for each argument, so each one gets a bracketed line of its own. An
  // expanded $HOME or *, a split "two words" or a dropped empty argument would show at once.
  EXPECT_EQ(Output({"printf", "[%s]\\n", "two words", "$HOME", "; rm -rf x", "*", ""}),
            "[two words]\n[$HOME]\n[; rm -rf x]\n[*]\n[]\n");
}

TEST_F(ProcessTest, RunsInTheWorkingFolder) {
  // pwd prints the path with links resolved, so the expected path has to be resolved too in case
  // the temporary folder lies behind a link.
  auto folder = std::filesystem::canonical(m_dir).string();
  EXPECT_EQ(Output({"pwd"}, folder), folder + "\n");
  // A relative program path counts from the working folder, not from ours.
  std::ofstream(m_dir / "show") << "#!/bin/sh\necho shown\n";
  std::filesystem::permissions(m_dir / "show", std::filesystem::perms::owner_all);
  EXPECT_EQ(Output({"./show"}, folder), "shown\n");
}

TEST_F(ProcessTest, ChildIsDetachedWithCleanStreamsAndSignals) {
  // A descriptor of ours without close-on-exec must not reach the child.
  int leak = ::open("/dev/zero", O_RDONLY);
  // Numbers 0 to 2 are the child's standard streams, which exist in the child anyway, so a leak
  // could not be told apart there.
  ASSERT_GE(leak, 3);
  struct sigaction ignore {};
  struct sigaction old {};
  // An ignored signal stays ignored across exec. Without a reset in the spawn code the child would
  // start with SIGPIPE ignored, and the SigIgn check below would fail.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);

  // The script prints the targets of streams 0 and 2, a word if the descriptor leaked, its process
  // id and session id, then the two signal masks. The session id is the sixth field of
  // /proc/<pid>/stat; read can split at blanks because the command name sh has none.
  std::string out =
      Output({"sh", "-c",
              "readlink /proc/self/fd/0 /proc/self/fd/2; "
              "test -e /proc/self/fd/" +
                  std::to_string(leak) +
                  " && echo leaked; "
                  "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; echo $pid $sid; "
                  "grep -E '^Sig(Ign|Blk)' /proc/self/status"});
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(leak);

  std::istringstream lines(out);
  std::string in_link, err_link, pid, sid, blocked_label, ignored_label;
  std::uint64_t blocked = 1, ignored = 1;
  // std::hex stays in force for both masks. The labels are read and checked as well, so an extra
  // or missing line cannot pass off another value as a mask.
  lines >> in_link >> err_link >> pid >> sid >> blocked_label >> std::hex >> blocked >>
      ignored_label >> ignored;
  EXPECT_EQ(in_link, "/dev/null");
  EXPECT_EQ(err_link, "/dev/null");
  EXPECT_EQ(out.find("leaked"), std::string::npos) << out;
  // A process that started its own session has a session id equal to its process id.
  EXPECT_EQ(pid, sid) << "not a session leader";
  // Bit n-1 stands for signal n; the C library keeps its own real-time
  // signals above 31 to itself.
  EXPECT_EQ(blocked_label, "SigBlk:") << out;
  EXPECT_EQ(blocked, 0u) << out;
  EXPECT_EQ(ignored_label, "SigIgn:") << out;
  // The mask keeps signals 1 to 31. SIGPIPE is 13, so had it been inherited as ignored, bit 12
  // (0x1000) would be set here.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << out;
}

TEST_F(ProcessTest, WaitGivesTheExitCodeOrTheSignal) {
  // A child ended by a signal reports 128 plus the signal number, as shells do: SIGTERM is 15, so
  // the last case gives 143.
  struct Case {
    std::vector<std::string> argv;
    int code;
  } cases[] = {
      {{"true"}, 0},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    auto child = SpawnDetached(SpawnRequest{c.argv});
    ASSERT_TRUE(child.ok()) << child.message();
    auto code = child->Wait(10s);
    ASSERT_TRUE(code.ok()) << code.message();
    EXPECT_EQ(*code, c.code) << c.argv.back();
  }
}

TEST_F(ProcessTest, WaitTimesOutAndLeavesTheChildRunning) {
  auto child = SpawnDetached(SpawnRequest{{"sleep", "0.3"}});
  ASSERT_TRUE(child.ok());
  // 20 ms is far less than the 0.3 s sleep, so this wait must time out. The second wait on the
  // same handle then gets exit code 0, which proves that the timeout neither killed nor reaped the
  // child.
  auto early = child->Wait(20ms);
  EXPECT_FALSE(early.ok());
  EXPECT_NE(early.message().find("still running"), std::string::npos) << early.message();
  auto late = child->Wait(10s);
  ASSERT_TRUE(late.ok()) << late.message();
  EXPECT_EQ(*late, 0);
}

TEST_F(ProcessTest, FailuresAreOneLineMessages) {
  std::string missing = (m_dir / "no-such-folder").string();
  std::string plain = (m_dir / "not-executable").string();
  // A file created this way has no execute permission, which is what brings the "Permission
  // denied" case about.
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    SpawnRequest request;
    std::string message;
  } cases[] = {
      {SpawnRequest{}, "cannot start a program: no program given"},
      {SpawnRequest{{"no-such-program-here"}},
       "cannot start no-such-program-here: No such file or directory"},
      {SpawnRequest{{plain}}, "cannot start " + plain + ": Permission denied"},
      {SpawnRequest{{"true"}, missing},
       "cannot start true: working folder " + missing + " is not a folder"},
  };
  for (const Case& c : cases) {
    Status status = StartDetached(c.request);
    EXPECT_EQ(status.message(), c.message);
  }
}

TEST_F(ProcessTest, ChildNobodyWaitsForIsReaped) {
  pid_t pid = 0;
  {
    auto child = SpawnDetached(SpawnRequest{{"true"}});
    ASSERT_TRUE(child.ok());
    // Copied out because the handle is destroyed at the end of the block, before the child is
    // looked for.
    pid = child->pid();
  }
  // Bounded: the child watch reaps it on the loop within a few rounds.
  std::string stat = "/proc/" + std::to_string(pid);
  // A dead child keeps its /proc entry until its parent collects it, so the entry disappearing is
  // the proof of reaping.
  for (int i = 0; i < 500 && std::filesystem::exists(stat); ++i) {
    // The test has no running loop of its own, so it has to give the child watch its turns.
    EventLoop::Get().PumpPending();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(std::filesystem::exists(stat)) << "zombie left behind";
}

TEST_F(ProcessTest, OnlyWebAddressesAreOpened) {
  std::string marker = (m_dir / "opened").string();
  // The opener here records its argument instead of starting a browser.
  std::string opener = (m_dir / "opener").string();
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << marker << "'\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);

  // The scheme is accepted in capitals, and the address must arrive unchanged, with ? and & not
  // treated as shell syntax.
  ASSERT_TRUE(OpenWebAddress("HTTPS://tumbly.example/news?a=1&b=2", opener).ok());
  // The shell creates the marker empty before printf fills it, so existence alone is not enough;
  // the size must be above zero. A missing file sets error instead of throwing.
  auto written = [&] {
    std::error_code error;
    auto size = std::filesystem::file_size(marker, error);
    return !error && size > 0;
  };
  for (int i = 0; i < 500 && !written(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(marker);
  std::string got;
  std::getline(in, got);
  EXPECT_EQ(got, "HTTPS://tumbly.example/news?a=1&b=2");

  // Besides other schemes and a path, this tries an option-like word and an address with a good
  // scheme but a line break inside. That break must not get into the message either.
  for (const char* bad :
       {"-n", "file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "http://a\nb", ""}) {
    Status status = OpenWebAddress(bad, opener);
    EXPECT_FALSE(status.ok()) << bad;
    EXPECT_EQ(status.message().find('\n'), std::string::npos);
    // rfind with position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(status.message().rfind("not a web address: ", 0), 0u) << status.message();
  }
}

}  // namespace
}  // namespace platform
