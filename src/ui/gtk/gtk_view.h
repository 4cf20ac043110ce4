// The window front end: dialog 104 as a fixed-size GTK window with the
// banner, the news pane (WebKit), the three labels, the two progress bars
// and the three picture buttons, placed from the template's dialog units
// (dialog_layout.h). Message boxes and shown reports are modal GTK message
// dialogs run in a nested modal run of the event loop, so socket
// notifications and timers go on while one is open.
//
// The close button and Escape end the dialog as Cancel does; Enter ends it
// as OK (outside the news pane, which keeps its own keys). Button clicks
// reach the window's owner as WM_COMMAND with the control id.
//
// InitGtk() must have succeeded first. Installs itself as the report
// presenter for its life. Everything runs on the event loop's thread.
#pragma once

#include <gtkmm/fixed.h>
#include <gtkmm/image.h>
#include <gtkmm/window.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/loop_view.h"
#include "diag/report_error.h"
#include "ui/gtk/bitmap_button.h"
#include "ui/gtk/color_label.h"
#include "ui/gtk/explorer.h"
#include "ui/gtk/progress_bar.h"

namespace Gtk {
class MessageDialog;
}

namespace ui_gtk {

struct GtkViewOptions {
  // What the news pane opens; empty opens nothing.
  std::string news_page;
  // At completion, press "Start Game" instead of waiting for the player.
  bool start_game_at_end = false;
};

class GtkView : public app::LoopView, public diag::ReportPresenter {
 public:
  explicit GtkView(GtkViewOptions options);
  ~GtkView() override;

  void ShowMessage(std::u16string_view caption, std::u16string_view text) override;
  void BringToFront() override;
  void SetWindowTitle(std::u16string_view title) override;
  void SetLabelText(int id, std::u16string_view text) override;
  void ShowLabel(int id, bool shown) override;
  // In the label itself, after its text: the window keeps its layout.
  void SetLabelDetail(int id, std::u16string_view detail) override;
  void RefreshControls() override;
  void SetBarRange(int id, std::uint32_t min, std::uint32_t max) override;
  void SetBarPos(int id, std::uint32_t pos) override;
  void EnableButton(int id, bool enabled) override;

  void ShowMessageBox(std::u16string_view caption, std::u16string_view text, Icon icon) override;
  bool AskYesNo(std::u16string_view caption, std::u16string_view text) override;

  // The controls, by id (tests, and the window's own wiring). Null for an
  // id of another kind.
  CColorLabel* GetLabel(int id);
  ProgressBar* GetBar(int id);
  BitmapButton* GetButton(int id);
  CExplorer& GetExplorer() { return m_explorer; }
  Gtk::Window& GetWindow() { return m_window; }

  // The message boxes open now, innermost last (tests).
  int OpenMessageBoxes() const { return static_cast<int>(m_boxes.size()); }
  // Answers the innermost open box as its OK button would (tests).
  void DismissMessageBox();

 private:
  // The client area: white with a one-pixel black outline under the
  // controls.
  class ClientArea : public Gtk::Fixed {
   protected:
    bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  };

  struct OpenBox {
    Gtk::MessageDialog* dialog;
    int depth;  // the loop's modal depth of its run
    bool answered;
  };

  void OnRunStart() override;
  void OnRunEnd() override;

  void BuildWindow();
  void Place(Gtk::Widget& widget, int id);
  bool OnKeyPress(GdkEventKey* event);
  // Shows `dialog` over the window and runs the loop until it is answered.
  void RunBox(Gtk::MessageDialog& dialog, std::u16string_view caption);
  void OnBoxAnswered(Gtk::MessageDialog* dialog);
  void EndAnsweredBox();
  // The label's text and its figures, as last set.
  void ShowLabelText(int id);

  GtkViewOptions m_options;
  Gtk::Window m_window;
  ClientArea m_area;
  Gtk::Image m_banner;
  CExplorer m_explorer;
  CColorLabel m_file_label, m_total_label, m_message_label;
  ProgressBar m_file_bar, m_total_bar;
  BitmapButton m_start_game, m_homepage, m_cancel;
  bool m_completion_handled = false;
  std::vector<OpenBox> m_boxes;
  std::map<int, std::u16string> m_label_texts;
  std::map<int, std::u16string> m_label_details;
};

}  // namespace ui_gtk
