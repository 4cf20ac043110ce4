/*
 * Checks what ReportError() shows for each mode, how it formats and cuts its text, and when it
 * asks the event loop to quit. A recording presenter stands in for the real message box: it stores
 * each box and then runs an optional hook, which plays the time the box is open. The presenter and
 * the event loop are shared by the whole process, so the fixture resets both around each test.
 */
#include "diag/report_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "platform/event_loop.h"

namespace diag {
namespace {

using platform::EventLoop;

struct Box {
  std::u16string caption;
  std::u16string text;
  ReportPresenter::Icon icon;
  bool quit_pending_while_open;
};

class RecordingPresenter : public ReportPresenter {
 public:
  void ShowMessageBox(std::u16string_view caption, std::u16string_view text, Icon icon) override {
    // QuitPending() is sampled as the box opens, before the hook runs, so the tests can tell a
    // quit posted too early from one posted after the box closed.
    boxes.push_back(
        {std::u16string(caption), std::u16string(text), icon, EventLoop::Get().QuitPending()});
    if (while_open) while_open();
  }
  std::vector<Box> boxes;
  std::function<void()> while_open;  // the player's time with the box
};

class ReportErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EventLoop::Get().ClearQuit();
    SetReportPresenter(&m_presenter);
  }
  void TearDown() override {
    // ReportError() must not keep a pointer to m_presenter, which is destroyed with the fixture.
    SetReportPresenter(nullptr);
    EventLoop::Get().ClearQuit();
  }

  // The one box shown; fails the test unless exactly one was.
  Box OnlyBox() {
    EXPECT_EQ(m_presenter.boxes.size(), 1u);
    return m_presenter.boxes.empty() ? Box{} : m_presenter.boxes[0];
  }

  RecordingPresenter m_presenter;
};

TEST_F(ReportErrorTest, ShowAndQuitModes) {
  // `shown` lists the expected texts and `quits` whether the loop must have a quit pending
  // afterwards. A silent report that is to quit shows a complaint about the modes in place of its
  // own message, and still quits.
  struct Case {
    ErrorKind kind;
    int show;
    int quit;
    std::vector<std::u16string> shown;
    bool quits;
  } cases[] = {
      {ekFunctionFailed, esShow, eqContinue, {u"Connect Failed [host:8000]"}, false},
      {ekInvalidValue, esSilent, eqContinue, {}, false},
      {ekError, 7, eqContinue, {}, false},  // any show mode but 1 is silent
      {ekFunctionFailed, esSilent, eqQuit, {u"can't use esSilent with eqQuit"}, true},
      {ekError, 7, eqQuit, {u"can't use esSilent with eqQuit"}, true},
      {ekFunctionFailed, esShow, eqQuit, {u"Connect Failed [host:8000]"}, true},
      {ekInvalidArguments, esShow, 5, {u"Connect Failed [host:8000]"}, false},  // 5 goes on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "kind " << c.kind << " show " << c.show << " quit " << c.quit);
    m_presenter.boxes.clear();
    // A quit left by the case before would otherwise make the next one look as if it had quit.
    EventLoop::Get().ClearQuit();
    ReportError(c.kind, c.show, c.quit, u"Connect Failed [%s:%d]", u"host", 8000);

    std::vector<std::u16string> shown;
    for (const Box& box : m_presenter.boxes) {
      shown.push_back(box.text);
      EXPECT_EQ(box.caption, u"Updater");
      EXPECT_EQ(box.icon, ReportPresenter::Icon::kExclamation);
      EXPECT_FALSE(box.quit_pending_while_open) << "quit must follow the box's dismissal";
    }
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(EventLoop::Get().QuitPending(), c.quits);
    if (c.quits) {
      EXPECT_EQ(EventLoop::Get().QuitExitCode(), 0);
    }
  }
}

TEST_F(ReportErrorTest, MessageTextIsShownAsFormattedOnly) {
  // The text is cut at 1023 characters. In the last case "[", 1022 times "y" and "]" make 1024, so
  // just the closing bracket is lost. A null format gives an empty box and its argument is
  // ignored.
  struct Case {
    const char16_t* format;
    std::u16string argument;
    std::u16string shown;
  } cases[] = {
      // A percent sign in an argument is not interpreted again.
      {u"CreateFile [%s] failed", u"C:/Games/100%s%d%%.pack",
       u"CreateFile [C:/Games/100%s%d%%.pack] failed"},
      {nullptr, u"ignored", u""},
      {u"%s", std::u16string(1500, u'x'), std::u16string(1023, u'x')},
      {u"[%s]", std::u16string(1022, u'y'), u"[" + std::u16string(1022, u'y')},
  };
  for (const Case& c : cases) {
    m_presenter.boxes.clear();
    ReportError(ekFunctionFailed, esShow, eqContinue, c.format, c.argument);
    Box box = OnlyBox();
    EXPECT_EQ(box.text, c.shown);
    EXPECT_EQ(box.caption, u"Updater");
  }
}

TEST_F(ReportErrorTest, KindOutsideTheTableIsStillShown) {
  ReportError(static_cast<ErrorKind>(42), esShow, eqContinue, u"odd kind");
  EXPECT_EQ(OnlyBox().text, u"odd kind");
}

// A box is a nested run of the real loop: the window's timer and socket
// notifications go on while the player looks at it.
TEST_F(ReportErrorTest, LoopKeepsRunningWhileABoxIsOpen) {
  struct Window : platform::MessageTarget {
    void OnMessage(const platform::Message& m) override {
      if (m.message == platform::WM_SOCKET_NOTIFY) ++notifications;
      if (m.message == platform::WM_TIMER && m.wparam == 1) ++ticks;
      if (m.message == platform::WM_TIMER && m.wparam == 2) EventLoop::Get().EndModal(-2);
      // The box closes with 1 only after three ticks and the posted notification, so a nested loop
      // that delivers just one of them runs into the guard and returns -2.
      if (ticks == 3 && notifications == 1) EventLoop::Get().EndModal(1);  // the player's OK
    }
    int ticks = 0;
    int notifications = 0;
  } window;
  EventLoop& loop = EventLoop::Get();
  platform::WindowHandle hwnd = loop.AddTarget(&window);
  loop.SetTimer(hwnd, 1, 10);
  loop.SetTimer(hwnd, 2, 5000);  // guard: the box never stays open for good
  loop.Post(hwnd, platform::WM_SOCKET_NOTIFY);
  int box_result = 0;
  // Runs inside ShowMessageBox(), so ReportError() doesn't return until the nested loop has ended.
  m_presenter.while_open = [&] { box_result = loop.RunModal(); };

  ReportError(ekFunctionFailed, esShow, eqQuit, u"WSARecv() error[%d]", 10054);
  // The loop holds a pointer to the local `window`, so it is removed before that goes out of
  // scope.
  loop.RemoveTarget(hwnd);

  EXPECT_EQ(box_result, 1);
  EXPECT_EQ(window.ticks, 3);
  EXPECT_EQ(window.notifications, 1);
  EXPECT_EQ(OnlyBox().text, u"WSARecv() error[10054]");
  EXPECT_TRUE(loop.QuitPending());
  // With the quit pending, a new modal run ends with kQuitResult.
  EXPECT_EQ(loop.RunModal(), EventLoop::kQuitResult);
}

TEST_F(ReportErrorTest, WithoutPresenterAShownReportIsOneStderrLine) {
  if (platform::DebugOutputEnabled()) GTEST_SKIP() << "UPDATER_DEBUG adds lines";
  SetReportPresenter(nullptr);
  testing::internal::CaptureStderr();
  ReportError(ekFunctionFailed, esShow, eqContinue, u"WSASend() error[%d]", 32);
  ReportError(ekFunctionFailed, esSilent, eqContinue, u"not shown");
  // Comparing the whole output also proves that the silent report wrote nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Updater: WSASend() error[32]\n");
}

}  // namespace
}  // namespace diag
