// The terminal front end: the window's two labelled progress bars on
// stdout (redrawn in place on a terminal; plain lines, one per change of
// whole percent at most, otherwise), message boxes and shown reports on
// stderr, and the three buttons as keys once stdin is a terminal:
// s = Start Game, h = Homepage, c / q = Cancel; Enter and Escape end the
// dialog as they do in the window. A message box waits for Enter only when
// stdin is a terminal, while the event loop keeps running.
//
// When stdin is not a terminal, the completion view ends the run as Cancel
// would (or starts the game, when asked to). Quiet mode (--ui none) prints
// nothing but messages and reports, and never waits.
#pragma once

#include <termios.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/loop_view.h"
#include "diag/report_error.h"
#include "platform/event_loop.h"

namespace ui_tty {

struct TtyOptions {
  bool quiet = false;
  // At completion, press "Start Game" instead of waiting or cancelling.
  bool start_game_at_end = false;
  int in_fd = 0;
  int out_fd = 1;
  int err_fd = 2;
  // Overrides isatty() on in_fd / out_fd (tests).
  std::optional<bool> interactive_input;
  std::optional<bool> terminal_output;
};

class TtyView : public app::LoopView, public diag::ReportPresenter {
 public:
  explicit TtyView(TtyOptions options = {});
  ~TtyView() override;

  void ShowMessage(std::u16string_view caption, std::u16string_view text) override;
  // "caption: text [j/N]" on stderr; an answer only when stdin is a
  // terminal ("j" or "y", then Enter, is yes).
  bool AskYesNo(std::u16string_view caption, std::u16string_view text) override;
  void SetWindowTitle(std::u16string_view title) override;
  void SetLabelText(int id, std::u16string_view text) override;
  void ShowLabel(int id, bool shown) override;
  // After the bar on a terminal; on plain lines after the percent, printed
  // with the next change of whole percent.
  void SetLabelDetail(int id, std::u16string_view detail) override;
  void RefreshControls() override {}
  void SetBarRange(int id, std::uint32_t min, std::uint32_t max) override;
  void SetBarPos(int id, std::uint32_t pos) override;
  void EnableButton(int id, bool enabled) override;

  void ShowMessageBox(std::u16string_view caption, std::u16string_view text, Icon icon) override;

  // The whole percent a bar shows: 0 for an empty range.
  static int Percent(std::uint32_t min, std::uint32_t max, std::uint32_t pos);

 private:
  // The window sets a label, then a range, then a position; only the
  // position settles what the bar shows, so that is when it is drawn. A bar
  // that got a new label and stands at 0 still shows its old line until it
  // moves: an extraction view entered with nothing to extract prints no
  // extraction line.
  struct Bar {
    std::uint32_t min = 0;
    std::uint32_t max = 100;
    std::uint32_t pos = 0;
    std::string shown_label;  // what the bar shows, settled
    std::string detail;       // the label's figures, as they are now
    int shown_percent = 0;
    bool shown = false;
    int printed_percent = -1;  // plain output: the last line printed
    std::string printed_label;
  };

  void OnRunStart() override;
  void OnRunEnd() override;

  void Draw();
  void Settle(int label_id, Bar& bar);
  void DrawPlainLine(Bar& bar);
  std::string BarLine(const Bar& bar) const;
  void EndStatusBlock();
  void Write(int fd, const std::string& text) const;
  std::string Label(int id) const;

  void StartKeys();
  void StopKeys();
  void OnKey(int fd);
  // The first key typed before Enter (0 for none).
  char WaitForEnter();

  TtyOptions m_options;
  bool m_interactive;
  bool m_terminal;
  std::map<int, std::u16string> m_labels;
  std::map<int, std::string> m_details;
  std::map<int, bool> m_label_shown;
  std::map<int, bool> m_buttons;
  Bar m_file_bar;
  Bar m_total_bar;
  std::string m_title;
  bool m_block_drawn = false;  // the two bar lines are on screen (terminal)
  std::string m_drawn_block;   // what they show
  platform::EventLoop::WatchId m_key_watch = platform::EventLoop::kNoWatch;
  std::optional<termios> m_saved_termios;
  bool m_completion_handled = false;
};

}  // namespace ui_tty
