// The application object: starts what the run needs of the platform, runs
// the main window modally on the given view and turns the outcome into the
// program's exit code.
#pragma once

#include "app/updater_dlg.h"
#include "app/view.h"

namespace app {

class CUpdaterApp {
 public:
  CUpdaterApp(View& view, UpdaterDlgOptions options);

  // InitInstance and the modal run; the exit status of CUpdaterDlg, or
  // kExitUpdateFailed when the platform could not start or an error ended
  // the run.
  int Run();

 private:
  View& m_view;
  UpdaterDlgOptions m_options;
};

}  // namespace app
