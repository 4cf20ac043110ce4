// Range downloads from a real nginx on 127.0.0.1: what a good mirror sends
// arrives byte for byte from any offset, and every kind of bad mirror ends
// the fetch within bounded time with a line saying why.
#include "update/mirror_fetch.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "platform/fd_io.h"
#include "support/files.h"
#include "support/nginx_mirror.h"
#include "support/ports.h"
#include "support/temp_folder.h"

namespace update {
namespace {

// Collects what a fetch delivers. While `ok` is empty the fetch is still running; once set, it
// holds the result and `why` the line that came with it.
struct Recorder : MirrorFetchSink {
  std::string body;
  std::optional<bool> ok;
  std::string why;
  void OnMirrorData(std::span<const std::uint8_t> bytes) override {
    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  void OnMirrorEnd(bool success, const std::string& text) override {
    ok = success;
    why = text;
  }
};

// Runs the loop until the fetch ends or `limit` passes.
void RunUntilEnd(const Recorder& sink, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // This asks whether `ok` has a value, not whether it is true, so a failed fetch ends the loop as
  // well.
  while (!sink.ok && std::chrono::steady_clock::now() < deadline) {
    // Handles what is waiting and then sleeps briefly, so the deadline is checked even when
    // nothing arrives.
    platform::EventLoop::Get().PumpPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class MirrorFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With i * 7 alone the text would repeat every 26 bytes. The i / 13 term stretches that to
    // 169, so a body that starts a few bytes off, or a whole 26, does not match.
    for (int i = 0; i < 300000; ++i) m_bytes += static_cast<char>('a' + (i * 7 + i / 13) % 26);
    // The space in the name makes Url escape it as %20.
    m_folder.Write("content/main/full 5.zip", m_bytes);
    m_folder.Write("content/short.zip", m_bytes.substr(0, 1000));
    const std::string content = m_folder.File("content/");
    // /slow/ sends one byte a second. /loop/ redirects to itself and /moved/ to a path that
    // exists; the fetch follows neither and ends with the status 302 or 301.
    m_mirror = std::make_unique<support::NginxMirror>(
        m_folder.path() / "nginx", "    location /good/ { alias " + content +
                                       "; }\n"
                                       "    location /slow/ { alias " +
                                       content +
                                       "; limit_rate 1; }\n"
                                       "    location /loop/ { return 302 /loop/; }\n"
                                       "    location /moved/ { return 301 /good/; }\n");
    ASSERT_TRUE(m_mirror->ok());
  }

  support::TempFolder m_folder{"mirrorfetch"};
  std::string m_bytes;
  std::unique_ptr<support::NginxMirror> m_mirror;
};

// /proc/PID/stat, or "" once the process is gone (even in mid-read).
std::string StatOf(const std::string& pid) {
  auto stat = platform::ReadWholeFile<std::string>("/proc/" + pid + "/stat");
  return stat.ok() ? stat.value() : std::string();
}

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Names with anything but digits in them are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = StatOf(name);
    // The process name stands in brackets and may itself hold a bracket and a space, so the last
    // ") " is the one that ends it. In "812 (nginx) S 811 ..." the state is at end + 2 and the
    // parent's pid starts at end + 4.
    const auto end = stat.rfind(") ");
    if (end == std::string::npos) continue;
    // After the name: the state, then the parent's pid.
    if (std::atoi(stat.c_str() + end + 4) == parent) children.push_back(std::stoi(name));
  }
  return children;
}

// Running: there, and not a zombie nobody has reaped yet.
bool Runs(pid_t pid) {
  const std::string stat = StatOf(std::to_string(pid));
  const auto end = stat.rfind(") ");
  // A zombie keeps its /proc entry until its parent reaps it, so being listed there is not enough
  // to count as running.
  return end != std::string::npos && stat[end + 2] != 'Z';
}

// A test process that dies without its destructors (a crash, a timeout's
// kill) takes its nginx with it, workers and all.
TEST_F(MirrorFetchTest, AMirrorEndsWithTheProcessThatStartedIt) {
  const std::filesystem::path work = m_folder.path() / "orphan";
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  // The child leaves through _exit, which runs no destructors, so the mirror object gets no chance
  // to stop nginx. It exits with 0 only if the mirror came up and the master had at least one
  // worker.
  if (test == 0) {
    support::NginxMirror mirror(work, "    location /good/ { return 204; }\n");
    const pid_t master = std::stoi(support::ReadFile(work / "nginx.pid"));
    std::vector<pid_t> all = ChildrenOf(master);
    all.push_back(master);
    (void)!::write(pids[1], all.data(), all.size() * sizeof(pid_t));
    ::_exit(mirror.ok() && all.size() > 1 ? 0 : 1);
  }
  ::close(pids[1]);
  std::vector<pid_t> nginx(16);
  // The parent's copy of the write end is closed by now, so a child that dies before writing gives
  // a read of 0 instead of a wait without end.
  const ssize_t got = ::read(pids[0], nginx.data(), nginx.size() * sizeof(pid_t));
  ::close(pids[0]);
  // The read counts bytes: with a four-byte pid_t, a master and one worker make 8 bytes and two
  // entries. An error or an empty read leaves no entries.
  nginx.resize(got > 0 ? static_cast<std::size_t>(got) / sizeof(pid_t) : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  // Without this check an empty list of pids would pass the rest of the test, having shown
  // nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no master with workers";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto any_runs = [&] { return std::any_of(nginx.begin(), nginx.end(), Runs); };
  while (any_runs() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t pid : nginx) {
    EXPECT_FALSE(Runs(pid)) << "nginx process " << pid << " outlived its test";
    // A process that is still there has failed the test already; it is killed so that it does not
    // stay behind on the machine.
    if (Runs(pid)) ::kill(pid, SIGKILL);
  }
}

TEST_F(MirrorFetchTest, GoodMirrorSendsTheRestFromAnyOffset) {
  // The start, one byte in, a place in the middle and the last byte, where the body is a single
  // character.
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{123457},
                               std::uint64_t{m_bytes.size() - 1}}) {
    SCOPED_TRACE(offset);
    Recorder sink;
    MirrorFetch fetch(&sink, NetworkLimits{});
    const std::string url = MirrorFetch::Url(m_mirror->Base("/good/"), "main/full 5.zip");
    EXPECT_TRUE(url.ends_with("/good/main/full%205.zip")) << url;
    ASSERT_TRUE(fetch.Start(url, offset, m_bytes.size()).ok());
    RunUntilEnd(sink, std::chrono::seconds(20));
    ASSERT_TRUE(sink.ok.has_value());
    EXPECT_TRUE(*sink.ok) << sink.why;
    EXPECT_TRUE(sink.body == m_bytes.substr(offset)) << sink.body.size();
  }
}

TEST_F(MirrorFetchTest, ABadMirrorEndsTheFetchWithWhy) {
  NetworkLimits limits;
  limits.connect_timeout = 5;
  // Makes /slow/ end after about two seconds, well within the ten allowed for each case.
  limits.low_speed_limit = 1000;
  limits.low_speed_time = 2;
  const std::string dead = "http://127.0.0.1:" + std::to_string(support::UnusedPort()) + "/";
  // The fetch is told to expect 300000 bytes, while short.zip has 1000. From offset 10 nginx
  // answers with 10-999/1000, whose total disagrees; offset 5000 lies past the end, which is a
  // 416.
  struct Case {
    std::string base;
    std::string file;
    std::uint64_t offset;
    std::string why;  // part of the line
  } cases[] = {
      {m_mirror->Base("/good/"), "nothere.zip", 0, "HTTP status 404"},
      {m_mirror->Base("/loop/"), "main/full 5.zip", 0, "HTTP status 302"},
      {m_mirror->Base("/moved/"), "main/full 5.zip", 10, "HTTP status 301"},
      {m_mirror->Base("/slow/"), "main/full 5.zip", 0, "Timeout"},
      // A copy of another size: the range does not name this file.
      {m_mirror->Base("/good/"), "short.zip", 10, "Content-Range \"bytes 10-999/1000\""},
      {m_mirror->Base("/good/"), "short.zip", 0, "Content-Range \"bytes 0-999/1000\""},
      {m_mirror->Base("/good/"), "short.zip", 5000, "HTTP status 416"},
      {dead, "main/full 5.zip", 0, "Couldn't connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + c.file);
    Recorder sink;
    MirrorFetch fetch(&sink, limits);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(fetch.Start(MirrorFetch::Url(c.base, c.file), c.offset, m_bytes.size()).ok());
    // The wait is longer than the ten seconds checked below, so a slow ending is reported with its
    // reason and its time.
    RunUntilEnd(sink, std::chrono::seconds(20));
    ASSERT_TRUE(sink.ok.has_value());
    EXPECT_FALSE(*sink.ok);
    EXPECT_NE(sink.why.find(c.why), std::string::npos) << sink.why;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// HTTPS with a self-signed certificate: refused against the system's store
// and against another authority, served once the CA file names its own.
TEST_F(MirrorFetchTest, AnHttpsMirrorIsCheckedAgainstTheCaFile) {
  const auto tls = m_folder.path() / "tls";
  const auto other = m_folder.path() / "other";
  ASSERT_EQ(support::NginxMirror::MakeCertificate(tls), "");
  ASSERT_EQ(support::NginxMirror::MakeCertificate(other), "");
  support::NginxMirror https(
      tls, "    location /good/ { alias " + m_folder.File("content/") + "; }\n", true);
  ASSERT_TRUE(https.ok());
  const std::string url = MirrorFetch::Url(https.Base("/good/"), "main/full 5.zip");
  ASSERT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
  struct Case {
    std::string ca_file;
    bool served;
  } cases[] = {
      {"", false}, {(other / "cert.pem").string(), false}, {(tls / "cert.pem").string(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ca_file);
    NetworkLimits limits;
    limits.connect_timeout = 5;
    limits.ca_file = c.ca_file;
    Recorder sink;
    MirrorFetch fetch(&sink, limits);
    ASSERT_TRUE(fetch.Start(url, 100, m_bytes.size()).ok());
    RunUntilEnd(sink, std::chrono::seconds(20));
    ASSERT_TRUE(sink.ok.has_value());
    EXPECT_EQ(*sink.ok, c.served) << sink.why;
    if (c.served) {
      EXPECT_TRUE(sink.body == m_bytes.substr(100)) << sink.body.size();
    } else {
      // The certificate is refused during the handshake, before any part of the file is sent.
      EXPECT_TRUE(sink.body.empty());
      EXPECT_NE(sink.why.find("certificate"), std::string::npos) << sink.why;
    }
  }
}

TEST_F(MirrorFetchTest, DestroyingTheFetchEndsATransferAtOnce) {
  Recorder sink;
  {
    // The inner block destroys the fetch while the sink still exists, so a late call to
    // OnMirrorEnd would be seen.
    MirrorFetch fetch(&sink, NetworkLimits{});
    ASSERT_TRUE(
        fetch
            .Start(MirrorFetch::Url(m_mirror->Base("/slow/"), "main/full 5.zip"), 0, m_bytes.size())
            .ok());
    // One second is enough to get the transfer going and far too little to finish it, so this
    // returns at its limit.
    RunUntilEnd(sink, std::chrono::seconds(1));
  }
  EXPECT_FALSE(sink.ok.has_value());
  // nginx logs the request once the client has gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m_mirror->AccessLog().find("/slow/") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(m_mirror->AccessLog().find("/slow/"), std::string::npos);
}

}  // namespace
}  // namespace update
