#include "app/updater_app.h"

#include <csignal>

#include "app/string_table.h"

namespace app {
namespace {

// Sockets need no library start-up here; what stands in for it is that a
// peer closing a connection must never end the process with SIGPIPE.
bool StartSocketLibrary() { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }

}  // namespace

CUpdaterApp::CUpdaterApp(View& view, UpdaterDlgOptions options)
    : m_view(view), m_options(std::move(options)) {}

int CUpdaterApp::Run() {
  if (!StartSocketLibrary()) {
    m_view.ShowMessage(kAppName, LoadString(IDS_SOCKET_FAILED));
    return kExitUpdateFailed;
  }
  CUpdaterDlg dlg(m_view, m_options);
  int result = dlg.DoModal();
  int code = dlg.ExitCode();
  // A quit comes from a shown error that ended the run.
  if (result == platform::EventLoop::kQuitResult && (code == kExitOk || code == kExitEndedEarly)) {
    return kExitUpdateFailed;
  }
  return code;
}

}  // namespace app
