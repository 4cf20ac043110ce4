#include "ui/gtk/explorer.h"

#include <webkit2/webkit2.h>

namespace ui_gtk {
namespace {

// The type macros are C casts; the view is a WebKitWebView by construction.
WebKitWebView* WebView(GtkWidget* widget) { return reinterpret_cast<WebKitWebView*>(widget); }

}  // namespace

CExplorer::CExplorer() : m_view(webkit_web_view_new()) { g_object_ref_sink(m_view); }

CExplorer::~CExplorer() {
  if (GtkWidget* parent = gtk_widget_get_parent(m_view)) {
    gtk_container_remove(reinterpret_cast<GtkContainer*>(parent), m_view);
  }
  g_object_unref(m_view);
}

void CExplorer::Navigate2(const std::string& address) {
  webkit_web_view_load_uri(WebView(m_view), address.c_str());
}

std::string CExplorer::GetLocationURL() const {
  const char* uri = webkit_web_view_get_uri(WebView(m_view));
  return uri == nullptr ? std::string() : std::string(uri);
}

bool CExplorer::IsLoading() const { return webkit_web_view_is_loading(WebView(m_view)); }

}  // namespace ui_gtk
