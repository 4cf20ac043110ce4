// The message loop the system runs on: window messages, window timers, a
// quit message, dispatch of pending messages during long work, nested modal
// runs, and readiness of file descriptors. Built on GLib's main context;
// everything runs on the one thread that owns the loop.
//
// A "window handle" names a message target registered with the loop, so the
// sequencing, the modules and the tests work without any window system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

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
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

class MessageTarget {
 public:
  virtual ~MessageTarget() = default;
  virtual void OnMessage(const Message& message) = 0;
};

// Readiness conditions of a watched descriptor.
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

  // The loop of the process's main context. Created on first use; use it
  // from one thread only.
  static EventLoop& Get();

  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Registers a target (not owned) and returns its handle, never kNoWindow.
  WindowHandle AddTarget(MessageTarget* target);
  // Unregisters: its queued messages are dropped, its timers disarmed.
  // Safe to call from inside the target's own OnMessage.
  void RemoveTarget(WindowHandle hwnd);
  // IsWindow: whether the handle names a registered target.
  bool IsTarget(WindowHandle hwnd) const;

  // PostMessage: queues the message for the target, delivered in order by
  // a later dispatch. False when the handle names no target.
  bool Post(WindowHandle hwnd, std::uint32_t message, std::uintptr_t wParam = 0,
            std::intptr_t lParam = 0);
  // SendMessage: delivers at once. False when the handle names no target.
  bool Send(WindowHandle hwnd, std::uint32_t message, std::uintptr_t wParam = 0,
            std::intptr_t lParam = 0);

  // PostQuitMessage: from now on every modal run, innermost first, returns
  // kQuitResult at its next dispatch; the quit stays pending, so each outer
  // run ends too. The exit code is kept for the program's end.
  void PostQuit(int exit_code);
  bool QuitPending() const;
  int QuitExitCode() const;
  // Forgets a pending quit (tests, and a program that starts a new run).
  void ClearQuit();

  // SetTimer: a WM_TIMER with wParam = id for the target every period;
  // arming an id again replaces its period. False when the handle names no
  // target.
  bool SetTimer(WindowHandle hwnd, std::uintptr_t id, std::uint32_t period_ms);
  // KillTimer: false when no such timer was armed.
  bool KillTimer(WindowHandle hwnd, std::uintptr_t id);

  // Watches a descriptor; the callback runs on the loop while any of the
  // conditions holds (level-triggered). The callback may unwatch itself.
  WatchId WatchFd(int fd, unsigned conditions, FdCallback callback);
  // Changes the conditions of a watch (0 pauses it).
  void UpdateWatch(WatchId id, unsigned conditions);
  void UnwatchFd(WatchId id);

  // Dispatches every pending message, timer and ready descriptor without
  // blocking, then returns (the "PeekMessage until empty" of long work).
  void PumpPending();

  // A nested modal run: dispatches, blocking, until EndModal ends this run
  // (returns its result) or a quit is pending (returns kQuitResult). Runs
  // nest; EndModal ends the innermost.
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
