// The application object: starts what the run needs of the platform, runs
// the main window modally on the given view and turns the outcome into the
// program's exit code.
#pragma once

#include "app/updater_dlg.h"
#include "app/view.h"

namespace app {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;

class CUpdaterApp {
 public:
  CUpdaterApp(View& view, UpdaterDlgOptions options);

  // InitInstance and the modal run: kExitOk after a completed run, a started
  // game or the hand-over to the replacement script; kExitFailed when the
  // platform could not start, an error ended the run, or the window closed
  // before the installation was complete.
  int Run();

 private:
  View& m_view;
  UpdaterDlgOptions m_options;
};

}  // namespace app
