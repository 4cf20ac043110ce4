// The real updater with its window on Xvfb, against the real update-server
// on 127.0.0.1: screenshots of the downloading and the completion view.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "app/view.h"
#include "support/run.h"
#include "support/sandbox.h"
#include "ui/gtk/bitmaps.h"
#include "ui/gtk/dialog_layout.h"
#include "xvfb.h"

namespace ui_gtk {
namespace {

using testing::DrawnAt;
using testing::Find;
using testing::PixelAt;
using testing::Point;

// Screenshots until `done` holds for one (bounded); the last one taken.
Glib::RefPtr<Gdk::Pixbuf> CaptureUntil(
    const std::string& path, const std::function<bool(const Glib::RefPtr<Gdk::Pixbuf>&)>& done,
    std::chrono::seconds limit) {
  Glib::RefPtr<Gdk::Pixbuf> shot;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Each round writes to the same path, so the file left on disk is the last picture taken.
    shot = testing::Screenshot(testing::SharedDisplay()->display(), path);
    if (shot && done(shot)) return shot;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Reached when time runs out. The result may then be empty or fail the condition, so callers
  // have to check it themselves.
  return shot;
}

// Counts pixels in `area`, which is relative to the window's origin on the screenshot.
int DarkPixels(const Glib::RefPtr<Gdk::Pixbuf>& shot, Point origin, const PixelRect& area) {
  int dark = 0;
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      if (PixelAt(shot, origin.x + area.x + x, origin.y + area.y + y) < 0x404040u) ++dark;
    }
  }
  return dark;
}

// Sets up a signed patch, a server and settings, starts the updater as a separate process, and
// follows it purely through screenshots. Reaching the enabled start button means the whole update
// went through.
TEST(UpdaterWindowTest, DownloadingThenCompletionViewOnScreen) {
  ASSERT_NE(testing::SharedDisplay(), nullptr) << "Xvfb did not start";

  e2e::Sandbox box;
  // A patch from version 1 to 2: one file of 8 MiB that does not compress.
  std::string payload(8 << 20, '\0');
  // The fixed seed gives the same payload on each run.
  std::mt19937 random(7);
  for (char& c : payload) c = static_cast<char>(random());
  e2e::WriteFile(box.Path("patch/data/big.bin"), payload);
  support::RunOptions in_patch;
  // Running zip inside the patch folder makes the entry names start with "data/" and puts the
  // archive one level up, in the sandbox root.
  in_patch.folder = box.Path("patch");
  auto zip =
      support::Run({"zip", "-q", "-r", "../patch.zip", "data"}, std::chrono::seconds(60), in_patch);
  ASSERT_EQ(zip.exit_code, 0) << zip.err;
  box.AddSignedFile(box.Path("patch.zip"), "main/1-to-2.zip", "main", 2);
  box.WriteManifest("[product TumblyNL/main]\nversion=2\npatch.1=main/1-to-2.zip\n");
  // The installed version 1 is below the manifest's version 2, so the update goes through the
  // patch.1 entry.
  box.RegisterGame(1);
  auto server = e2e::Server::Start(box.Path("content"), box.Path("server"));
  ASSERT_NE(server, nullptr);
  std::ofstream(box.Path("news.html")) << "<html><body>Nieuws van Tumbly</body></html>";
  // The settings contain the server's port, so the server must already be running.
  box.WriteSettings(server->port(), {"[web]", "news_page = file://" + box.Path("news.html")});

  support::RunOptions in_box;
  in_box.folder = box.Path(".");
  in_box.log = box.Path("updater");
  support::Child updater({box.updater(), "--config", box.settings_file(), "--ui", "gtk"}, in_box);
  ASSERT_EQ(updater.start_error(), "");

  auto banner = LoadBitmap(IDB_BANNER);
  auto disabled = LoadBitmap(IDB_START_GAME_DISABLED);
  auto normal = LoadBitmap(IDB_START_GAME_NORMAL);
  const PixelRect start = ControlRect(app::IDC_START_GAME);
  const PixelRect total = ControlRect(app::IDC_TOTAL_PROGRESS);
  const PixelRect message = ControlRect(app::IDC_MESSAGE_LABEL);
  const std::string folder = testing::ScreenshotFolder();
  std::optional<Point> origin;

  auto downloading = CaptureUntil(
      folder + "/updater_downloading.png",
      [&](const Glib::RefPtr<Gdk::Pixbuf>& shot) {
        // Keeps the position from the latest screenshot, so `origin` matches the picture that
        // CaptureUntil returns.
        return (origin = Find(shot, banner)).has_value();
      },
      std::chrono::seconds(30));
  // Has to be fatal, because the lines below read the position. It is found once and reused, so
  // the window must stay in place until the end.
  ASSERT_TRUE(origin) << "the window never showed its banner";
  const Point start_at{origin->x + start.x, origin->y + start.y};
  // Uses the first picture that shows the banner, so the button must already be drawn as disabled
  // by then.
  EXPECT_TRUE(DrawnAt(downloading, disabled, start_at));
  // The message label is hidden: the total bar's border shows.
  EXPECT_EQ(PixelAt(downloading, origin->x + total.x + 300, origin->y + total.y), 0x000000u);

  auto complete = CaptureUntil(
      folder + "/updater_complete.png",
      [&](const Glib::RefPtr<Gdk::Pixbuf>& shot) { return DrawnAt(shot, normal, start_at); },
      std::chrono::seconds(60));
  // Checked again because CaptureUntil also returns a picture when its 60 seconds run out.
  EXPECT_TRUE(DrawnAt(complete, normal, start_at));
  // The message label covers the bars, white with the completion text.
  EXPECT_EQ(PixelAt(complete, origin->x + total.x + 300, origin->y + total.y), 0xFFFFFFu);
  // Looks at the label's top 14 rows only, for its first line of text.
  EXPECT_GT(DarkPixels(complete, *origin, {message.x, message.y, message.width, 14}), 50);

  (void)updater.Stop(std::chrono::seconds(10));
}

}  // namespace
}  // namespace ui_gtk
