/*
 * Turns three kinds of GLib source into calls on registered objects: one source drains the message
 * queue, each armed timer has a source that makes WM_TIMER messages, and each descriptor watch has
 * a source that runs its callback. EventLoop only forwards to Impl, which holds the maps that own
 * the sources and look targets up by handle. Handlers may post, send, kill timers, unwatch or
 * start a nested RunModal, so the dispatch code copies what it needs before calling out and
 * touches no map entry afterwards. RunModal and PumpPending drive the shared context, and the quit
 * flag and the stack of modal runs decide when the blocking runs return.
 */
#include "platform/event_loop.h"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {
namespace {

// Owns one reference to an attached source; dropping it detaches the source.
// GLib keeps its own reference while the source dispatches, so a source may
// be dropped from inside its own callback.
struct SourceDeleter {
  // Unref alone would not detach: the context holds its own reference to an attached source, which
  // would go on firing with pointers to freed data.
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceDeleter>;

// Urgent data (G_IO_PRI) counts as readable. kIoRead | kIoWrite, for example, becomes G_IO_IN |
// G_IO_PRI | G_IO_OUT.
GIOCondition ToGlib(unsigned conditions) {
  unsigned events = 0;
  if (conditions & kIoRead) events |= G_IO_IN | G_IO_PRI;
  if (conditions & kIoWrite) events |= G_IO_OUT;
  if (conditions & kIoHangUp) events |= G_IO_HUP;
  if (conditions & kIoError) events |= G_IO_ERR;
  return static_cast<GIOCondition>(events);
}

// G_IO_NVAL, which poll gives for a descriptor that is not open, is folded into kIoError, so
// callbacks have a single error bit to test.
unsigned FromGlib(unsigned revents) {
  unsigned conditions = 0;
  if (revents & (G_IO_IN | G_IO_PRI)) conditions |= kIoRead;
  if (revents & G_IO_OUT) conditions |= kIoWrite;
  if (revents & G_IO_HUP) conditions |= kIoHangUp;
  if (revents & (G_IO_ERR | G_IO_NVAL)) conditions |= kIoError;
  return conditions;
}

}  // namespace

class EventLoop::Impl {
 public:
  Impl();
  ~Impl() = default;

  WindowHandle AddTarget(MessageTarget* target);
  void RemoveTarget(WindowHandle hwnd);
  bool IsTarget(WindowHandle hwnd) const { return m_targets.count(hwnd) != 0; }
  bool Post(const Message& message);
  bool Send(const Message& message);
  bool SetTimer(WindowHandle hwnd, std::uintptr_t id, std::uint32_t period_ms);
  bool KillTimer(WindowHandle hwnd, std::uintptr_t id);
  WatchId WatchFd(int fd, unsigned conditions, FdCallback callback);
  void UpdateWatch(WatchId id, unsigned conditions);
  void UnwatchFd(WatchId id) { m_watches.erase(id); }
  void PumpPending();
  int RunModal();
  void EndModal(int result);

  // Borrowed from GLib: no reference is taken, so none is dropped on destruction.
  GMainContext* m_context = nullptr;
  bool m_quit = false;
  int m_exit_code = 0;
  std::vector<std::pair<bool, int>> m_modal_runs;  // per run: ended, result

 private:
  // GLib allocates the whole struct from the size given to g_source_new and hands back a GSource
  // pointer. `base` must stay the first member for the casts between the two to hold. No
  // constructor runs on it, so keep the other members plain.
  struct MessageSource {
    GSource base;
    Impl* impl;
  };
  struct WatchSource {
    GSource base;
    Impl* impl;
    WatchId id;
  };
  using TimerKey = std::pair<WindowHandle, std::uintptr_t>;
  // GLib holds a raw pointer to this as the callback data, so its address must not change while
  // the source is attached. That is why m_timers stores it through a unique_ptr.
  struct Timer {
    Impl* impl;
    TimerKey key;
    SourcePtr source;
  };
  // Unlike timers, a watch may move into the map freely: its source carries only the id and looks
  // the entry up at each dispatch.
  struct Watch {
    int fd;
    unsigned conditions;
    gpointer tag;  // null while paused
    // Shared so that a callback that unwatches itself outlives the call.
    std::shared_ptr<FdCallback> callback;
    SourcePtr source;
  };

  static gboolean MessagesPending(GSource* source, gint* timeout);
  static gboolean MessagesReady(GSource* source);
  static gboolean DispatchMessages(GSource* source, GSourceFunc, gpointer);
  static gboolean DispatchTimer(gpointer data);
  static gboolean DispatchWatch(GSource* source, GSourceFunc, gpointer);

  void Deliver(const Message& message);
  void DeliverQueued();
  void NotifyWatch(WatchSource* source);

  static GSourceFuncs s_message_funcs;
  static GSourceFuncs s_watch_funcs;

  std::unordered_map<WindowHandle, MessageTarget*> m_targets;
  // Starts above kNoWindow (0) and only counts up, which keeps a handle from naming two targets.
  WindowHandle m_next_handle = 1;
  std::deque<Message> m_queue;
  std::map<TimerKey, std::unique_ptr<Timer>> m_timers;
  std::unordered_map<WatchId, Watch> m_watches;
  WatchId m_next_watch = 1;
  SourcePtr m_message_source;
};

// The slots are prepare, check and dispatch. The queue has no descriptor to poll, so GLib has to
// ask about it both before and after polling.
GSourceFuncs EventLoop::Impl::s_message_funcs = {&Impl::MessagesPending,
                                                 &Impl::MessagesReady,
                                                 &Impl::DispatchMessages,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr};
// No prepare or check: GLib dispatches the source when its descriptor polls
// ready.
GSourceFuncs EventLoop::Impl::s_watch_funcs = {nullptr, nullptr, &Impl::DispatchWatch,
                                               nullptr, nullptr, nullptr};

// The source must have its `impl` before it is attached, as GLib may query it from the next
// iteration on.
EventLoop::Impl::Impl() : m_context(g_main_context_default()) {
  m_message_source.reset(g_source_new(&s_message_funcs, sizeof(MessageSource)));
  reinterpret_cast<MessageSource*>(m_message_source.get())->impl = this;
  // Message boxes run nested loops from inside message handlers; they must
  // go on receiving messages.
  g_source_set_can_recurse(m_message_source.get(), TRUE);
  g_source_attach(m_message_source.get(), m_context);
}

WindowHandle EventLoop::Impl::AddTarget(MessageTarget* target) {
  WindowHandle hwnd = m_next_handle++;
  m_targets.emplace(hwnd, target);
  return hwnd;
}

void EventLoop::Impl::RemoveTarget(WindowHandle hwnd) {
  // The target goes first, so a handle that is unknown or already removed leaves here without
  // scanning the queue and the timers. Descriptor watches belong to no target and stay; whoever
  // made them must unwatch them.
  if (m_targets.erase(hwnd) == 0) return;
  std::erase_if(m_queue, [hwnd](const Message& m) { return m.hwnd == hwnd; });
  // Erasing an entry destroys its source, so no further tick can arrive for the handle, even when
  // this runs inside that timer's own tick.
  std::erase_if(m_timers, [hwnd](const auto& entry) { return entry.first.first == hwnd; });
}

// Needs no wakeup: on the loop's own thread the queue is looked at again before the next poll.
// Equal messages are not merged; each post is delivered.
bool EventLoop::Impl::Post(const Message& message) {
  if (!IsTarget(message.hwnd)) return false;
  m_queue.push_back(message);
  return true;
}

bool EventLoop::Impl::Send(const Message& message) {
  auto it = m_targets.find(message.hwnd);
  if (it == m_targets.end()) return false;
  // The handler may add or remove targets, which can invalidate `it`; it must not be used after
  // this call.
  it->second->OnMessage(message);
  return true;
}

void EventLoop::Impl::Deliver(const Message& message) {
  auto it = m_targets.find(message.hwnd);
  if (it != m_targets.end()) it->second->OnMessage(message);
}

// Delivers the messages queued when the dispatch began, not those posted
// meanwhile, so a target that posts to itself cannot starve other sources.
void EventLoop::Impl::DeliverQueued() {
  // The count alone is not enough, because a handler can shrink the queue. With three messages
  // queued, the first handler may open a modal run that delivers the other two; back here n is 2
  // but the queue is empty, and front() would be undefined.
  for (std::size_t n = m_queue.size(); n > 0 && !m_queue.empty(); --n) {
    Message message = m_queue.front();
    // Popped before delivery, so a nested run started by the handler does not deliver the same
    // message again.
    m_queue.pop_front();
    Deliver(message);
  }
}

gboolean EventLoop::Impl::MessagesPending(GSource* source, gint* timeout) {
  *timeout = -1;
  // The timeout of -1 sets no limit on the poll from this source; a queue that is not empty makes
  // it ready without waiting.
  return MessagesReady(source);
}

gboolean EventLoop::Impl::MessagesReady(GSource* source) {
  return !reinterpret_cast<MessageSource*>(source)->impl->m_queue.empty();
}

gboolean EventLoop::Impl::DispatchMessages(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<MessageSource*>(source)->impl->DeliverQueued();
  return G_SOURCE_CONTINUE;
}

bool EventLoop::Impl::SetTimer(WindowHandle hwnd, std::uintptr_t id, std::uint32_t period_ms) {
  if (!IsTarget(hwnd)) return false;
  TimerKey key(hwnd, id);
  // The Timer exists before its source because the source's callback needs the Timer's address.
  // Moving the unique_ptr into the map later leaves that address as it is.
  auto timer = std::make_unique<Timer>(Timer{this, key, nullptr});
  // A period of 0 or 3 becomes 10 ms; 250 stays 250.
  timer->source.reset(g_timeout_source_new(std::max(period_ms, kMinTimerPeriodMs)));
  g_source_set_callback(timer->source.get(), &Impl::DispatchTimer, timer.get(), nullptr);
  g_source_set_can_recurse(timer->source.get(), TRUE);
  g_source_attach(timer->source.get(), m_context);
  // For a key already armed this destroys the old Timer and with it the old source, so only the
  // new period goes on ticking.
  m_timers.insert_or_assign(key, std::move(timer));
  return true;
}

bool EventLoop::Impl::KillTimer(WindowHandle hwnd, std::uintptr_t id) {
  return m_timers.erase(TimerKey(hwnd, id)) != 0;
}

gboolean EventLoop::Impl::DispatchTimer(gpointer data) {
  // The handler may kill or re-arm this timer, which frees `timer`: copy
  // what is needed first.
  const auto* timer = static_cast<const Timer*>(data);
  // Nothing may read `timer` after Deliver. Returning G_SOURCE_CONTINUE is harmless if the handler
  // killed the timer, as GLib does not bring a destroyed source back.
  Impl* impl = timer->impl;
  Message message{timer->key.first, WM_TIMER, timer->key.second, 0};
  impl->Deliver(message);
  return G_SOURCE_CONTINUE;
}

// The source is attached with no descriptor, so it cannot fire until UpdateWatch adds one. The
// entry has to be in the map before that call, which finds it by id. Recursion is not enabled on
// this source, and that keeps a callback from being re-entered by a modal run it starts.
EventLoop::WatchId EventLoop::Impl::WatchFd(int fd, unsigned conditions, FdCallback callback) {
  WatchId id = m_next_watch++;
  SourcePtr source(g_source_new(&s_watch_funcs, sizeof(WatchSource)));
  auto* watch_source = reinterpret_cast<WatchSource*>(source.get());
  watch_source->impl = this;
  watch_source->id = id;
  g_source_attach(source.get(), m_context);
  Watch watch{fd, 0, nullptr, std::make_shared<FdCallback>(std::move(callback)), std::move(source)};
  m_watches.emplace(id, std::move(watch));
  UpdateWatch(id, conditions);
  return id;
}

void EventLoop::Impl::UpdateWatch(WatchId id, unsigned conditions) {
  auto it = m_watches.find(id);
  if (it == m_watches.end()) return;
  Watch& watch = it->second;
  watch.conditions = conditions;
  GSource* source = watch.source.get();
  if (conditions == 0) {
    // poll(2) reports hang-ups even for no events; a paused watch must not
    // be polled at all, or a closed peer would spin the loop.
    if (watch.tag != nullptr) g_source_remove_unix_fd(source, watch.tag);
    // A null tag is what marks the watch as paused: NotifyWatch then ignores it, and the next
    // update with conditions adds the descriptor afresh.
    watch.tag = nullptr;
  } else if (watch.tag == nullptr) {
    watch.tag = g_source_add_unix_fd(source, watch.fd, ToGlib(conditions));
  } else {
    g_source_modify_unix_fd(source, watch.tag, ToGlib(conditions));
  }
}

gboolean EventLoop::Impl::DispatchWatch(GSource* source, GSourceFunc, gpointer) {
  auto* watch_source = reinterpret_cast<WatchSource*>(source);
  watch_source->impl->NotifyWatch(watch_source);
  return G_SOURCE_CONTINUE;
}

void EventLoop::Impl::NotifyWatch(WatchSource* source) {
  auto it = m_watches.find(source->id);
  // The watch may have been ended or paused by another callback after the poll found it ready.
  if (it == m_watches.end() || it->second.tag == nullptr) return;
  Watch& watch = it->second;
  unsigned revents = g_source_query_unix_fd(&source->base, watch.tag);
  // Another callback of this round may have changed the interest after the
  // poll; report only what is still asked for (and hang-ups, errors).
  unsigned conditions = FromGlib(revents) & (watch.conditions | kIoHangUp | kIoError);
  // For instance, the poll found the descriptor readable but the interest is now kIoWrite: 1 & (2
  // | 4 | 8) is 0, so the callback is not run.
  if (conditions == 0) return;
  // From here the callback may erase the map entry, leaving `watch` dangling. This copy keeps the
  // function object alive until the call returns.
  std::shared_ptr<FdCallback> callback = watch.callback;
  (*callback)(watch.fd, conditions);
}

void EventLoop::Impl::PumpPending() {
  for (int round = 0; round < kMaxPumpRounds; ++round) {
    // FALSE means do not block; the iteration returns false once it has dispatched nothing, which
    // ends the pump early.
    if (!g_main_context_iteration(m_context, FALSE)) break;
  }
}

int EventLoop::Impl::RunModal() {
  m_modal_runs.emplace_back(false, 0);
  // An index and not a reference: a nested run may grow the vector and move its elements.
  const std::size_t level = m_modal_runs.size() - 1;
  int result = kQuitResult;
  for (;;) {
    // Runs nest on the call stack, so this run is still at `level`.
    if (m_modal_runs[level].first) {
      result = m_modal_runs[level].second;
      break;
    }
    // Checked after the ended flag, so a result already given wins over a quit. The flag is left
    // set for the outer runs, and a run started while a quit is pending returns without
    // dispatching anything.
    if (m_quit) break;
    g_main_context_iteration(m_context, TRUE);
  }
  // Nested runs have returned and popped their own entries by now, so the last entry is this
  // run's.
  m_modal_runs.pop_back();
  return result;
}

void EventLoop::Impl::EndModal(int result) {
  if (m_modal_runs.empty()) return;
  // Only marks the run; RunModal returns once control is back in its loop. A second call before
  // then overwrites the result: EndModal(1) followed by EndModal(2) returns 2.
  m_modal_runs.back() = {true, result};
  // Called from a GTK handler inside a foreign nested loop, the flag would
  // otherwise wait for the next event to be seen.
  g_main_context_wakeup(m_context);
}

EventLoop& EventLoop::Get() {
  static EventLoop loop;
  return loop;
}

EventLoop::EventLoop() : m_impl(std::make_unique<Impl>()) {}
EventLoop::~EventLoop() = default;

GMainContext* EventLoop::Context() const { return m_impl->m_context; }
WindowHandle EventLoop::AddTarget(MessageTarget* target) { return m_impl->AddTarget(target); }
void EventLoop::RemoveTarget(WindowHandle hwnd) { m_impl->RemoveTarget(hwnd); }
bool EventLoop::IsTarget(WindowHandle hwnd) const { return m_impl->IsTarget(hwnd); }

bool EventLoop::Post(WindowHandle hwnd, std::uint32_t message, std::uintptr_t wparam,
                     std::intptr_t lparam) {
  return m_impl->Post(Message{hwnd, message, wparam, lparam});
}

bool EventLoop::Send(WindowHandle hwnd, std::uint32_t message, std::uintptr_t wparam,
                     std::intptr_t lparam) {
  return m_impl->Send(Message{hwnd, message, wparam, lparam});
}

void EventLoop::PostQuit(int exit_code) {
  m_impl->m_quit = true;
  m_impl->m_exit_code = exit_code;
  // Makes a blocking iteration return, so that RunModal comes round to test the flag.
  g_main_context_wakeup(m_impl->m_context);
}

bool EventLoop::QuitPending() const { return m_impl->m_quit; }
int EventLoop::QuitExitCode() const { return m_impl->m_exit_code; }
// Must come before a new modal run, which would otherwise end at once with kQuitResult.
void EventLoop::ClearQuit() {
  m_impl->m_quit = false;
  m_impl->m_exit_code = 0;
}

bool EventLoop::SetTimer(WindowHandle hwnd, std::uintptr_t id, std::uint32_t period_ms) {
  return m_impl->SetTimer(hwnd, id, period_ms);
}
bool EventLoop::KillTimer(WindowHandle hwnd, std::uintptr_t id) {
  return m_impl->KillTimer(hwnd, id);
}

EventLoop::WatchId EventLoop::WatchFd(int fd, unsigned conditions, FdCallback callback) {
  return m_impl->WatchFd(fd, conditions, std::move(callback));
}
void EventLoop::UpdateWatch(WatchId id, unsigned conditions) {
  m_impl->UpdateWatch(id, conditions);
}
void EventLoop::UnwatchFd(WatchId id) { m_impl->UnwatchFd(id); }

void EventLoop::PumpPending() { m_impl->PumpPending(); }
int EventLoop::RunModal() { return m_impl->RunModal(); }
void EventLoop::EndModal(int result) { m_impl->EndModal(result); }
int EventLoop::ModalDepth() const { return static_cast<int>(m_impl->m_modal_runs.size()); }

}  // namespace platform
