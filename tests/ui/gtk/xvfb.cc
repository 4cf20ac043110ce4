/*
 * Gives GTK tests a private X server and a way to check what is drawn on it. SharedDisplay starts
 * the server once and brings GTK up on it; Screenshot goes through an image file, and Find and
 * DrawnAt compare sampled pixels of the result with a bitmap. PixelAt does no checks, so callers
 * pass non-null images and coordinates inside them.
 */
#include "xvfb.h"

#include <cstdlib>
#include <filesystem>

#include "ui/gtk/gtk_init.h"

namespace ui_gtk::testing {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kStopLimit = std::chrono::seconds(10);
constexpr auto kScreenshotLimit = std::chrono::seconds(30);
constexpr int kSampleStep = 7;

int Channel(unsigned int rgb, int shift) { return static_cast<int>((rgb >> shift) & 0xFF); }

// The tolerance is per channel and inclusive: with 8, 0x808080 matches 0x888888 but not 0x898080.
bool Close(unsigned int a, unsigned int b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(Channel(a, shift) - Channel(b, shift)) > tolerance) return false;
  }
  return true;
}

}  // namespace

std::optional<Xvfb> Xvfb::Start() {
  auto child = std::make_unique<support::Child>(std::vector<std::string>{
      "Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
  if (!child->start_error().empty()) return std::nullopt;
  // -displayfd writes the display number and a line feed once it is up.
  auto number = child->ReadLine(kStartLimit);
  if (!number || number->empty()) return std::nullopt;  // the child's destructor kills it
  return Xvfb(std::move(child), ":" + *number);
}

Xvfb::~Xvfb() {
  // A moved-from Xvfb has a null child, so just the final owner stops the server.
  if (m_child) (void)m_child->Stop(kStopLimit);
}

const Xvfb* SharedDisplay() {
  // The lambda runs once per process, so a failed start is remembered and later calls return null
  // without another try.
  static std::optional<Xvfb> server = [] {
    auto started = Xvfb::Start();
    // GTK reads the environment when it opens its display, so both variables are dealt with before
    // InitGtk.
    if (started) {
      ::setenv("DISPLAY", started->display().c_str(), 1);
      ::unsetenv("WAYLAND_DISPLAY");
      if (!InitGtk()) started.reset();
    }
    return started;
  }();
  return server ? &*server : nullptr;
}

Glib::RefPtr<Gdk::Pixbuf> Screenshot(const std::string& display, const std::string& path) {
  auto run = support::Run({"import", "-display", display, "-window", "root", "-depth", "8", path},
                          kScreenshotLimit);
  if (run.exit_code != 0) return {};
  try {
    return Gdk::Pixbuf::create_from_file(path);
  } catch (const Glib::Error&) {
    return {};
  }
}

unsigned int PixelAt(const Glib::RefPtr<Gdk::Pixbuf>& image, int x, int y) {
  // Rows can end in padding, so the step between them is the rowstride and not width times
  // channels.
  const guint8* row = image->get_pixels() + static_cast<std::ptrdiff_t>(y) * image->get_rowstride();
  const guint8* pixel = row + static_cast<std::ptrdiff_t>(x) * image->get_n_channels();
  return (static_cast<unsigned int>(pixel[0]) << 16) | (static_cast<unsigned int>(pixel[1]) << 8) |
         pixel[2];
}

bool DrawnAt(const Glib::RefPtr<Gdk::Pixbuf>& haystack, const Glib::RefPtr<Gdk::Pixbuf>& needle,
             Point at, int tolerance) {
  if (at.x < 0 || at.y < 0 || at.x + needle->get_width() > haystack->get_width() ||
      at.y + needle->get_height() > haystack->get_height()) {
    return false;
  }
  // Sampling starts one pixel in and takes every seventh: a needle 20 wide is read at x = 1, 8 and
  // 15.
  for (int y = 1; y < needle->get_height(); y += kSampleStep) {
    for (int x = 1; x < needle->get_width(); x += kSampleStep) {
      if (!Close(PixelAt(haystack, at.x + x, at.y + y), PixelAt(needle, x, y), tolerance)) {
        return false;
      }
    }
  }
  return true;
}

std::optional<Point> Find(const Glib::RefPtr<Gdk::Pixbuf>& haystack,
                          const Glib::RefPtr<Gdk::Pixbuf>& needle) {
  // This is DrawnAt's first sample point, tested with the same tolerance of 8, so the shortcut
  // drops no position that DrawnAt would accept. The needle must be at least 2 by 2.
  const unsigned int first = PixelAt(needle, 1, 1);
  for (int y = 0; y + needle->get_height() <= haystack->get_height(); ++y) {
    for (int x = 0; x + needle->get_width() <= haystack->get_width(); ++x) {
      if (!Close(PixelAt(haystack, x + 1, y + 1), first, 8)) continue;
      if (DrawnAt(haystack, needle, {x, y})) return Point{x, y};
    }
  }
  return std::nullopt;
}

std::string ScreenshotFolder() {
  std::string folder = std::string(UPDATER_BINARY_DIR) + "/screenshots";
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace ui_gtk::testing
