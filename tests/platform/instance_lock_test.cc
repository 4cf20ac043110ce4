/*
 * Checks a lock file that lets one holder in at a time, across processes as well as within this
 * one. A holder is this process, the flock program or a spawned child that was handed the
 * descriptor; the tests then look at the lock from outside by trying to take it. The last part of
 * the interface is a bell: a second start can ring the holder, whose callback runs from the event
 * loop.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/event_loop.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/run.h"
#include "support/temp_folder.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

class InstanceLockTest : public ::testing::Test {
 protected:
  // Finds out by trying to take the lock. If that succeeds, the lock is let go again on return, so
  // the probe does not disturb what follows.
  bool BusyNow() {
    auto lock = InstanceLock::Acquire(m_path);
    EXPECT_TRUE(lock.ok()) << lock.message();
    return lock.ok() && lock->busy();
  }
  // Polls (bounded) until the lock's state is `busy`.
  bool Becomes(bool busy) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      if (BusyNow() == busy) return true;
    }
    return false;
  }

  support::TempFolder m_temp;
  std::string m_path = m_temp.File("data/updater.lock");
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndTheKernelReleasesAKilledOne) {
  {
    auto first = InstanceLock::Acquire(m_path);
    ASSERT_TRUE(first.ok()) << first.message();
    EXPECT_FALSE(first->busy());
    EXPECT_TRUE(BusyNow());
  }
  EXPECT_FALSE(BusyNow());
  // Another process holds it until SIGKILL ends it.
  support::Child holder({"flock", "-o", m_path, "sleep", "60"});
  // The flock program needs time to start and lock, so the state is polled.
  ASSERT_TRUE(Becomes(true));
  // With -o the sleep does not inherit the lock's descriptor, so killing flock alone frees the
  // lock.
  holder.Signal(SIGKILL);
  ASSERT_TRUE(holder.Wait(10s).has_value());
  EXPECT_TRUE(Becomes(false));
}

TEST_F(InstanceLockTest, APassedLockStaysHeldWhileTheChildRuns) {
  auto lock = InstanceLock::Acquire(m_path);
  ASSERT_TRUE(lock.ok()) << lock.message();
  // The child checks that its descriptor 3 holds the lock: flock on the
  // shared open file succeeds, a new open of the file does not.
  SpawnRequest request(
      {"sh", "-c", "flock -n 3 || exit 3; flock -n \"$0\" true && exit 4; exec sleep 60", m_path});
  request.passed_fd = lock->fd();
  auto child = SpawnDetached(request);
  ASSERT_TRUE(child.ok()) << child.message();
  // Only this process's descriptor is closed; the child's refers to the same open file and keeps
  // the lock.
  lock = InstanceLock::Acquire(m_temp.File("other.lock"));  // ours goes
  EXPECT_TRUE(BusyNow());
  // Exit codes 3 and 4 of the script would end this wait early.
  EXPECT_FALSE(child->Wait(300ms).ok()) << "the child ended early";
  ::kill(child->pid(), SIGKILL);
  auto code = child->Wait(10s);
  ASSERT_TRUE(code.ok()) << code.message();
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_FALSE(BusyNow());
}

TEST_F(InstanceLockTest, ASecondStartRingsTheHolder) {
  EXPECT_FALSE(InstanceLock::Ring(m_path)) << "nobody listens yet";
  auto lock = InstanceLock::Acquire(m_path);
  ASSERT_TRUE(lock.ok()) << lock.message();
  int rings = 0;
  // The callback runs inside PumpPending on this thread, so a plain int is enough.
  ASSERT_TRUE(lock->ListenForRing([&] { ++rings; }).ok());
  EXPECT_TRUE(InstanceLock::Ring(m_path));
  EXPECT_TRUE(InstanceLock::Ring(m_path));
  for (auto end = std::chrono::steady_clock::now() + 10s;
       rings < 2 && std::chrono::steady_clock::now() < end;) {
    EventLoop::Get().PumpPending();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(rings, 2);
  // The holder's bell goes with it.
  lock = InstanceLock::Acquire(m_temp.File("other.lock"));
  EXPECT_FALSE(InstanceLock::Ring(m_path));
}

TEST_F(InstanceLockTest, ALockFileThatCannotBeMadeIsAnError) {
  // A regular file stands where the lock's folder would have to be.
  support::WriteFile(m_temp.File("file"), "x");
  auto lock = InstanceLock::Acquire(m_temp.File("file/updater.lock"));
  EXPECT_FALSE(lock.ok());
}

}  // namespace
}  // namespace platform
