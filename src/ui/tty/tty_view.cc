/*
 * Shows the updater's state as text and reads single keys in place of button clicks. The setters
 * store labels, details and bar values; Draw then settles what each bar should show and either
 * redraws a two-line block in place, on a terminal, or appends a plain line per change. Other
 * output calls EndStatusBlock first, because a redraw moves the cursor up one line and would
 * overwrite whatever was written after the block. Keys are watched from OnRunStart to OnRunEnd,
 * and WaitForEnter borrows the input in between.
 */
#include "ui/tty/tty_view.h"

#include <unistd.h>

#include <cerrno>

#include "platform/fd_io.h"
#include "platform/wide_string.h"

namespace ui_tty {
namespace {

constexpr int kBarWidth = 30;
constexpr char kCtrlC = 0x03;
constexpr char kCtrlD = 0x04;
constexpr char kEscape = 0x1b;

std::string Utf8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

}  // namespace

// A value given in the options wins over the terminal test. Quiet also turns off interaction, so
// no prompt waits for a key.
TtyView::TtyView(TtyOptions options)
    : m_options(options),
      m_interactive(options.interactive_input.value_or(::isatty(options.in_fd) == 1)),
      m_terminal(options.terminal_output.value_or(::isatty(options.out_fd) == 1)) {
  if (m_options.quiet) m_interactive = false;
  diag::SetReportPresenter(this);
}

TtyView::~TtyView() {
  StopKeys();
  if (diag::GetReportPresenter() == this) diag::SetReportPresenter(nullptr);
}

int TtyView::Percent(std::uint32_t min, std::uint32_t max, std::uint32_t pos) {
  // An empty or reversed range counts as 0, which also keeps the division below from dividing by
  // zero.
  if (max <= min) return 0;
  if (pos <= min) return 0;
  if (pos >= max) return 100;
  // Widened to 64 bits because the product overflows 32: 1,500,000,000 of 3,000,000,000 is
  // multiplied to 150,000,000,000 before it gives 50. The result is rounded down, so 999 of 1000
  // is 99, and 100 appears only at the end.
  return static_cast<int>(static_cast<std::uint64_t>(pos - min) * 100 / (max - min));
}

void TtyView::Write(int fd, const std::string& text) const {
  platform::WriteAll(fd, text);  // a closed output loses the drawing, nothing else
}

std::string TtyView::Label(int id) const {
  auto it = m_labels.find(id);
  return it == m_labels.end() ? std::string() : Utf8(it->second);
}

std::string TtyView::BarLine(const Bar& bar) const {
  int percent = bar.shown_percent;
  // Rounded down: 45 percent fills 13 of the 30 cells.
  int filled = percent * kBarWidth / 100;
  std::string line = bar.shown_label;
  // Short labels are padded so that the two bars line up; a longer one is kept whole.
  line.resize(std::max<std::size_t>(line.size(), 30), ' ');
  line += " [" + std::string(static_cast<std::size_t>(filled), '#') +
          std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] ";
  std::string number = std::to_string(percent);
  line += std::string(3 - std::min<std::size_t>(3, number.size()), ' ') + number + "%";
  if (!bar.detail.empty()) line += "  " + bar.detail;
  return line;
}

// The cursor rests at the end of the second bar line, so one newline leaves the block. Clearing
// the flag makes the next Draw start a new block below.
void TtyView::EndStatusBlock() {
  if (m_block_drawn) Write(m_options.out_fd, "\n");
  m_block_drawn = false;
  m_drawn_block.clear();
}

// Moves a bar's raw values into the shown ones. A new label at 0 percent is held back, so the last
// state of the previous phase stays visible until the new one moves. In plain output, going from
// label A at 100 to B at 0 prints nothing; B at 7 then prints B at 0 and B at 7.
void TtyView::Settle(int label_id, Bar& bar) {
  std::string label = Label(label_id);
  int percent = Percent(bar.min, bar.max, bar.pos);
  if (bar.shown && label != bar.shown_label && percent == 0) return;
  if (!bar.shown || label != bar.shown_label) {
    // A new phase that has moved: its start at 0 was held back, and is due.
    if (bar.shown && !m_terminal && percent != 0) {
      bar.shown_label = label;
      bar.shown_percent = 0;
      DrawPlainLine(bar);
    }
  }
  bar.shown = true;
  bar.shown_label = label;
  bar.shown_percent = percent;
  auto detail = m_details.find(label_id);
  bar.detail = detail == m_details.end() ? std::string() : detail->second;
}

void TtyView::DrawPlainLine(Bar& bar) {
  // A change in the detail alone prints no line, so the download's figures do not flood a log.
  if (bar.shown_percent == bar.printed_percent && bar.shown_label == bar.printed_label) return;
  bar.printed_percent = bar.shown_percent;
  bar.printed_label = bar.shown_label;
  std::string line = bar.shown_label + " " + std::to_string(bar.shown_percent) + "%";
  if (!bar.detail.empty()) line += "  " + bar.detail;
  Write(m_options.out_fd, line + "\n");
}

void TtyView::Draw() {
  if (m_options.quiet || !IsRunning()) return;
  Settle(app::IDC_FILE_LABEL, m_file_bar);
  Settle(app::IDC_TOTAL_LABEL, m_total_bar);
  if (!m_terminal) {
    DrawPlainLine(m_file_bar);
    DrawPlainLine(m_total_bar);
    return;
  }
  std::string block = BarLine(m_file_bar) + "\n" + BarLine(m_total_bar);
  if (m_block_drawn && block == m_drawn_block) return;
  std::string out;
  // Back to the start of the first bar line, then both lines afresh.
  if (m_block_drawn) out += "\r\x1b[1A";
  // Each line is erased first, as the new one may be shorter. No newline follows the second, which
  // keeps the cursor where the next redraw and EndStatusBlock expect it.
  out += "\x1b[2K" + BarLine(m_file_bar) + "\n\x1b[2K" + BarLine(m_total_bar);
  Write(m_options.out_fd, out);
  m_block_drawn = true;
  m_drawn_block = block;
}

void TtyView::SetWindowTitle(std::u16string_view title) {
  // Kept even when it is not sent to the terminal, because OnRunStart prints it.
  m_title = Utf8(title);
  if (m_terminal && !m_options.quiet) Write(m_options.out_fd, "\x1b]0;" + m_title + "\x07");
}

void TtyView::SetLabelText(int id, std::u16string_view text) {
  m_labels[id] = std::u16string(text);
  // A message is printed here if its label is already shown, and otherwise by ShowLabel when it
  // appears. The other labels wait for the next Draw.
  if (id == app::IDC_MESSAGE_LABEL && m_label_shown[id] && !m_options.quiet) {
    EndStatusBlock();
    Write(m_options.out_fd, Utf8(text) + "\n");
  }
}

void TtyView::SetLabelDetail(int id, std::u16string_view detail) {
  m_details[id] = Utf8(detail);
  Draw();
}

void TtyView::ShowLabel(int id, bool shown) {
  bool was = m_label_shown[id];
  m_label_shown[id] = shown;
  if (id == app::IDC_MESSAGE_LABEL && shown && !was && !m_options.quiet && !Label(id).empty()) {
    EndStatusBlock();
    Write(m_options.out_fd, Label(id) + "\n");
  }
}

// Stores the range without drawing; a draw here would measure the old position against the new
// range.
void TtyView::SetBarRange(int id, std::uint32_t min, std::uint32_t max) {
  Bar& bar = id == app::IDC_FILE_PROGRESS ? m_file_bar : m_total_bar;
  bar.min = min;
  bar.max = max;
}

void TtyView::SetBarPos(int id, std::uint32_t pos) {
  Bar& bar = id == app::IDC_FILE_PROGRESS ? m_file_bar : m_total_bar;
  bar.pos = pos;
  Draw();
}

// The stored state also decides which keys OnKey accepts. On the first enabling of "Start Game"
// the run either starts the game, cancels because nobody can press a key, or prints the key menu
// and waits.
void TtyView::EnableButton(int id, bool enabled) {
  m_buttons[id] = enabled;
  // "Start Game" is enabled by the completion view alone.
  if (id != app::IDC_START_GAME || !enabled || m_completion_handled) return;
  m_completion_handled = true;
  if (m_options.start_game_at_end) {
    PressButton(app::IDC_START_GAME);
  } else if (!m_interactive) {
    PressButton(app::IDC_CANCEL);
  } else {
    EndStatusBlock();
    Write(m_options.out_fd, "[s] Start Game   [h] Homepage   [c] Cancel\n");
  }
}

void TtyView::ShowMessage(std::u16string_view caption, std::u16string_view text) {
  ShowMessageBox(caption, text, Icon::kInformation);
}

void TtyView::ShowMessageBox(std::u16string_view caption, std::u16string_view text, Icon) {
  EndStatusBlock();
  std::string line = Utf8(caption) + ": " + Utf8(text) + "\n";
  if (m_interactive) line += "(Enter)";
  Write(m_options.err_fd, line);
  if (m_interactive) {
    WaitForEnter();
    Write(m_options.err_fd, "\n");
  }
  Draw();
}

bool TtyView::AskYesNo(std::u16string_view caption, std::u16string_view text) {
  EndStatusBlock();
  Write(m_options.err_fd, Utf8(caption) + ": " + Utf8(text) + " [j/N] ");
  // Without interaction the answer stays 0, which means no, as does Enter alone.
  char answer = 0;
  if (m_interactive) answer = WaitForEnter();
  Write(m_options.err_fd, "\n");
  Draw();
  return answer == 'j' || answer == 'J' || answer == 'y' || answer == 'Y';
}

// Runs the loop until Enter and returns the first character typed before it, or 0 if there was
// none. "ja" and Enter gives j; Ctrl-C, Ctrl-D or the end of the input gives 0 even after a j.
char TtyView::WaitForEnter() {
  auto& loop = platform::EventLoop::Get();
  // The normal key watch is paused, or OnKey would read the same input and take the answer for
  // button keys.
  if (m_key_watch != platform::EventLoop::kNoWatch) loop.UpdateWatch(m_key_watch, 0);
  bool done = false;
  char first = 0;
  auto watch = loop.WatchFd(m_options.in_fd, platform::kIoRead, [&](int fd, unsigned) {
    char c = 0;
    // One byte at a time, so that input after the Enter stays unread for the next reader.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0 || c == '\n' || c == '\r' || c == kCtrlC || c == kCtrlD) {
      if (n <= 0 || c == kCtrlC || c == kCtrlD) first = 0;
      // The watch may fire again before the run has returned; a second EndModal could end a run
      // further out.
      if (!done) loop.EndModal(0);
      done = true;
    } else if (first == 0) {
      first = c;
    }
  });
  RunNestedModal();
  // The callback refers to this function's locals, so it must be gone before the return.
  loop.UnwatchFd(watch);
  if (m_key_watch != platform::EventLoop::kNoWatch)
    loop.UpdateWatch(m_key_watch, platform::kIoRead);
  return first;
}

void TtyView::OnRunStart() {
  if (!m_options.quiet && !m_title.empty()) Write(m_options.out_fd, m_title + "\n");
  Draw();
  if (m_interactive) StartKeys();
}

void TtyView::OnRunEnd() {
  StopKeys();
  EndStatusBlock();
}

void TtyView::StartKeys() {
  termios mode{};
  // Fails when the input is no terminal; the keys are then watched without a mode change, and
  // StopKeys has nothing to restore.
  if (::tcgetattr(m_options.in_fd, &mode) == 0) {
    m_saved_termios = mode;
    // Single keys without echo; Ctrl-C arrives as a key and cancels, so the
    // terminal is always given back its mode.
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    // A read returns as soon as one byte is there, with no timeout.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    ::tcsetattr(m_options.in_fd, TCSANOW, &mode);
  }
  m_key_watch = platform::EventLoop::Get().WatchFd(m_options.in_fd, platform::kIoRead,
                                                   [this](int fd, unsigned) { OnKey(fd); });
}

// Can be called again without effect, as happens when the destructor follows OnRunEnd: both the
// watch and the saved mode are cleared once used.
void TtyView::StopKeys() {
  if (m_key_watch != platform::EventLoop::kNoWatch) {
    platform::EventLoop::Get().UnwatchFd(m_key_watch);
    m_key_watch = platform::EventLoop::kNoWatch;
  }
  if (m_saved_termios) {
    ::tcsetattr(m_options.in_fd, TCSANOW, &*m_saved_termios);
    m_saved_termios.reset();
  }
}

void TtyView::OnKey(int fd) {
  char keys[16];
  ssize_t n = ::read(fd, keys, sizeof keys);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {  // input gone: nobody can press a key any more
    StopKeys();
    return;
  }
  // A lone Escape ends the dialog; an escape sequence (arrow keys) is ignored.
  if (keys[0] == kEscape) {
    // An up arrow usually arrives as three bytes in one read, so n tells it from the Escape key.
    if (n == 1) EndDialog(app::IDCANCEL);
    return;
  }
  for (ssize_t i = 0; i < n; ++i) {
    char key = keys[i];
    // A button that was never enabled gets a false entry here, so its key does nothing.
    auto enabled = [this](int id) { return m_buttons[id]; };
    if ((key == 's' || key == 'S') && enabled(app::IDC_START_GAME)) {
      PressButton(app::IDC_START_GAME);
    } else if ((key == 'h' || key == 'H') && enabled(app::IDC_HOMEPAGE)) {
      PressButton(app::IDC_HOMEPAGE);
    } else if ((key == 'c' || key == 'C' || key == 'q' || key == 'Q') && enabled(app::IDC_CANCEL)) {
      PressButton(app::IDC_CANCEL);
    } else if (key == '\n' || key == '\r') {
      EndDialog(app::IDOK);
    } else if (key == kCtrlC || key == kCtrlD) {
      EndDialog(app::IDCANCEL);
    }
  }
}

}  // namespace ui_tty
