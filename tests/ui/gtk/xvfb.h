// An X server of the tests' own (Xvfb, 1024x768x24, on a display number it
// picks itself), and screenshots of it.
#pragma once

#include <gdkmm/pixbuf.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/run.h"

namespace ui_gtk::testing {

class Xvfb {
 public:
  // Starts the server and waits (bounded) until it is up; empty on failure.
  static std::optional<Xvfb> Start();
  Xvfb(Xvfb&&) = default;
  // Stops it: SIGTERM, then SIGKILL when it lingers.
  ~Xvfb();

  // ":N"
  const std::string& display() const { return m_display; }

 private:
  Xvfb(std::unique_ptr<support::Child> child, std::string display)
      : m_child(std::move(child)), m_display(std::move(display)) {}
  std::unique_ptr<support::Child> m_child;
  std::string m_display;
};

// The process's display for in-process GTK tests: an Xvfb started on first
// use, named in DISPLAY, with GTK initialised on it; stopped at exit. Empty
// when it could not be started.
const Xvfb* SharedDisplay();

// Takes a screenshot of the whole screen of `display` into `path` (PNG) with
// ImageMagick's import; bounded. Null when it failed.
Glib::RefPtr<Gdk::Pixbuf> Screenshot(const std::string& display, const std::string& path);

// The pixel at (x, y) as 0xRRGGBB.
unsigned int PixelAt(const Glib::RefPtr<Gdk::Pixbuf>& image, int x, int y);

// Where `needle` lies in `haystack` (its top-left corner), matched on a
// grid of sample points; empty when it is not there.
struct Point {
  int x = 0;
  int y = 0;
};
std::optional<Point> Find(const Glib::RefPtr<Gdk::Pixbuf>& haystack,
                          const Glib::RefPtr<Gdk::Pixbuf>& needle);

// Whether `needle` is drawn at `at` in `haystack`: every sample point of a
// grid within `tolerance` per channel.
bool DrawnAt(const Glib::RefPtr<Gdk::Pixbuf>& haystack, const Glib::RefPtr<Gdk::Pixbuf>& needle,
             Point at, int tolerance = 8);

// The folder for screenshots a person may look at: build/<preset>/screenshots.
std::string ScreenshotFolder();

}  // namespace ui_gtk::testing
