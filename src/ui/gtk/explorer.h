// CExplorer: the news pane, a WebKit web view. Navigate2 loads an address;
// a page that fails to load is replaced by a short Dutch page of our own
// (title "Nieuws niet beschikbaar") that says the news cannot be loaded.
#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;

namespace ui_gtk {

class CExplorer {
 public:
  CExplorer();
  ~CExplorer();
  CExplorer(const CExplorer&) = delete;
  CExplorer& operator=(const CExplorer&) = delete;

  // The web view, to be placed in the window. This object holds a
  // reference to it for its whole life.
  GtkWidget* gobj() const { return m_view; }

  void Navigate2(const std::string& address);
  // The address of the page shown, or being loaded.
  std::string GetLocationURL() const;
  // The title of the page shown.
  std::string GetTitle() const;
  // Whether a load is going on.
  bool IsLoading() const;

 private:
  GtkWidget* m_view = nullptr;
};

}  // namespace ui_gtk
