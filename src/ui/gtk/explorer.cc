#include "ui/gtk/explorer.h"

#include <webkit2/webkit2.h>

namespace ui_gtk {
namespace {

// The type macros are C casts; the view is a WebKitWebView by construction.
WebKitWebView* WebView(GtkWidget* widget) { return reinterpret_cast<WebKitWebView*>(widget); }

// Shown in the pane when the news page cannot be loaded (offline, server
// down): WebKit's own page would be English and technical.
constexpr const char* kNewsUnavailablePage =
    "<!DOCTYPE html><html lang=\"nl\"><head><meta charset=\"utf-8\">"
    "<title>Nieuws niet beschikbaar</title></head>"
    "<body style=\"background:#ffffff;color:#000000;font-family:sans-serif;font-size:13px;"
    "margin:24px\">"
    "<p><b>Het nieuws van Tumbly kan nu niet worden geladen.</b></p>"
    "<p>Controleer je internetverbinding. Het bijwerken gaat gewoon door.</p>"
    "</body></html>";

gboolean OnLoadFailed(WebKitWebView* view, WebKitLoadEvent /*event*/, gchar* failing_uri,
                      GError* error, gpointer /*data*/) {
  // A load replaced by another one is no failure the player should see.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return FALSE;
  }
  webkit_web_view_load_alternate_html(view, kNewsUnavailablePage, failing_uri, nullptr);
  return TRUE;
}

}  // namespace

CExplorer::CExplorer() : m_view(webkit_web_view_new()) {
  g_object_ref_sink(m_view);
  g_signal_connect(m_view, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
}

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

std::string CExplorer::GetTitle() const {
  const char* title = webkit_web_view_get_title(WebView(m_view));
  return title == nullptr ? std::string() : std::string(title);
}

bool CExplorer::IsLoading() const { return webkit_web_view_is_loading(WebView(m_view)); }

}  // namespace ui_gtk
