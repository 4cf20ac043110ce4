// The view the update run talks to: message boxes, closing, timers, the
// labels, bars and buttons of the main window, and its window handle. The
// sequencing (CUpdaterDlg) works only through this interface, so it runs
// the same under the GTK window, the terminal and the tests' recording view.
//
// Controls keep the ids of the dialog template; the sequencing reaches them
// by these names. Everything runs on the event loop's thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/event_loop.h"

namespace app {

// Control ids of the main window.
inline constexpr int IDC_START_GAME = 1000;
inline constexpr int IDC_HOMEPAGE = 1001;
inline constexpr int IDC_CANCEL = 1002;
inline constexpr int IDC_NEWS_PANE = 1004;
inline constexpr int IDC_FILE_PROGRESS = 1006;
inline constexpr int IDC_TOTAL_PROGRESS = 1007;
inline constexpr int IDC_FILE_LABEL = 1008;
inline constexpr int IDC_TOTAL_LABEL = 1009;
inline constexpr int IDC_MESSAGE_LABEL = 1010;

// A button click reaches the window as WM_COMMAND with the control id in
// wparam, posted, so the click handler never runs inside a view callback.
inline constexpr std::uint32_t WM_COMMAND = 0x0111;

// How a modal run of the window ended.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// What the window's owner receives: every message posted or sent to the
// window's handle (timers, socket notifications, button commands, its own
// messages) except WM_CLOSE, which ends the modal run.
class ViewEvents {
 public:
  virtual ~ViewEvents() = default;
  virtual void OnWindowMessage(const platform::Message& message) = 0;
};

class View {
 public:
  virtual ~View() = default;

  // The receiver of the window's messages (not owned; set before the run).
  virtual void SetEvents(ViewEvents* events) = 0;
  // The window's handle: an event-loop target that stays valid for the
  // view's life. Modules bind their sockets to it.
  virtual platform::WindowHandle GetHandle() const = 0;

  // Shows the window and runs it modally until a close request has been
  // handled (IDCANCEL), EndDialog was called, or a quit is pending
  // (platform::EventLoop::kQuitResult).
  virtual int RunModal() = 0;
  // Ends the modal run with `result` once the current handler has returned.
  virtual void EndDialog(int result) = 0;
  // Asks the window to close: posts WM_CLOSE, so the dialog ends as if
  // cancelled once the handler that asked has returned.
  virtual void RequestClose() = 0;

  // Window timers: WM_TIMER with wparam = id every period.
  virtual bool SetTimer(std::uintptr_t id, std::uint32_t period_ms) = 0;
  virtual bool KillTimer(std::uintptr_t id) = 0;

  // A modal message box with an information icon and an OK button; returns
  // when the player has dismissed it. The event loop keeps dispatching
  // meanwhile (socket notifications and timers go on).
  virtual void ShowMessage(std::u16string_view caption, std::u16string_view text) = 0;
  // A question with yes and no; true for yes. Views that cannot ask (no
  // player at the keyboard) answer no without showing anything.
  virtual bool AskYesNo(std::u16string_view /*caption*/, std::u16string_view /*text*/) {
    return false;
  }

  // Brings the window in front of the player's others (a second start of
  // the updater asked); views without a window do nothing.
  virtual void BringToFront() {}

  virtual void SetWindowTitle(std::u16string_view title) = 0;

  // Labels (1008, 1009, 1010): the text, and whether the label is shown.
  virtual void SetLabelText(int id, std::u16string_view text) = 0;
  virtual void ShowLabel(int id, bool shown) = 0;
  // Pushes the window's label texts to the screen (the dialog's data
  // exchange towards the controls). Views that draw at once may do nothing.
  virtual void RefreshControls() = 0;

  // Progress bars (1006, 1007): a 32-bit range and a position. A range
  // min == max is valid and draws an empty bar.
  virtual void SetBarRange(int id, std::uint32_t min, std::uint32_t max) = 0;
  virtual void SetBarPos(int id, std::uint32_t pos) = 0;

  // Buttons (1000, 1001, 1002).
  virtual void EnableButton(int id, bool enabled) = 0;
};

}  // namespace app
