#include "platform/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "support/temp_folder.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_signals{0};

void CountSignal(int) { g_signals.fetch_add(1); }

// SIGUSR1 interrupts blocking calls for the test's lifetime: no SA_RESTART,
// so the kernel hands EINTR or a short count to the caller.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, &m_old);
    g_signals = 0;
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &m_old, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction m_old {};
};

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// Signals `thread` every millisecond until `done`, bounded by 10 s.
void Pester(pthread_t thread, const std::atomic<bool>& done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ::pthread_kill(thread, SIGUSR1);
    std::this_thread::sleep_for(1ms);
  }
}

TEST(FdIoTest, WriteAllDeliversEveryByteThroughInterruptedShortWrites) {
  InterruptingSignal signal;
  Pipe pipe;
  ::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096);
  const std::string sent = Pattern(4 << 20);
  std::atomic<bool> written{false};
  bool ok = false;
  std::thread writer([&] {
    ok = WriteAll(pipe.write_end.get(), sent);
    written = true;
    pipe.write_end.reset();
  });
  std::thread pester(Pester, writer.native_handle(), std::cref(written));
  // A slow reader keeps the writer blocked, so each signal cuts a write
  // short or interrupts it before the first byte.
  std::string received;
  char chunk[1024];
  for (ssize_t n; (n = ::read(pipe.read_end.get(), chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    received.append(chunk, static_cast<std::size_t>(n));
  }
  pester.join();  // first: it signals the writer until the writer is done
  writer.join();
  EXPECT_TRUE(ok);
  EXPECT_GT(g_signals.load(), 0);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

TEST(FdIoTest, ReadAllWaitsOutSignalsAndStopsAtTheEnd) {
  InterruptingSignal signal;
  Pipe pipe;
  std::atomic<bool> finished{false};
  ssize_t got = 0;
  char buffer[100];
  std::thread reader([&] {
    got = ReadAll(pipe.read_end.get(), buffer, sizeof buffer);
    finished = true;
  });
  // The reader sits in read(2) on an empty pipe while the signals come.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(2ms);
    ::pthread_kill(reader.native_handle(), SIGUSR1);
  }
  EXPECT_FALSE(finished);
  ASSERT_TRUE(WriteAll(pipe.write_end.get(), "first,"));
  std::this_thread::sleep_for(5ms);
  ::pthread_kill(reader.native_handle(), SIGUSR1);
  ASSERT_TRUE(WriteAll(pipe.write_end.get(), "second"));
  pipe.write_end.reset();  // the end of the file: 12 bytes where 100 were asked
  reader.join();
  EXPECT_GT(g_signals.load(), 0);
  ASSERT_EQ(got, 12);
  EXPECT_EQ(std::string(buffer, 12), "first,second");
}

TEST(FdIoTest, WriteAllReportsTheErrorAfterAShortWrite) {
  // A file size limit makes write(2) take part of the bytes and refuse the
  // rest with EFBIG (SIGXFSZ ignored).
  support::TempFolder folder("fd_io_test");
  UniqueFd fd(::open(folder.File("limited").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid());
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old;
  limit.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string bytes = Pattern(5000);
  std::size_t done = 0;
  errno = 0;
  const bool ok = WriteAll(fd.get(), bytes.data(), bytes.size(), &done);
  const int error = errno;
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(done, 1000u);
}

TEST(FdIoTest, PositionedTransfersLeaveTheOffsetAloneAndStopAtTheEnd) {
  support::TempFolder folder("fd_io_test");
  UniqueFd fd(::open(folder.File("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(WriteAll(fd.get(), "0123456789"));
  ASSERT_TRUE(PwriteAll(fd.get(), "abc", 3, 4));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 10);  // untouched by pwrite
  char buffer[16] = {};
  EXPECT_EQ(PreadAll(fd.get(), buffer, 4, 3), 4);
  EXPECT_EQ(std::string(buffer, 4), "3abc");
  EXPECT_EQ(PreadAll(fd.get(), buffer, sizeof buffer, 6), 4);  // the end of the file
  EXPECT_EQ(std::string(buffer, 4), "c789");
  EXPECT_EQ(PreadAll(fd.get(), buffer, sizeof buffer, 50), 0);
  EXPECT_EQ(PreadAll(-1, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(FdIoTest, ReadToEndTakesAllOrStopsAtTheLimit) {
  support::TempFolder folder("fd_io_test");
  const std::string path = folder.File("big");
  const std::string bytes = Pattern(300000);  // several of its read blocks
  {
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(WriteAll(out.get(), bytes));
  }
  struct Case {
    std::size_t limit;
    bool ok;
    std::size_t kept;
  };
  for (const Case& c :
       {Case{bytes.size() + 1, true, bytes.size()}, Case{bytes.size(), true, bytes.size()},
        Case{bytes.size() - 1, false, bytes.size() - 1}, Case{0, false, 0}}) {
    SCOPED_TRACE(c.limit);
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text = "kept:";
    errno = 0;
    EXPECT_EQ(ReadToEnd(in.get(), text, c.limit), c.ok);
    EXPECT_EQ(errno, c.ok ? 0 : EFBIG);
    ASSERT_EQ(text.size(), 5 + c.kept);
    EXPECT_TRUE(text.compare(5, std::string::npos, bytes, 0, c.kept) == 0);
  }
}

// Only regular files are read (a FIFO would block the open or the read
// for good), to their end, within the limit; each refusal says why by its
// errno for callers with words of their own.
TEST(FdIoTest, ReadWholeFileTakesRegularFilesToTheirEnd) {
  support::TempFolder folder("fd_io_test");
  const std::string bytes = Pattern(300000) + std::string(1, '\0') + "after a NUL";
  {
    UniqueFd out(::open(folder.File("big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(WriteAll(out.get(), bytes));
    UniqueFd empty(::open(folder.File("empty").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  ASSERT_EQ(::mkfifo(folder.File("fifo").c_str(), 0644), 0);
  struct Case {
    std::string path;
    std::size_t limit;
    int error;  // 0: read whole
    std::string want;
  };
  const std::size_t any = std::numeric_limits<std::size_t>::max();
  for (const Case& c : {
           Case{folder.File("big"), any, 0, bytes},
           Case{folder.File("big"), bytes.size(), 0, bytes},
           Case{folder.File("big"), bytes.size() - 1, EFBIG, ""},
           Case{folder.File("empty"), 0, 0, ""},
           Case{folder.File("missing"), any, ENOENT, ""},
           Case{folder.path().string(), any, EISDIR, ""},
           Case{folder.File("fifo"), any, EINVAL, ""},
       }) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    auto read = ReadWholeFile(c.path, c.limit);
    if (c.error == 0) {
      ASSERT_TRUE(read) << read.message();
      EXPECT_TRUE(*read == c.want);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.status().system_error(), c.error);
    EXPECT_TRUE(read.message().starts_with("cannot read " + c.path + ": ")) << read.message();
  }
  auto as_vector = ReadWholeFile<std::vector<std::uint8_t>>(folder.File("big"));
  ASSERT_TRUE(as_vector) << as_vector.message();
  EXPECT_TRUE(std::string(as_vector->begin(), as_vector->end()) == bytes);
  // A file that tells no size (as those of /proc do) is read all the same.
  auto status = ReadWholeFile("/proc/self/status");
  ASSERT_TRUE(status) << status.message();
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

}  // namespace
}  // namespace platform
