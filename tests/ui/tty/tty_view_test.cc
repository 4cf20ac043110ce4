/*
 * Checks what the terminal view prints, asks and returns, with pipes in place of its input, output
 * and error descriptors. A test builds a fixture, a view on its options and usually a window,
 * which posts a message so that the test's body runs from inside the view's modal run. EndDialog
 * finishes the run, and the pipes are then drained and compared with the expected text. Nothing
 * reads the output before that, so all a test prints must fit in a pipe's buffer.
 */
#include "ui/tty/tty_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/updater_dlg.h"
#include "platform/registry.h"
#include "support/temp_folder.h"

using update::CUpdateModuleEvent;
using update::DOWNLOAD_COMPLETE;
using update::FILEPROC_COMPLETE;
using update::FILEPROC_EXTRACT;
using update::FileProcInfo;

namespace ui_tty {
namespace {

constexpr std::uint32_t kRunBody = platform::WM_USER + 1;

// Owns both descriptors until it is destroyed; a copy would close the same two again, so pass it
// by reference.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(m_fds), 0); }
  ~Pipe() {
    ::close(m_fds[0]);
    ::close(m_fds[1]);
  }
  int read_end() const { return m_fds[0]; }
  int write_end() const { return m_fds[1]; }
  // Takes out what has been written so far. The write end is still open in this process, so a
  // blocking read on the emptied pipe would wait forever; non-blocking, it returns -1 and ends the
  // loop.
  std::string Drain() const {
    std::string text;
    char buffer[4096];
    ::fcntl(m_fds[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(m_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  int m_fds[2] = {-1, -1};
};

// Runs `body` inside the view's modal run and records the commands the
// view posts to its window.
class Window : public app::ViewEvents {
 public:
  Window(TtyView& view, std::function<void()> body) : m_view(view), m_body(std::move(body)) {
    view.SetEvents(this);
  }
  // The view outlives the window in these tests, so it must let go of the pointer here.
  ~Window() override { m_view.SetEvents(nullptr); }
  int Run() {
    // Posted before RunModal, which returns only once the dialog has ended; the body has to be
    // waiting in the queue by then.
    platform::EventLoop::Get().Post(m_view.GetHandle(), kRunBody);
    return m_view.RunModal();
  }
  void OnWindowMessage(const platform::Message& message) override {
    if (message.message == kRunBody) m_body();
    if (message.message == app::WM_COMMAND) {
      commands.push_back(static_cast<int>(message.wparam));
      // Any command ends the run with IDOK, whichever button it names, so a body may leave the
      // ending to the command it provokes.
      m_view.EndDialog(app::IDOK);
    }
  }
  std::vector<int> commands;

 private:
  TtyView& m_view;
  std::function<void()> m_body;
};

// The options only borrow the pipes' descriptors, so the fixture is declared before the view and
// outlives it. Whether there is a terminal is told by the two flags, as a pipe is none.
struct Fixture {
  Pipe in, out, err;
  TtyOptions Options(bool terminal, bool interactive) const {
    TtyOptions options;
    options.in_fd = in.read_end();
    options.out_fd = out.write_end();
    options.err_fd = err.write_end();
    options.terminal_output = terminal;
    options.interactive_input = interactive;
    return options;
  }
};

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The arguments are low end, high end and position. An empty range gives 0, a position past the
// end gives 100, and fractions are dropped: 199 of 200 is 99.5 and gives 99. In the last case
// position times 100 does not fit in 32 bits.
TEST(TtyViewTest, PercentOfARangeIncludingAnEmptyOne) {
  EXPECT_EQ(TtyView::Percent(0, 0, 0), 0);
  EXPECT_EQ(TtyView::Percent(0, 3, 5), 100);
  EXPECT_EQ(TtyView::Percent(0, 200, 199), 99);
  EXPECT_EQ(TtyView::Percent(0, 0xFFFFFFFFu, 0x7FFFFFFFu), 49);
}

TEST(TtyViewTest, PlainOutputHasOneLinePerWholePercent) {
  Fixture f;
  TtyView view(f.Options(false, false));
  view.SetLabelText(app::IDC_FILE_LABEL, u"Download bestanden");
  view.SetLabelText(app::IDC_TOTAL_LABEL, u"Totaal bestanden");
  Window window(view, [&] {
    view.SetBarRange(app::IDC_FILE_PROGRESS, 0, 1000);
    // 1001 positions make 101 different percents, 0 to 100: positions 0 to 9 are all 0% and share
    // one line.
    for (std::uint32_t pos = 0; pos <= 1000; ++pos) view.SetBarPos(app::IDC_FILE_PROGRESS, pos);
    view.SetBarRange(app::IDC_TOTAL_PROGRESS, 0, 0);
    view.SetBarPos(app::IDC_TOTAL_PROGRESS, 0);
    // A new phase is shown once its bar moves, from 0.
    view.SetLabelText(app::IDC_FILE_LABEL, u"Het bestand wordt uitgepakt.");
    view.SetBarRange(app::IDC_FILE_PROGRESS, 0, 100);
    view.SetBarPos(app::IDC_FILE_PROGRESS, 0);
    view.SetBarPos(app::IDC_FILE_PROGRESS, 40);
    view.EndDialog(app::IDOK);
  });
  window.Run();
  std::string text = f.out.Drain();
  EXPECT_EQ(CountOf(text, "Download bestanden "), 101);
  EXPECT_NE(text.find("Download bestanden 100%\n"), std::string::npos);
  EXPECT_EQ(CountOf(text, "Totaal bestanden 0%\n"), 1);
  EXPECT_NE(text.find("Het bestand wordt uitgepakt. 0%\nHet bestand wordt uitgepakt. 40%\n"),
            std::string::npos)
      << text;
  // Just the 0% and 40% lines: the new label and range print nothing by themselves.
  EXPECT_EQ(CountOf(text, "Het bestand wordt uitgepakt."), 2);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// The window's own sequence of calls, on the terminal: the extraction view
// entered with nothing to extract prints no extraction line, and one
// archive's extraction runs from 0 to 100 once.
TEST(TtyViewTest, TheExtractionBarRunsOnceAndOnlyForSomethingToExtract) {
  support::TempFolder temp("tty_dlg");
  platform::UseRegistryStore(temp.File("registry.db"));
  for (bool extract : {false, true}) {
    Fixture f;
    TtyView view(f.Options(false, false));
    app::UpdaterDlgOptions options;
    options.pause = std::chrono::milliseconds(0);
    app::CUpdaterDlg dlg(view, options);
    dlg.OnInitDialog();
    struct Body : platform::MessageTarget {
      std::function<void()> run;
      void OnMessage(const platform::Message&) override { run(); }
    } body;
    // The events go in through the interface an update module reports to.
    CUpdateModuleEvent& product = dlg;
    // Plays the module's part from inside the modal run: download complete, eight extraction steps
    // or none, then complete with 1 of 1.
    body.run = [&] {
      FileProcInfo info;
      info.Cmd = DOWNLOAD_COMPLETE;
      product.OnDownloadEvent(&info);
      for (std::uint32_t percent : {12u, 25u, 37u, 50u, 62u, 75u, 87u, 100u}) {
        if (!extract) break;
        info.Cmd = FILEPROC_EXTRACT;
        info.dwNow = percent;
        info.dwMax = 100;
        product.OnFileProcEvent(&info);
      }
      info.Cmd = FILEPROC_COMPLETE;
      info.dwNow = info.dwMax = 1;
      product.OnFileProcEvent(&info);
    };
    auto& loop = platform::EventLoop::Get();
    platform::WindowHandle target = loop.AddTarget(&body);
    loop.Post(target, 0);
    view.RunModal();  // completion without a terminal: Cancel
    // The loop must forget the target before `body` goes out of scope.
    loop.RemoveTarget(target);
    std::string text = f.out.Drain();
    std::string lines;
    for (auto at = text.find("Het bestand"); at != std::string::npos;
         at = text.find("Het bestand", at + 1)) {
      // Keeps the newline: a line from 10 with its newline at 40 gives 31 characters. Without a
      // newline, npos + 1 wraps to 0, the count becomes huge and substr stops at the end of the
      // text.
      lines += text.substr(at, text.find('\n', at) + 1 - at);
    }
    if (!extract) {
      EXPECT_EQ(lines, "") << text;
    } else {
      std::string expected;
      // Nine lines for eight events: the 0 comes from entering the extraction view, not from a
      // reported step.
      for (int percent : {0, 12, 25, 37, 50, 62, 75, 87, 100}) {
        expected += "Het bestand wordt uitgepakt. " + std::to_string(percent) + "%\n";
      }
      EXPECT_EQ(lines, expected) << text;
    }
    EXPECT_NE(text.find("Totaal bestanden 100%\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Installatie compleet."), std::string::npos) << text;
  }
  platform::UseRegistryStore("");
}

TEST(TtyViewTest, ATerminalRedrawsBothBarsInPlace) {
  Fixture f;
  TtyView view(f.Options(true, false));
  Window window(view, [&] {
    view.SetLabelText(app::IDC_FILE_LABEL, u"Download bestanden");
    view.SetBarPos(app::IDC_FILE_PROGRESS, 50);
    view.SetBarPos(app::IDC_FILE_PROGRESS, 50);  // unchanged: no redraw
    view.ShowMessage(u"Updater", u"Gebruikersinformatie kan niet worden gelezen.");
    view.EndDialog(app::IDOK);
  });
  window.Run();
  std::string text = f.out.Drain();
  // Carriage return and cursor up one line, which puts the next picture over the last.
  EXPECT_EQ(CountOf(text, "\r\x1b[1A"), 1);  // once per change, never for the same picture
  EXPECT_NE(text.find("Download bestanden             [###############...............]  50%"),
            std::string::npos);
  EXPECT_EQ(f.err.Drain(), "Updater: Gebruikersinformatie kan niet worden gelezen.\n");
}

TEST(TtyViewTest, CompletionWithoutATerminalCancelsOrStartsTheGame) {
  for (bool start_game : {false, true}) {
    Fixture f;
    TtyOptions options = f.Options(false, false);
    options.start_game_at_end = start_game;
    TtyView view(options);
    // The body does not end the dialog. Enabling this button marks completion, the view then posts
    // a command by itself, and the window ends the run on it.
    Window window(view, [&] { view.EnableButton(app::IDC_START_GAME, true); });
    window.Run();
    EXPECT_EQ(window.commands,
              std::vector<int>{start_game ? app::IDC_START_GAME : app::IDC_CANCEL});
  }
}

// The Enter comes from a timer on the same loop, so ShowMessage must keep dispatching while it
// waits; a plain blocking read would never see the tick and the test would hang.
TEST(TtyViewTest, AMessageBoxWaitsForEnterWhileTheLoopRuns) {
  Fixture f;
  TtyView view(f.Options(false, true));
  auto& loop = platform::EventLoop::Get();
  bool ticked = false;
  std::chrono::steady_clock::duration waited{};
  struct Ticker : platform::MessageTarget {
    std::function<void()> on_tick;
    void OnMessage(const platform::Message&) override { on_tick(); }
  } ticker;
  platform::WindowHandle tick_target = loop.AddTarget(&ticker);
  ticker.on_tick = [&] {
    // Stopped at the first tick, so that one Enter is written.
    loop.KillTimer(tick_target, 1);
    ticked = true;
    EXPECT_EQ(::write(f.in.write_end(), "\n", 1), 1);
  };
  Window window(view, [&] {
    loop.SetTimer(tick_target, 1, 50);
    auto start = std::chrono::steady_clock::now();
    view.ShowMessage(u"Updater", u"De Updater kan niet worden bijgewerkt.");
    waited = std::chrono::steady_clock::now() - start;
    view.EndDialog(app::IDOK);
  });
  window.Run();
  loop.RemoveTarget(tick_target);
  EXPECT_TRUE(ticked);
  // The clock starts after the 50 ms timer is set, so the measured wait can fall a little short of
  // 50.
  EXPECT_GE(waited, std::chrono::milliseconds(40));
  EXPECT_EQ(f.err.Drain(), "Updater: De Updater kan niet worden bijgewerkt.\n(Enter)\n");
}

TEST(TtyViewTest, AQuestionTakesTheAnswerTypedBeforeEnterAndNoWithoutATerminal) {
  struct Case {
    bool interactive;
    std::string typed;
    bool yes;
  };
  // An empty line means no, byte 3 after the "j" withdraws it, and without interactive input the
  // "j" waiting in the pipe is not taken as an answer.
  const Case cases[] = {
      {true, "j\n", true}, {true, "Y\n", true},    {true, "n\n", false},
      {true, "\n", false}, {true, "j\x03", false}, {false, "j\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Fixture f;
    ASSERT_EQ(::write(f.in.write_end(), c.typed.data(), c.typed.size()),
              static_cast<ssize_t>(c.typed.size()));
    TtyView view(f.Options(false, c.interactive));
    // Starts as the wrong answer, so the check fails unless the question really sets it.
    bool answer = !c.yes;
    Window window(view, [&] {
      answer = view.AskYesNo(u"Updater", u"Herstellen?");
      view.EndDialog(app::IDOK);
    });
    window.Run();
    EXPECT_EQ(answer, c.yes);
    EXPECT_EQ(f.err.Drain(), "Updater: Herstellen? [j/N] \n");
  }
}

TEST(TtyViewTest, KeysPressTheEnabledButtons) {
  // "x" presses nothing and is passed over; a disabled "s" is skipped too, so "sh" reaches the
  // homepage button.
  struct Case {
    std::string keys;
    bool start_enabled;
    std::vector<int> commands;
  } cases[] = {
      {"xs", true, {app::IDC_START_GAME}},
      {"sh", false, {app::IDC_HOMEPAGE}},
      {"q", false, {app::IDC_CANCEL}},
      {"\n", false, {}},  // Enter ends the dialog itself
  };
  for (const Case& c : cases) {
    Fixture f;
    TtyView view(f.Options(false, true));
    view.EnableButton(app::IDC_HOMEPAGE, true);
    view.EnableButton(app::IDC_CANCEL, true);
    view.EnableButton(app::IDC_START_GAME, c.start_enabled);
    Window window(view, [&] {
      EXPECT_EQ(::write(f.in.write_end(), c.keys.data(), c.keys.size()),
                static_cast<ssize_t>(c.keys.size()));
    });
    // IDOK in every case: from the window after a command, from the view itself after Enter.
    EXPECT_EQ(window.Run(), app::IDOK) << c.keys;
    EXPECT_EQ(window.commands, c.commands) << c.keys;
  }
}

}  // namespace
}  // namespace ui_tty
