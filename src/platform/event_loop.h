// The message loop the system runs on: window messages, window timers, a
// quit message, dispatch of pending messages during long work, nested modal
// runs, and readiness of file descriptors. Built on GLib's main context;
// everything runs on the one thread that owns the loop.
//
// A "window handle" names a message target registered with the loop, so the
// sequencing, the modules and the tests work without any window system.
//
// The loop attaches its sources to the process's default GLib main context
// and shares it: a GTK front end runs on the same context, and whatever it
// attaches is dispatched by RunModal and PumpPending too (and ours by GTK's
// own loops). Nothing here is thread-safe; call it from the thread that
// runs the context.
//
// Re-entrancy: messages and timers keep being delivered inside a nested
// modal run started from their own handler (a message box opened while
// handling a message still sees the next messages and timer ticks). A
// descriptor watch is never re-entered: while its callback runs, that watch
// is not dispatched, even inside a modal run the callback starts; other
// watches are.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// GLib's own declaration, so callers need not include glib.h.
typedef struct _GMainContext GMainContext;

namespace platform {

using WindowHandle = std::uintptr_t;
inline constexpr WindowHandle kNoWindow = 0;

// Message numbers the system uses.
inline constexpr std::uint32_t WM_CLOSE = 0x0010;
inline constexpr std::uint32_t WM_QUIT = 0x0012;
inline constexpr std::uint32_t WM_TIMER = 0x0113;
inline constexpr std::uint32_t WM_USER = 0x0400;
inline constexpr std::uint32_t WM_SOCKET_NOTIFY = 1727;

struct Message {
  WindowHandle hwnd = kNoWindow;
  std::uint32_t message = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
};

class MessageTarget {
 public:
  virtual ~MessageTarget() = default;
  virtual void OnMessage(const Message& message) = 0;
};

// Readiness conditions of a watched descriptor. kIoHangUp and kIoError are
// reported whenever they hold, asked for or not (as poll(2) does); a
// descriptor closed while watched reports kIoError.
enum IoCondition : unsigned {
  kIoRead = 1u << 0,
  kIoWrite = 1u << 1,
  kIoHangUp = 1u << 2,
  kIoError = 1u << 3,
};

class EventLoop {
 public:
  using WatchId = std::uint64_t;
  using FdCallback = std::function<void(int fd, unsigned conditions)>;
  static constexpr WatchId kNoWatch = 0;

  // The loop of the process's main context. Created on first use; lives
  // until static destruction. Use it from one thread only.
  static EventLoop& Get();

  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The GLib context everything is attached to (the default main context),
  // for front ends that add sources of their own.
  GMainContext* Context() const;

  // Registers a target (not owned) and returns its handle, never kNoWindow.
  // Handles are never reused, so a stale handle never reaches a new target.
  WindowHandle AddTarget(MessageTarget* target);
  // Unregisters: its queued messages are dropped, its timers disarmed.
  // Safe to call from inside the target's own OnMessage (the loop does not
  // touch the target once OnMessage returns, so it may then be destroyed).
  void RemoveTarget(WindowHandle hwnd);
  // IsWindow: whether the handle names a registered target.
  bool IsTarget(WindowHandle hwnd) const;

  // PostMessage: queues the message for the target, delivered in order by
  // a later dispatch. False when the handle names no target. A message
  // whose target is removed before delivery is dropped.
  bool Post(WindowHandle hwnd, std::uint32_t message, std::uintptr_t wparam = 0,
            std::intptr_t lparam = 0);
  // SendMessage: delivers at once, ahead of anything queued. False when the
  // handle names no target.
  bool Send(WindowHandle hwnd, std::uint32_t message, std::uintptr_t wparam = 0,
            std::intptr_t lparam = 0);

  // PostQuitMessage: from now on every modal run, innermost first, returns
  // kQuitResult at its next dispatch; the quit stays pending, so each outer
  // run ends too. The exit code is kept for the program's end (a later
  // PostQuit replaces it). PumpPending never consumes a pending quit.
  void PostQuit(int exit_code);
  bool QuitPending() const;
  int QuitExitCode() const;
  // Forgets a pending quit (tests, and a program that starts a new run).
  void ClearQuit();

  // SetTimer: a WM_TIMER with wparam = id for the target every period;
  // arming an id again replaces it (the period restarts from now). Periods
  // below kMinTimerPeriodMs are raised to it, so a timer never spins the
  // loop. Ticks do not pile up: a late tick is delivered once. False when
  // the handle names no target.
  static constexpr std::uint32_t kMinTimerPeriodMs = 10;
  bool SetTimer(WindowHandle hwnd, std::uintptr_t id, std::uint32_t period_ms);
  // KillTimer: false when no such timer was armed.
  bool KillTimer(WindowHandle hwnd, std::uintptr_t id);

  // Watches a descriptor (not owned; unwatch before closing it). The
  // callback runs on the loop while any of the conditions holds
  // (level-triggered), with the conditions that hold. The callback may
  // unwatch itself, change its watch or remove targets. Never kNoWatch.
  WatchId WatchFd(int fd, unsigned conditions, FdCallback callback);
  // Changes the conditions of a watch; cheap enough to switch between read
  // and write interest on every notification. 0 pauses the watch entirely
  // (not even hang-ups are reported). Unknown ids are ignored.
  void UpdateWatch(WatchId id, unsigned conditions);
  // Ends a watch; unknown ids are ignored.
  void UnwatchFd(WatchId id);

  // Dispatches every pending message, timer and ready descriptor without
  // blocking, then returns (the "PeekMessage until empty" of long work).
  // What becomes pending meanwhile is dispatched too, but at most
  // kMaxPumpRounds rounds run, so long work goes on even while a source
  // stays ready (a descriptor nobody reads); the rest waits for the next
  // dispatch.
  static constexpr int kMaxPumpRounds = 1000;
  void PumpPending();

  // A nested modal run: dispatches, blocking, until EndModal ends this run
  // (returns its result) or a quit is pending (returns kQuitResult). Runs
  // nest; EndModal ends the innermost and is ignored when no run is going.
  // A run ended by EndModal returns its result even if a quit is pending
  // too; the quit then ends the next outer run.
  static constexpr int kQuitResult = -1;
  int RunModal();
  void EndModal(int result);
  int ModalDepth() const;

 private:
  EventLoop();
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform
