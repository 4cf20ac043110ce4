/*
 * Turns calls that name a control by id into changes of GTK widgets, and GTK's clicks and keys
 * into button presses and dialog ends. The constructor builds the whole window but leaves it
 * hidden; OnRunStart shows it and OnRunEnd hides it again. Message boxes and questions go through
 * RunBox, which nests a run of the event loop for each one. m_boxes holds the open ones as a
 * stack, because nested runs can end only from the innermost outwards, whatever order the player
 * answers in.
 */
#include "ui/gtk/gtk_view.h"

#include <gdk/gdkkeysyms.h>
#include <gtkmm/messagedialog.h>

#include <vector>

#include "platform/event_loop.h"
#include "platform/wide_string.h"
#include "ui/gtk/bitmaps.h"
#include "ui/gtk/dialog_layout.h"

namespace ui_gtk {
namespace {

constexpr const char* kInitialTitle = "Updater";

std::string Utf8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

}  // namespace

bool GtkView::ClientArea::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const int width = get_allocated_width();
  const int height = get_allocated_height();
  SetSourceColor(cr, kWhite);
  cr->rectangle(0, 0, width, height);
  cr->fill();
  // A one-pixel line on the pixel grid: half a pixel in from the edge.
  SetSourceColor(cr, kBlack);
  cr->set_line_width(1.0);
  cr->rectangle(0.5, 0.5, width - 1.0, height - 1.0);
  cr->stroke();
  // The base class draws the child widgets, so it comes last; the white fill would otherwise cover
  // them.
  return Gtk::Fixed::on_draw(cr);
}

GtkView::GtkView(GtkViewOptions options) : m_options(std::move(options)) {
  BuildWindow();
  diag::SetReportPresenter(this);
}

GtkView::~GtkView() {
  // Another presenter may have been installed since, and that one must stay.
  if (diag::GetReportPresenter() == this) diag::SetReportPresenter(nullptr);
  m_window.hide();
}

void GtkView::Place(Gtk::Widget& widget, int id) {
  const PixelRect rect = ControlRect(id);
  m_area.put(widget, rect.x, rect.y);
  widget.set_size_request(rect.width, rect.height);
}

void GtkView::BuildWindow() {
  m_window.set_title(kInitialTitle);
  m_window.set_resizable(false);
  m_window.set_position(Gtk::WIN_POS_CENTER);
  std::vector<Glib::RefPtr<Gdk::Pixbuf>> icons;
  for (int id : {IDI_LARGE_ICON, IDI_SMALL_ICON}) {
    // An icon that does not load is left out, since the list must not hold a null picture.
    if (auto icon = LoadBitmap(id)) icons.push_back(icon);
  }
  m_window.set_icon_list(icons);
  const PixelRect client = ClientRect();
  m_area.set_size_request(client.width, client.height);
  m_window.add(m_area);

  // The banner keeps its bitmap's size, as a picture control does.
  m_banner.set(LoadBitmap(IDB_BANNER));
  m_area.put(m_banner, 0, 0);

  const PixelRect news = ControlRect(app::IDC_NEWS_PANE);
  // The explorer hands out a plain GtkWidget, not a gtkmm one, so it is placed through the C
  // functions.
  gtk_fixed_put(m_area.gobj(), m_explorer.gobj(), news.x, news.y);
  gtk_widget_set_size_request(m_explorer.gobj(), news.width, news.height);

  // A label's own default background is grey and would show as a patch on the white client area.
  for (CColorLabel* label : {&m_file_label, &m_total_label, &m_message_label}) {
    label->SetBkColor(kWhite);
    label->SetTextColor(kBlack);
  }
  Place(m_file_label, app::IDC_FILE_LABEL);
  Place(m_file_bar, app::IDC_FILE_PROGRESS);
  Place(m_total_label, app::IDC_TOTAL_LABEL);
  Place(m_total_bar, app::IDC_TOTAL_PROGRESS);
  // Last, so it is drawn over the labels and bars it covers.
  Place(m_message_label, app::IDC_MESSAGE_LABEL);

  struct ButtonSetup {
    BitmapButton& button;
    int id;
    int normal, pressed, focused, disabled;
  };
  const ButtonSetup buttons[] = {
      {m_start_game, app::IDC_START_GAME, IDB_START_GAME_NORMAL, IDB_START_GAME_PRESSED,
       IDB_START_GAME_FOCUSED, IDB_START_GAME_DISABLED},
      {m_homepage, app::IDC_HOMEPAGE, IDB_HOMEPAGE_NORMAL, IDB_HOMEPAGE_PRESSED,
       IDB_HOMEPAGE_FOCUSED, IDB_HOMEPAGE_DISABLED},
      {m_cancel, app::IDC_CANCEL, IDB_CANCEL_NORMAL, IDB_CANCEL_PRESSED, IDB_CANCEL_FOCUSED,
       IDB_CANCEL_DISABLED},
  };
  for (const ButtonSetup& setup : buttons) {
    // Sized to the normal bitmap: the template gives only the top-left corner.
    setup.button.LoadBitmaps(setup.normal, setup.pressed, setup.focused, setup.disabled);
    const PixelRect rect = ControlRect(setup.id);
    m_area.put(setup.button, rect.x, rect.y);
    // The click handler outlives the local table, so it captures a copy of the id and not the
    // entry.
    const int id = setup.id;
    setup.button.signal_clicked().connect([this, id] { PressButton(id); });
  }
  // Stays off until EnableButton turns it on, which counts as completion.
  m_start_game.set_sensitive(false);

  // The false connects the handler ahead of GTK's own, so Escape and Enter are seen here before
  // the focused widget can use them.
  m_window.signal_key_press_event().connect(sigc::mem_fun(*this, &GtkView::OnKeyPress), false);
  m_window.signal_delete_event().connect([this](GdkEventAny*) {
    RequestClose();
    return true;  // the window stays until the dialog has ended
  });

  // show_all also shows the message label, so hiding that one has to follow it.
  m_area.show_all();
  m_message_label.hide();
  if (!m_options.news_page.empty()) m_explorer.Navigate2(m_options.news_page);
}

// Returning true ends the key's handling; false passes it on to the focused widget. Enter
// therefore ends the dialog even while a picture button has the focus, instead of clicking that
// button.
bool GtkView::OnKeyPress(GdkEventKey* event) {
  switch (event->keyval) {
    case GDK_KEY_Escape:
      EndDialog(app::IDCANCEL);
      return true;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: {
      // The news pane's forms keep their Enter.
      GtkWidget* focus = gtk_window_get_focus(m_window.gobj());
      // The focus can be the web view itself or a widget inside it; the ancestor test alone does
      // not cover the first case.
      if (focus != nullptr &&
          (focus == m_explorer.gobj() || gtk_widget_is_ancestor(focus, m_explorer.gobj()))) {
        return false;
      }
      EndDialog(app::IDOK);
      return true;
    }
    default:
      return false;
  }
}

void GtkView::OnRunStart() {
  m_window.show();
  // The first enabled button in tab order takes the focus, as a dialog's
  // first tab stop does; the news pane would otherwise take Enter.
  for (BitmapButton* button : {&m_start_game, &m_homepage, &m_cancel}) {
    // While "Start Game" is still disabled, the focus goes to the homepage button if that one is
    // enabled.
    if (button->is_sensitive()) {
      button->grab_focus();
      break;
    }
  }
  m_window.present();
}

void GtkView::OnRunEnd() { m_window.hide(); }

// The three lookups give null for an id of another kind, and the setters below then leave the
// widgets alone.
CColorLabel* GtkView::GetLabel(int id) {
  switch (id) {
    case app::IDC_FILE_LABEL:
      return &m_file_label;
    case app::IDC_TOTAL_LABEL:
      return &m_total_label;
    case app::IDC_MESSAGE_LABEL:
      return &m_message_label;
    default:
      return nullptr;
  }
}

ProgressBar* GtkView::GetBar(int id) {
  switch (id) {
    case app::IDC_FILE_PROGRESS:
      return &m_file_bar;
    case app::IDC_TOTAL_PROGRESS:
      return &m_total_bar;
    default:
      return nullptr;
  }
}

BitmapButton* GtkView::GetButton(int id) {
  switch (id) {
    case app::IDC_START_GAME:
      return &m_start_game;
    case app::IDC_HOMEPAGE:
      return &m_homepage;
    case app::IDC_CANCEL:
      return &m_cancel;
    default:
      return nullptr;
  }
}

void GtkView::BringToFront() { m_window.present(); }

void GtkView::SetWindowTitle(std::u16string_view title) { m_window.set_title(Utf8(title)); }

void GtkView::SetLabelText(int id, std::u16string_view text) {
  m_label_texts[id] = std::u16string(text);
  ShowLabelText(id);
}

void GtkView::SetLabelDetail(int id, std::u16string_view detail) {
  m_label_details[id] = std::u16string(detail);
  ShowLabelText(id);
  // SetDetail skips the repaint when the figures are the same; this one asks for it regardless.
  if (CColorLabel* label = GetLabel(id)) label->queue_draw();
}

void GtkView::ShowLabelText(int id) {
  CColorLabel* label = GetLabel(id);
  if (label == nullptr) return;
  // A label whose text or detail was never set gets an empty entry here, and so shows nothing for
  // it.
  label->SetText(m_label_texts[id]);
  label->SetDetail(m_label_details[id]);
}

void GtkView::ShowLabel(int id, bool shown) {
  if (CColorLabel* label = GetLabel(id)) label->set_visible(shown);
}

void GtkView::RefreshControls() {
  for (CColorLabel* label : {&m_file_label, &m_total_label, &m_message_label}) label->queue_draw();
}

void GtkView::SetBarRange(int id, std::uint32_t min, std::uint32_t max) {
  if (ProgressBar* bar = GetBar(id)) bar->SetRange(min, max);
}

void GtkView::SetBarPos(int id, std::uint32_t pos) {
  if (ProgressBar* bar = GetBar(id)) bar->SetPos(pos);
}

// Besides switching the button, the first enabling of "Start Game" is taken as the signal that the
// work is complete. Later calls switch the button and do no more.
void GtkView::EnableButton(int id, bool enabled) {
  if (BitmapButton* button = GetButton(id)) {
    button->set_sensitive(enabled);
    button->queue_draw();
  }
  // "Start Game" is enabled by the completion view alone.
  if (id != app::IDC_START_GAME || !enabled || m_completion_handled) return;
  // Set before the press, so that a call coming back here from PressButton cannot press a second
  // time.
  m_completion_handled = true;
  if (m_options.start_game_at_end) PressButton(app::IDC_START_GAME);
}

void GtkView::ShowMessage(std::u16string_view caption, std::u16string_view text) {
  ShowMessageBox(caption, text, Icon::kInformation);
}

void GtkView::ShowMessageBox(std::u16string_view caption, std::u16string_view text, Icon icon) {
  const Gtk::MessageType type =
      icon == Icon::kInformation ? Gtk::MESSAGE_INFO : Gtk::MESSAGE_WARNING;
  // Without markup, characters such as & and < in the text are shown as they are.
  Gtk::MessageDialog dialog(Utf8(text), /*use_markup=*/false, type, Gtk::BUTTONS_OK,
                            /*modal=*/true);
  dialog.signal_response().connect([this, &dialog](int) { OnBoxAnswered(&dialog); });
  RunBox(dialog, caption);
}

void GtkView::RunBox(Gtk::MessageDialog& dialog, std::u16string_view caption) {
  dialog.set_title(Utf8(caption));
  // A box opened before the window is shown, or after it is hidden, has no parent to sit over.
  if (m_window.get_visible()) dialog.set_transient_for(m_window);
  dialog.set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
  auto& loop = platform::EventLoop::Get();
  // Not gtk_dialog_run: our own nested run keeps every source of the loop
  // going (socket notifications, timers), and GTK's events with them.
  m_boxes.push_back({&dialog, loop.ModalDepth() + 1, false});
  dialog.show();
  RunNestedModal();
  // Popped before EndAnsweredBox below, so that the next box out is the one it looks at.
  m_boxes.pop_back();
  dialog.hide();
  // A box further out may have been answered while this one was open.
  EndAnsweredBox();
}

bool GtkView::AskYesNo(std::u16string_view caption, std::u16string_view text) {
  Gtk::MessageDialog dialog(Utf8(text), /*use_markup=*/false, Gtk::MESSAGE_QUESTION,
                            Gtk::BUTTONS_YES_NO, /*modal=*/true);
  // Closing the box without choosing sends a response other than YES, so it counts as no.
  int response = Gtk::RESPONSE_NO;
  dialog.signal_response().connect([this, &dialog, &response](int id) {
    response = id;
    OnBoxAnswered(&dialog);
  });
  RunBox(dialog, caption);
  return response == Gtk::RESPONSE_YES;
}

// Marks the box, then ends its run if it is the innermost. If the box at depth 2 is answered while
// one at depth 3 is open, only the mark is left; the run at 2 ends once RunBox has finished with
// the inner box.
void GtkView::OnBoxAnswered(Gtk::MessageDialog* dialog) {
  for (OpenBox& box : m_boxes) {
    if (box.dialog == dialog) box.answered = true;
  }
  EndAnsweredBox();
}

void GtkView::EndAnsweredBox() {
  if (m_boxes.empty()) return;
  OpenBox& box = m_boxes.back();
  auto& loop = platform::EventLoop::Get();
  // Only the innermost run may be ended, and only once.
  if (box.answered && box.depth == loop.ModalDepth()) {
    // The loop may still deliver events before the run returns; with the mark cleared and a depth
    // no run has, they cannot end another run by mistake.
    box.answered = false;
    box.depth = -1;
    loop.EndModal(0);
  }
}

void GtkView::DismissMessageBox() {
  // Sent as a normal response, so it takes the same path as a click. An open yes/no question takes
  // it as no.
  if (!m_boxes.empty()) m_boxes.back().dialog->response(Gtk::RESPONSE_OK);
}

}  // namespace ui_gtk
