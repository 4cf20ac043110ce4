/*
 * Exercises the shared event loop: posted and sent messages, timers, nested modal runs, quitting
 * and descriptor watches. Recorders stand in for windows, and their callbacks call back into the
 * loop, because most of the rules concern what a handler may do while it is being dispatched.
 * Modal runs that need a time limit go through a guard timer, so a lost message gives a wrong
 * result instead of a hang. The loop outlives each test, so the fixture removes targets and
 * watches and clears a pending quit before the next one starts.
 */
#include "platform/event_loop.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

namespace platform {
namespace {

// Differs from the results the tests pass to EndModal themselves, so a run ended by the guard can
// be told apart.
constexpr int kTimedOut = 999;

class Recorder : public MessageTarget {
 public:
  void OnMessage(const Message& message) override {
    // Recorded before the callback, since the callback may destroy this object and nothing here
    // may be touched after that.
    received.push_back(message.message);
    if (on_message) on_message(message);
  }
  std::vector<std::uint32_t> received;
  std::function<void(const Message&)> on_message;
};

// Ends the innermost modal run after a while, so no test can hang.
class Guard : public MessageTarget {
 public:
  void OnMessage(const Message&) override { EventLoop::Get().EndModal(kTimedOut); }
};

// Owns both ends of a pipe. The write end can be closed early to cause a hang-up; -1 then keeps
// the destructor from closing it again.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    CloseWriter();
    ::close(read_end);
  }
  void Write() { EXPECT_EQ(::write(write_end, "x", 1), 1); }
  void Drain() {
    char buffer[64];
    EXPECT_GT(::read(read_end, buffer, sizeof buffer), 0);
  }
  void CloseWriter() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  int read_end = -1;
  int write_end = -1;
};

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { m_loop.ClearQuit(); }
  void TearDown() override {
    // Recorders and captured variables local to the test body are gone by now, so targets and
    // watches are dropped by id before the loop is pumped again. Some ids were already removed by
    // the test itself, which the loop has to tolerate.
    for (WindowHandle hwnd : m_handles) m_loop.RemoveTarget(hwnd);
    for (EventLoop::WatchId id : m_watches) m_loop.UnwatchFd(id);
    m_loop.PumpPending();
    m_loop.ClearQuit();
    EXPECT_EQ(m_loop.ModalDepth(), 0);
  }

  WindowHandle Add(MessageTarget& target) {
    m_handles.push_back(m_loop.AddTarget(&target));
    return m_handles.back();
  }
  EventLoop::WatchId Watch(int fd, unsigned conditions, EventLoop::FdCallback callback) {
    m_watches.push_back(m_loop.WatchFd(fd, conditions, std::move(callback)));
    return m_watches.back();
  }
  // A modal run that ends by itself after `ms` with kTimedOut.
  int RunModalAtMost(std::uint32_t ms) {
    WindowHandle guard = Add(m_guard);
    EXPECT_TRUE(m_loop.SetTimer(guard, 1, ms));
    int result = m_loop.RunModal();
    // If the run ended early the guard's timer is still armed, and left in place it would end some
    // later run.
    m_loop.RemoveTarget(guard);
    return result;
  }

  EventLoop& m_loop = EventLoop::Get();
  Guard m_guard;
  std::vector<WindowHandle> m_handles;
  std::vector<EventLoop::WatchId> m_watches;
};

// Posted messages share one queue across targets, while Send bypasses it. The 9 is sent last yet
// arrives first; 1, 102, 2 and 3 follow in posting order, and the 5 posted while 2 is handled
// comes after 3.
TEST_F(EventLoopTest, PostedMessagesArriveInOrderSendAtOnce) {
  Recorder a;
  Recorder b;
  WindowHandle ha = Add(a);
  WindowHandle hb = Add(b);
  std::vector<std::uint32_t> order;
  a.on_message = [&](const Message& m) {
    order.push_back(m.message);
    // Posted during dispatch: still delivered by the same pump, after the rest.
    if (m.message == 2) m_loop.Post(ha, 5);
  };
  b.on_message = [&](const Message& m) { order.push_back(m.message); };

  EXPECT_TRUE(m_loop.Post(ha, 1));
  EXPECT_TRUE(m_loop.Post(hb, 2 + 100));
  EXPECT_TRUE(m_loop.Post(ha, 2));
  EXPECT_TRUE(m_loop.Post(ha, 3, 7, -8));
  EXPECT_TRUE(m_loop.Send(hb, 9));
  EXPECT_EQ(order, (std::vector<std::uint32_t>{9}));

  m_loop.PumpPending();
  EXPECT_EQ(order, (std::vector<std::uint32_t>{9, 1, 102, 2, 3, 5}));

  EXPECT_FALSE(m_loop.Post(kNoWindow, 1));
  EXPECT_FALSE(m_loop.Send(12345678, 1));
  EXPECT_FALSE(m_loop.IsTarget(kNoWindow));
  EXPECT_TRUE(m_loop.IsTarget(ha));
}

TEST_F(EventLoopTest, MessageParametersReachTheTarget) {
  struct Last : MessageTarget {
    void OnMessage(const Message& m) override { last = m; }
    Message last;
  } target;
  WindowHandle hwnd = Add(target);
  // The lparam is negative, -65520, so a loss of sign or width on the way would show.
  m_loop.Post(hwnd, WM_SOCKET_NOTIFY, 42, -(1 << 16) | 0x10);
  m_loop.PumpPending();
  EXPECT_EQ(target.last.hwnd, hwnd);
  EXPECT_EQ(target.last.message, WM_SOCKET_NOTIFY);
  EXPECT_EQ(target.last.wparam, 42u);
  EXPECT_EQ(target.last.lparam, -(1 << 16) | 0x10);
}

TEST_F(EventLoopTest, RemovedTargetGetsNothingAndItsHandleIsNotReused) {
  Recorder gone;
  WindowHandle hwnd = Add(gone);
  // A message and a timer are both outstanding when the target is removed, and neither may be
  // delivered afterwards.
  m_loop.Post(hwnd, 1);
  EXPECT_TRUE(m_loop.SetTimer(hwnd, 1, 10));
  m_loop.RemoveTarget(hwnd);

  EXPECT_FALSE(m_loop.IsTarget(hwnd));
  EXPECT_FALSE(m_loop.Post(hwnd, 2));
  EXPECT_FALSE(m_loop.SetTimer(hwnd, 2, 10));
  EXPECT_FALSE(m_loop.KillTimer(hwnd, 1));
  // Runs 60 ms, long enough for the 10 ms timer to have fired several times had it survived.
  EXPECT_EQ(RunModalAtMost(60), kTimedOut);
  EXPECT_TRUE(gone.received.empty());

  Recorder next;
  EXPECT_NE(Add(next), hwnd);
}

TEST_F(EventLoopTest, TargetMayRemoveAndDestroyItselfInOnMessage) {
  auto doomed = std::make_unique<Recorder>();
  Recorder other;
  WindowHandle hd = Add(*doomed);
  WindowHandle ho = Add(other);
  int calls = 0;
  // The queue holds messages for both targets in turn. The first one removes and destroys its
  // receiver, so that target's second message must be dropped while the other target still gets
  // both of its own.
  doomed->on_message = [&](const Message&) {
    ++calls;
    m_loop.RemoveTarget(hd);
    doomed.reset();  // the loop must not touch it afterwards
  };
  m_loop.SetTimer(hd, 1, 10);
  m_loop.Post(hd, 1);
  m_loop.Post(ho, 1);
  m_loop.Post(hd, 2);
  m_loop.Post(ho, 2);
  m_loop.PumpPending();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(other.received, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(RunModalAtMost(40), kTimedOut);  // its timer is gone too
  EXPECT_EQ(calls, 1);
}

TEST_F(EventLoopTest, TimerFiresRepeatedlyUntilKilled) {
  Recorder target;
  WindowHandle hwnd = Add(target);
  int ticks = 0;
  target.on_message = [&](const Message& m) {
    ASSERT_EQ(m.message, WM_TIMER);
    if (m.wparam == 7 && ++ticks == 3) {
      EXPECT_TRUE(m_loop.KillTimer(hwnd, 7));
      // The 80 ms leave room for about eight more periods of the killed 10 ms timer before the run
      // ends.
      m_loop.SetTimer(hwnd, 8, 80);  // time for a fourth tick, were it armed
    } else if (m.wparam == 8) {
      m_loop.EndModal(0);
    }
  };
  ASSERT_TRUE(m_loop.SetTimer(hwnd, 7, 10));
  EXPECT_EQ(RunModalAtMost(5000), 0);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(m_loop.KillTimer(hwnd, 7));
  // Timer 8 has fired, but timers repeat, so it is still armed and can be killed; timer 7 is
  // already gone.
  EXPECT_TRUE(m_loop.KillTimer(hwnd, 8));
}

TEST_F(EventLoopTest, ArmingATimerAgainReplacesIt) {
  Recorder target;
  WindowHandle hwnd = Add(target);
  ASSERT_TRUE(m_loop.SetTimer(hwnd, 1, 10));
  ASSERT_TRUE(m_loop.SetTimer(hwnd, 1, 60000));
  // The run outlasts the first period of 10 ms and falls far short of the second of 60000 ms, so a
  // single tick would mean the old timer was kept.
  EXPECT_EQ(RunModalAtMost(120), kTimedOut);
  EXPECT_TRUE(target.received.empty());
}

TEST_F(EventLoopTest, PumpPendingReturnsWhenIdleAndWhileASourceStaysReady) {
  m_loop.PumpPending();  // nothing pending: must not block

  Recorder chatty;
  WindowHandle hwnd = Add(chatty);
  // Each delivery posts the next, so the queue never runs dry. Together with the unread pipe this
  // would keep a pump going for ever if it waited for idleness. Both counts must exceed one, so it
  // also has to serve both sources repeatedly before giving up.
  chatty.on_message = [&](const Message&) { m_loop.Post(hwnd, 1); };
  Pipe pipe;
  pipe.Write();  // never read: stays ready
  int ready = 0;
  Watch(pipe.read_end, kIoRead, [&](int, unsigned) { ++ready; });
  m_loop.Post(hwnd, 1);
  m_loop.PumpPending();
  EXPECT_GT(chatty.received.size(), 1u);
  EXPECT_GT(ready, 1);
}

// Message 1 opens a nested run from inside the outer one. Message 2 ends that run with 20 at depth
// 2; message 3, posted once it has returned, ends the outer run with 10 at depth 1.
TEST_F(EventLoopTest, EndModalEndsOnlyTheInnermostRun) {
  Recorder target;
  WindowHandle hwnd = Add(target);
  int inner_result = 0;
  int depth_inside = 0;
  target.on_message = [&](const Message& m) {
    if (m.message == 1) {
      m_loop.Post(hwnd, 2);
      inner_result = m_loop.RunModal();
      m_loop.Post(hwnd, 3);
    } else if (m.message == 2) {
      depth_inside = m_loop.ModalDepth();
      m_loop.EndModal(20);
    } else if (m.message == 3) {
      EXPECT_EQ(m_loop.ModalDepth(), 1);
      m_loop.EndModal(10);
    }
  };
  m_loop.Post(hwnd, 1);
  EXPECT_EQ(RunModalAtMost(5000), 10);
  EXPECT_EQ(inner_result, 20);
  EXPECT_EQ(depth_inside, 2);
  EXPECT_EQ(target.received, (std::vector<std::uint32_t>{1, 2, 3}));
  m_loop.EndModal(5);  // no run going: ignored
  EXPECT_EQ(m_loop.ModalDepth(), 0);
}

// Message 3 quits at the third level. The results are pushed as the runs unwind: the run opened by
// message 2, the first opened by message 1, its second one, then the outermost, which makes four
// quit results.
TEST_F(EventLoopTest, QuitInANestedRunEndsEveryRunAndKeepsTheExitCode) {
  Recorder target;
  WindowHandle hwnd = Add(target);
  std::vector<int> results;
  target.on_message = [&](const Message& m) {
    if (m.message == 1) {
      m_loop.Post(hwnd, 2);
      results.push_back(m_loop.RunModal());
      m_loop.Post(hwnd, 4);
      results.push_back(m_loop.RunModal());  // quit still pending: ends at once
    } else if (m.message == 2) {
      m_loop.Post(hwnd, 3);
      results.push_back(m_loop.RunModal());
    } else if (m.message == 3) {
      m_loop.PostQuit(5);
      m_loop.PumpPending();  // a pump must not swallow the quit
    }
  };
  m_loop.Post(hwnd, 1);
  results.push_back(RunModalAtMost(5000));
  EXPECT_EQ(results, (std::vector<int>{EventLoop::kQuitResult, EventLoop::kQuitResult,
                                       EventLoop::kQuitResult, EventLoop::kQuitResult}));
  EXPECT_TRUE(m_loop.QuitPending());
  EXPECT_EQ(m_loop.QuitExitCode(), 5);
  // The quit stays pending after the runs have unwound, so even a fresh run returns at once until
  // ClearQuit.
  EXPECT_EQ(m_loop.RunModal(), EventLoop::kQuitResult);

  m_loop.ClearQuit();
  EXPECT_FALSE(m_loop.QuitPending());
}

TEST_F(EventLoopTest, RunEndedByEndModalKeepsItsResultWhenAQuitFollows) {
  Recorder target;
  WindowHandle hwnd = Add(target);
  int inner = 0;
  target.on_message = [&](const Message& m) {
    if (m.message == 1) {
      m_loop.Post(hwnd, 2);
      inner = m_loop.RunModal();
    } else {
      // Both calls come from one handler: the first settles the inner run's result as 3, and the
      // quit then applies only to the outer run.
      m_loop.EndModal(3);
      m_loop.PostQuit(0);
    }
  };
  m_loop.Post(hwnd, 1);
  EXPECT_EQ(RunModalAtMost(5000), EventLoop::kQuitResult);
  EXPECT_EQ(inner, 3);
}

// What a message box needs: opened from a timer tick, its nested run still
// sees that timer, other messages and descriptor readiness.
TEST_F(EventLoopTest, NestedRunKeepsDispatchingTimersMessagesAndWatches) {
  Recorder window;
  WindowHandle hwnd = Add(window);
  Pipe pipe;
  int ticks_inside = 0;
  bool read_inside = false;
  bool message_inside = false;
  // Called from each of the three sources, because any of them may be the last to arrive;
  // whichever completes the set closes the box.
  auto maybe_close_box = [&] {
    if (ticks_inside >= 2 && read_inside && message_inside) m_loop.EndModal(1);
  };
  Watch(pipe.read_end, kIoRead, [&](int, unsigned conditions) {
    EXPECT_EQ(conditions, kIoRead);
    pipe.Drain();
    read_inside = m_loop.ModalDepth() == 2;
    maybe_close_box();
  });
  int box_result = 0;
  window.on_message = [&](const Message& m) {
    // The first tick, at depth 1, opens the box. Later ticks of the same timer arrive at depth 2
    // while this handler is still on the stack, and are counted in the next branch.
    if (m.message == WM_TIMER && m_loop.ModalDepth() == 1) {
      // The message and the pipe byte are queued before the nested run starts, so only that run
      // can deliver them in time.
      m_loop.Post(hwnd, WM_SOCKET_NOTIFY);
      pipe.Write();
      box_result = m_loop.RunModal();
      // Stops the timer before the outer run ends, so no further tick at depth 1 can open a second
      // box.
      m_loop.KillTimer(hwnd, 1);
      m_loop.EndModal(2);
    } else if (m.message == WM_TIMER) {
      ++ticks_inside;
      maybe_close_box();
    } else if (m.message == WM_SOCKET_NOTIFY) {
      message_inside = m_loop.ModalDepth() == 2;
      maybe_close_box();
    }
  };
  m_loop.SetTimer(hwnd, 1, 10);
  EXPECT_EQ(RunModalAtMost(5000), 2);
  EXPECT_EQ(box_result, 1);
  EXPECT_GE(ticks_inside, 2);
}

TEST_F(EventLoopTest, WatchIsLevelTriggeredAndFollowsItsConditions) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::vector<unsigned> seen;
  EventLoop::WatchId id = Watch(sv[0], kIoRead, [&](int fd, unsigned c) {
    EXPECT_EQ(fd, sv[0]);
    seen.push_back(c);
  });
  m_loop.PumpPending();
  EXPECT_TRUE(seen.empty());

  ASSERT_EQ(::write(sv[1], "ab", 2), 2);
  // FALSE keeps each iteration from blocking. The two bytes stay unread, so three iterations give
  // three reports.
  for (int i = 0; i < 3; ++i) g_main_context_iteration(m_loop.Context(), FALSE);
  EXPECT_EQ(seen, (std::vector<unsigned>{kIoRead, kIoRead, kIoRead}));  // unread: again

  char buffer[2];
  ASSERT_EQ(::read(sv[0], buffer, 2), 2);
  seen.clear();
  m_loop.PumpPending();
  EXPECT_TRUE(seen.empty());

  // The new conditions replace the old ones: the next report is kIoWrite alone.
  m_loop.UpdateWatch(id, kIoWrite);
  g_main_context_iteration(m_loop.Context(), FALSE);
  EXPECT_EQ(seen, (std::vector<unsigned>{kIoWrite}));

  m_loop.UpdateWatch(id, 0);
  ::close(sv[1]);  // a hang-up, but the watch is paused
  seen.clear();
  m_loop.PumpPending();
  EXPECT_TRUE(seen.empty());

  // The hang-up happened while the watch was paused and is still seen once it resumes, since
  // readiness is a state and not an event. Only the read bit is checked, as a hang-up bit may come
  // with it.
  m_loop.UpdateWatch(id, kIoRead);
  g_main_context_iteration(m_loop.Context(), FALSE);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0] & kIoRead);  // end of stream reads as readable
  // Unwatched before the descriptor is closed, so the loop never polls a number that is no longer
  // open.
  m_loop.UnwatchFd(id);
  ::close(sv[0]);
}

TEST_F(EventLoopTest, HangUpIsReportedWithoutBeingAskedFor) {
  Pipe pipe;
  unsigned seen = 0;
  Watch(pipe.read_end, kIoRead, [&](int, unsigned c) {
    seen = c;
    // A hang-up does not go away, so a watch left in place would be called again on each round of
    // the pump.
    m_loop.UnwatchFd(m_watches.back());
  });
  pipe.CloseWriter();
  m_loop.PumpPending();
  EXPECT_EQ(seen, static_cast<unsigned>(kIoHangUp));
}

TEST_F(EventLoopTest, WatchMayRemoveItselfOrAnotherReadyWatch) {
  Pipe first;
  Pipe second;
  first.Write();
  second.Write();
  int first_calls = 0;
  int second_calls = 0;
  // Declared ahead of the watches because each callback captures both ids by reference and reads
  // them only when it runs.
  EventLoop::WatchId first_id = 0;
  EventLoop::WatchId second_id = 0;
  // A capture large enough to live on the heap, so a freed callback shows.
  auto payload = std::make_shared<std::vector<int>>(100, 1);
  first_id = m_loop.WatchFd(first.read_end, kIoRead, [&, payload](int, unsigned) {
    ++first_calls;
    m_loop.UnwatchFd(first_id);
    m_loop.UnwatchFd(second_id);  // ready in this same round
    // Read after the watch has removed itself: the loop must keep the running callback and its
    // captures alive until it returns.
    EXPECT_EQ(payload->at(99), 1);
  });
  second_id = m_loop.WatchFd(second.read_end, kIoRead, [&, payload](int, unsigned) {
    ++second_calls;
    m_loop.UnwatchFd(second_id);
    m_loop.UnwatchFd(first_id);
    EXPECT_EQ(payload->at(99), 1);
  });
  // Leaves the callbacks' own copies as the only owners, so the vector is freed as soon as they
  // are.
  payload.reset();
  m_loop.PumpPending();
  // Both pipes are ready, but whichever callback runs first removes the other, so the total is one
  // in either order.
  EXPECT_EQ(first_calls + second_calls, 1);
  m_loop.UnwatchFd(first_id);  // unknown by now: ignored
  m_loop.UpdateWatch(first_id, kIoRead);
}

}  // namespace
}  // namespace platform
