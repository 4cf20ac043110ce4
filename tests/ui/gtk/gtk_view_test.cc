// The window front end on a real X server (Xvfb): layout, painting of the
// picture buttons and labels, keys, and message boxes that leave the event
// loop running.
#include "ui/gtk/gtk_view.h"

#include <arpa/inet.h>
#include <glibmm/main.h>
#include <gtest/gtest.h>
#include <gtkmm/messagedialog.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/string_table.h"
#include "platform/event_loop.h"
#include "support/temp_folder.h"
#include "ui/gtk/bitmaps.h"
#include "ui/gtk/dialog_layout.h"
#include "xvfb.h"

namespace ui_gtk {
namespace {

using testing::DrawnAt;
using testing::Find;
using testing::PixelAt;
using testing::Point;

// An upper bound, not a delay: RunUntil returns as soon as its condition holds.
constexpr auto kLimit = std::chrono::seconds(20);

// Runs the loop until `done` holds or the limit passes.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
  // A condition that already holds returns without pumping the loop. A condition that is always
  // false turns the call into "keep the loop running for this long", which the fixture uses to let
  // drawing settle.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    platform::EventLoop::Get().PumpPending();
    // PumpPending handles what is waiting; the short sleep keeps the wait from spinning a
    // processor core between rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Asked once more, so a condition that came true during the last round still counts.
  return done();
}

// Records the window's messages.
class Recorder : public app::ViewEvents {
 public:
  // Keeps a copy in order of arrival, since the reference belongs to the caller.
  void OnWindowMessage(const platform::Message& message) override { messages.push_back(message); }
  std::vector<platform::Message> messages;
};

// Gives each test its own folder, recorder and view on an X display shared by the tests. The
// window is not shown by SetUp; a test that looks at pixels or allocations calls ShowAndSettle
// first.
class GtkViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use the display
    // without checking it again.
    ASSERT_NE(testing::SharedDisplay(), nullptr) << "Xvfb did not start";
    std::string page = m_folder + "/news.html";
    // The temporary stream closes at the end of the statement, so the page is complete on disk
    // before the view is given its address.
    std::ofstream(page) << "<html><body style='background:#ffffff'>Nieuws</body></html>";
    m_view = std::make_unique<GtkView>(GtkViewOptions{"file://" + page});
    m_view->SetEvents(&m_recorder);
  }
  void TearDown() override {
    // Must come before the pumping below, which then has the destroyed window's requests to
    // deliver.
    m_view.reset();
    // Lets the unmap reach the X server, so no stale window lies under the
    // next test's screenshots.
    RunUntil([] { return false; }, std::chrono::milliseconds(200));
  }

  // What dialog initialisation leaves on screen (the sequencing's part).
  void InitialiseLikeTheDialog() {
    m_view->SetLabelText(app::IDC_FILE_LABEL, u"Download bestanden");
    m_view->SetLabelText(app::IDC_TOTAL_LABEL, u"Totaal bestanden");
    for (int bar : {app::IDC_FILE_PROGRESS, app::IDC_TOTAL_PROGRESS}) {
      m_view->SetBarRange(bar, 0, 100);
      m_view->SetBarPos(bar, 0);
    }
    // The disabled state is what the screenshot test later looks for as IDB_START_GAME_DISABLED.
    m_view->EnableButton(app::IDC_START_GAME, false);
  }

  // Shows the window outside a modal run and lets it draw.
  void ShowAndSettle() {
    // Showing only asks for the window. The first wait sees it mapped, the second gives it half a
    // second of loop time to paint its contents.
    m_view->GetWindow().show();
    RunUntil([&] { return m_view->GetWindow().get_mapped(); });
    RunUntil([] { return false; }, std::chrono::milliseconds(500));
  }

  Glib::RefPtr<Gdk::Pixbuf> Capture(const std::string& name) {
    // Widget changes are drawn from the event loop, so without this pause the picture could still
    // show the state before the test's last calls.
    RunUntil([] { return false; }, std::chrono::milliseconds(300));
    return testing::Screenshot(testing::SharedDisplay()->display(),
                               testing::ScreenshotFolder() + "/" + name);
  }

  // The order of these members matters. m_folder is built from m_temp, and m_view comes last so
  // that it is destroyed first, while the recorder it reports to and the folder with its page
  // still exist.
  support::TempFolder m_temp{"gtk_view_test"};
  const std::string m_folder = m_temp.path().string();
  Recorder m_recorder;
  std::unique_ptr<GtkView> m_view;
};

TEST_F(GtkViewTest, ControlsSitWhereTheTemplatePutsThemAndButtonsTakeTheirBitmapSize) {
  InitialiseLikeTheDialog();
  ShowAndSettle();
  EXPECT_FALSE(m_view->GetWindow().get_resizable());
  EXPECT_EQ(m_view->GetWindow().get_title(), "Updater");
  std::vector<int> icon_sizes;
  for (const auto& icon : m_view->GetWindow().get_icon_list()) {
    EXPECT_EQ(icon->get_width(), icon->get_height());
    icon_sizes.push_back(icon->get_width());
  }
  EXPECT_EQ(icon_sizes, (std::vector<int>{32, 16}));  // the large icon, then the small one
  // Rectangles are x, y, width, height. They can be checked against each other: the start button
  // spans 431 to 686, and the two buttons below it span 431 to 555 and 562 to 686, so the outer
  // edges line up.
  struct Case {
    int id;
    PixelRect expected;
  } cases[] = {
      {app::IDC_FILE_LABEL, {18, 422, 362, 18}},  {app::IDC_FILE_PROGRESS, {19, 446, 319, 11}},
      {app::IDC_TOTAL_LABEL, {18, 462, 348, 19}}, {app::IDC_TOTAL_PROGRESS, {19, 485, 319, 11}},
      {app::IDC_START_GAME, {431, 417, 255, 64}}, {app::IDC_HOMEPAGE, {431, 487, 124, 30}},
      {app::IDC_CANCEL, {562, 487, 124, 30}},
  };
  for (const Case& c : cases) {
    // The table does not say what kind of control an id is. Each getter is tried in turn until one
    // returns a widget, and an id that none of them knows fails the assertion.
    Gtk::Widget* widget = m_view->GetLabel(c.id);
    if (widget == nullptr) widget = m_view->GetBar(c.id);
    if (widget == nullptr) widget = m_view->GetButton(c.id);
    ASSERT_NE(widget, nullptr) << c.id;
    Gtk::Allocation a = widget->get_allocation();
    EXPECT_EQ((PixelRect{a.get_x(), a.get_y(), a.get_width(), a.get_height()}), c.expected)
        << "control " << c.id;
  }
  // Measures the content inside the window. The screenshot test depends on this size: its outline
  // check reads row 528, the last of 529.
  Gtk::Allocation window = m_view->GetWindow().get_child()->get_allocation();
  EXPECT_EQ(window.get_width(), 698);
  EXPECT_EQ(window.get_height(), 529);
  EXPECT_EQ(gtk_widget_get_allocated_width(m_view->GetExplorer().gobj()), 698);
}

TEST_F(GtkViewTest, ScreenShowsDisabledStartGameThenNormalWithTheCompletionText) {
  InitialiseLikeTheDialog();
  ShowAndSettle();
  auto banner = LoadBitmap(IDB_BANNER);
  auto disabled = LoadBitmap(IDB_START_GAME_DISABLED);
  auto normal = LoadBitmap(IDB_START_GAME_NORMAL);
  // These rectangles are relative to the window's content, so each needs the origin found below
  // added before it can be used on a screenshot.
  const PixelRect start = ControlRect(app::IDC_START_GAME);
  const PixelRect message = ControlRect(app::IDC_MESSAGE_LABEL);
  const PixelRect bar = ControlRect(app::IDC_FILE_PROGRESS);

  // The longest figures a download shows, in the label's own width.
  m_view->SetLabelDetail(app::IDC_FILE_LABEL, u"123 van 457 MB · 12,3 MB/s · nog 1:05:00");
  auto before = Capture("gtk_view_downloading.png");
  ASSERT_TRUE(before);
  // Locates the window by its banner, whose top left corner serves as the origin for the control
  // rectangles. The same origin is used for the second screenshot, so the window must not move in
  // between.
  auto origin = Find(before, banner);
  ASSERT_TRUE(origin) << "banner not on screen";
  EXPECT_TRUE(DrawnAt(before, disabled, {origin->x + start.x, origin->y + start.y}));
  // The window's outline, and the file bar's border where the hidden message
  // label would be white.
  EXPECT_EQ(PixelAt(before, origin->x + 300, origin->y + 528), 0x000000u);
  EXPECT_EQ(PixelAt(before, origin->x + bar.x + 100, origin->y + bar.y), 0x000000u);

  // From here the test makes the calls that turn the downloading view into the finished one: full
  // bar, visible message, enabled buttons.
  m_view->SetBarPos(app::IDC_TOTAL_PROGRESS, 100);
  m_view->ShowLabel(app::IDC_MESSAGE_LABEL, true);
  m_view->SetLabelText(app::IDC_MESSAGE_LABEL, app::LoadString(213));
  m_view->RefreshControls();
  for (int id : {app::IDC_START_GAME, app::IDC_HOMEPAGE, app::IDC_CANCEL}) {
    m_view->EnableButton(id, true);
  }
  auto after = Capture("gtk_view_complete.png");
  ASSERT_TRUE(after);
  EXPECT_TRUE(DrawnAt(after, normal, {origin->x + start.x, origin->y + start.y}));
  // The message label covers the bars: white where the bar's border was, and
  // dark text somewhere in its first line.
  const PixelRect total = ControlRect(app::IDC_TOTAL_PROGRESS);
  // The first screenshot is checked at the same spot, so the white pixel afterwards proves a
  // change and not a wrong coordinate. Column 300 lies within the bar's 319 pixels.
  EXPECT_EQ(PixelAt(before, origin->x + total.x + 300, origin->y + total.y), 0x000000u);
  EXPECT_EQ(PixelAt(after, origin->x + total.x + 300, origin->y + total.y), 0xFFFFFFu);
  int dark = 0;
  for (int x = 0; x < message.width; ++x) {
    for (int y = 0; y < 14; ++y) {
      // Colours are compared as one number, with the black text at 0x000000 and the white
      // background at 0xFFFFFF. The limit in between leaves out the lighter edge pixels of
      // smoothed letters.
      if (PixelAt(after, origin->x + message.x + x, origin->y + message.y + y) < 0x404040u) ++dark;
    }
  }
  // Asks for more than a few stray pixels but does not depend on the exact shapes of the font.
  EXPECT_GT(dark, 50);
}

TEST_F(GtkViewTest, AnEmptyRangeDrawsAnEmptyBar) {
  struct Case {
    // The width 317 is two less than the bar's 319 pixels. Results round down: 50 of 100 gives
    // 158.5, so 158, and one short of the full 32-bit range gives 316, not 317. That row also
    // needs arithmetic wider than 32 bits, as 317 times the position does not fit. A maximum equal
    // to or below the minimum must give 0 instead of a division by zero or a wrapped difference.
    std::uint32_t min, max, pos;
    int width, filled;
  } cases[] = {
      {0, 0, 0, 317, 0},
      {0, 100, 50, 317, 158},
      {0, 100, 100, 317, 317},
      {5, 3, 4, 317, 0},
      {0, 0xFFFFFFFFu, 0xFFFFFFFEu, 317, 316},
      {0, 0xFFFFFFFFu, 0xFFFFFFFFu, 317, 317},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressBar::FilledWidth(c.min, c.max, c.pos, c.width), c.filled)
        << c.min << ".." << c.max << " at " << c.pos;
  }
  // Drawn with the range 0 to 0, the bar's inside stays white.
  m_view->SetBarRange(app::IDC_FILE_PROGRESS, 0, 0);
  m_view->SetBarPos(app::IDC_FILE_PROGRESS, 0);
  EXPECT_EQ(m_view->GetBar(app::IDC_FILE_PROGRESS)->GetPos(), 0u);
  ShowAndSettle();
  const PixelRect bar = ControlRect(app::IDC_FILE_PROGRESS);
  auto shot = Capture("gtk_view_empty_range.png");
  ASSERT_TRUE(shot);
  auto origin = Find(shot, LoadBitmap(IDB_BANNER));
  ASSERT_TRUE(origin);
  // Three pixels in and five rows down of eleven is past the border and near the bar's left end.
  EXPECT_EQ(PixelAt(shot, origin->x + bar.x + 3, origin->y + bar.y + 5), 0xFFFFFFu);
}

TEST_F(GtkViewTest, ButtonsPostTheirCommandAndKeysAndTheCloseButtonEndTheDialog) {
  m_view->GetButton(app::IDC_HOMEPAGE)->clicked();
  // The command is posted rather than delivered inside clicked(), so the loop has to run first.
  // The assertion also guards the access to messages[0].
  ASSERT_TRUE(RunUntil([&] { return !m_recorder.messages.empty(); }));
  EXPECT_EQ(m_recorder.messages[0].message, app::WM_COMMAND);
  EXPECT_EQ(m_recorder.messages[0].wparam, static_cast<std::uintptr_t>(app::IDC_HOMEPAGE));

  struct Case {
    guint key;  // 0: the window's close button
    int result;
  } cases[] = {{GDK_KEY_Escape, app::IDCANCEL}, {GDK_KEY_Return, app::IDOK}, {0, app::IDCANCEL}};
  for (const Case& c : cases) {
    // A dialog that has ended is not reused: each way of closing gets a new view.
    m_view = std::make_unique<GtkView>(GtkViewOptions{});
    GtkView* view = m_view.get();
    // RunModal blocks, so the input has to come from a timer inside its own loop. The delay gives
    // the window time to be shown, because its GdkWindow is needed for the event.
    Glib::signal_timeout().connect_once(
        [view, c] {
          GdkWindow* window = view->GetWindow().get_window()->gobj();
          GdkEvent* event = gdk_event_new(c.key == 0 ? GDK_DELETE : GDK_KEY_PRESS);
          // gdk_event_free releases the event's window, so the event must own a reference of its
          // own.
          event->any.window = static_cast<GdkWindow*>(g_object_ref(window));
          GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
          // An event made by hand has no input device, so the seat's keyboard is entered as its
          // source.
          gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
          if (c.key != 0) event->key.keyval = c.key;
          // Hands the event straight to GTK, so the outcome does not depend on which window has
          // the X server's keyboard focus.
          gtk_main_do_event(event);
          gdk_event_free(event);
        },
        300);
    // A stuck dialog still ends.
    auto stuck = Glib::signal_timeout().connect(
        [view] {
          // Makes RunModal return -5, so a dialog that ignored its event shows up as a wrong
          // result and not as a hanging test.
          view->EndDialog(-5);
          return false;
        },
        10000);
    EXPECT_EQ(m_view->RunModal(), c.result) << c.key;
    // The timer holds a raw pointer to this view, which the next round destroys, so it must not
    // outlive the round.
    stuck.disconnect();
  }
}

// Streams `total` bytes slowly to whoever connects, from its own thread.
class SlowStreamer {
 public:
  // The port is left at zero in the address, so the system picks a free one and getsockname reads
  // it back. Listening starts before the constructor returns, so a client can connect immediately,
  // even if the thread has not reached accept yet.
  explicit SlowStreamer(std::size_t total) : m_total(total) {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    ::listen(m_listener, 1);
    m_thread = std::thread([this] { Run(); });
  }
  // Waits for the streaming to end. The thread first blocks in accept, so a client must have
  // connected before the object is destroyed.
  ~SlowStreamer() {
    m_thread.join();
    ::close(m_listener);
  }
  std::uint16_t port() const { return m_port; }
  // Also true after a send that failed and cut the stream short. It is set from the other thread,
  // hence the atomic.
  bool finished() const { return m_finished; }

 private:
  void Run() {
    int peer = ::accept(m_listener, nullptr, nullptr);
    if (peer < 0) return;
    // The division drops any remainder, so `total` should be a multiple of 50. The test's 3276800
    // bytes make chunks of 65536.
    std::string chunk(m_total / 50, 'x');
    for (int i = 0; i < 50; ++i) {  // about 1.5 s in all
      // MSG_NOSIGNAL turns a connection closed by the client into an error return; otherwise
      // SIGPIPE would end the whole test program.
      if (::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    m_finished = true;
    ::close(peer);
  }
  std::size_t m_total;
  int m_listener = -1;
  std::uint16_t m_port = 0;
  std::thread m_thread;
  std::atomic<bool> m_finished = false;
};

TEST_F(GtkViewTest, AReportBoxLeavesADownloadRunningUntilItCompletes) {
  constexpr std::size_t kTotal = 50 * 64 * 1024;
  SlowStreamer streamer(kTotal);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(streamer.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  auto& loop = platform::EventLoop::Get();
  std::size_t received = 0;
  bool ended = false;
  bool box_open_at_end = false;
  std::string box_title, box_text;
  // Runs from the event loop while ReportError below is waiting for its box. It captures locals by
  // reference, so the watch has to be removed before the test returns.
  auto watch = loop.WatchFd(fd, platform::kIoRead, [&](int socket, unsigned) {
    char buffer[16384];
    ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n > 0) {
      received += static_cast<std::size_t>(n);
      return;
    }
    // A socket at its end stays readable, so the callback can come again until the watch is
    // removed. The results must be taken just once, while the box is still up.
    if (ended) return;
    ended = true;
    // Counted at the moment the download ends, which shows that the data arrived with the box open
    // and not after it closed.
    box_open_at_end = m_view->OpenMessageBoxes() == 1;
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
      // The list of top-level windows also holds the updater's own window and hidden ones, so both
      // the type and the visibility are checked.
      if (auto* box = dynamic_cast<Gtk::MessageDialog*>(window); box && box->get_visible()) {
        box_title = box->get_title();
        box_text = box->property_text().get_value();
      }
    }
    m_view->DismissMessageBox();
  });
  // The box stays up however the download goes; the test ends it at the limit.
  auto limit = Glib::signal_timeout().connect(
      [&] {
        m_view->DismissMessageBox();
        return false;
      },
      20000);
  // Returns only when the box is gone, here through DismissMessageBox in the watch or the timer.
  // The file name has a percent sign on purpose: it must reach the text unchanged and not be read
  // as a format.
  ReportError(ekFunctionFailed, esShow, eqContinue, u"Download of %s failed", u"100%.zip");
  limit.disconnect();
  loop.UnwatchFd(watch);
  ::close(fd);

  // True only if the stream's end was seen, so this tells a finished download from a box closed by
  // the time limit.
  EXPECT_TRUE(ended);
  EXPECT_TRUE(box_open_at_end);
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(box_title, "Updater");
  EXPECT_EQ(box_text, "Download of 100%.zip failed");
  EXPECT_EQ(m_view->OpenMessageBoxes(), 0);
}

TEST_F(GtkViewTest, AQuestionBoxAnswersWithTheButtonPressed) {
  // Closing the box without choosing a button is the third answer, and it must count as no.
  for (int button : {Gtk::RESPONSE_YES, Gtk::RESPONSE_NO, Gtk::RESPONSE_DELETE_EVENT}) {
    SCOPED_TRACE(button);
    std::string text;
    auto press = Glib::signal_timeout().connect(
        [&] {
          for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
            auto* box = dynamic_cast<Gtk::MessageDialog*>(window);
            // The timer starts before the box exists. Until a visible one is found it returns true
            // and tries again 20 ms later; after answering it returns false and stops.
            if (box == nullptr || !box->get_visible()) continue;
            text = box->property_text().get_value();
            box->response(button);
            return false;
          }
          return true;
        },
        20);
    const bool yes = m_view->AskYesNo(u"Updater", u"Herstellen?");
    press.disconnect();
    EXPECT_EQ(yes, button == Gtk::RESPONSE_YES);
    EXPECT_EQ(text, "Herstellen?");
    EXPECT_EQ(m_view->OpenMessageBoxes(), 0);
  }
}

// Offline, the pane shows our Dutch page instead of WebKit's English error.
TEST_F(GtkViewTest, ANewsPageThatFailsToLoadShowsOurPageAndLeavesTheLoopRunning) {
  // A file that does not exist makes the load fail without any network, so the result is the same
  // on every machine.
  m_view = std::make_unique<GtkView>(GtkViewOptions{"file:///nonexistent/news.html"});
  ShowAndSettle();
  int ticks = 0;
  Glib::signal_timeout().connect(
      [&] {
        // Ten ticks of 50 ms need about half a second of a working loop. The tenth returns false,
        // which removes the timer that refers to this local counter.
        ++ticks;
        return ticks < 10;
      },
      50);
  EXPECT_TRUE(RunUntil([&] { return ticks >= 10 && !m_view->GetExplorer().IsLoading(); }));
  // The title is waited for separately, since it may arrive after loading is reported as finished.
  EXPECT_TRUE(RunUntil([&] {
    return m_view->GetExplorer().GetTitle() == "Nieuws niet beschikbaar";
  })) << m_view->GetExplorer().GetTitle();
  // Saved for a person to look at; the picture itself is not checked.
  Capture("gtk_view_news_failed.png");
}

}  // namespace
}  // namespace ui_gtk
