// Shared pieces of the update client's tests: a window that routes socket
// notifications, a presenter that records shown reports, bounded pumping.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "diag/report_error.h"
#include "platform/event_loop.h"
#include "update/module_settings.h"

namespace update::testing {

class ScriptedServer;

// Records every shown report instead of opening a box.
class BoxRecorder : public diag::ReportPresenter {
 public:
  BoxRecorder() { diag::SetReportPresenter(this); }
  ~BoxRecorder() override { diag::SetReportPresenter(nullptr); }
  void ShowMessageBox(std::u16string_view, std::u16string_view text, Icon) override {
    boxes.emplace_back(text);
  }
  std::vector<std::u16string> boxes;
};

// A message target that hands WM_SOCKET_NOTIFY to `route` (the module or
// client under test) and counts handled read notifications for the
// scripted server.
class TestWindow : public platform::MessageTarget {
 public:
  TestWindow();
  ~TestWindow() override;
  void OnMessage(const platform::Message& message) override;

  platform::WindowHandle hwnd() const { return m_hwnd; }
  using Route = std::function<bool(platform::WindowHandle, std::uint32_t, std::uintptr_t,
                                   std::intptr_t, std::intptr_t*, int)>;
  Route route;
  ScriptedServer* server = nullptr;

 private:
  platform::WindowHandle m_hwnd = platform::kNoWindow;
};

// The process's settings for a module that speaks only the plain protocol
// and never tries again: what a scripted server of plain bytes expects.
ModuleSettings PlainProtocol();

// Dispatches until `done` holds or `ms` have passed; returns `done()`.
bool PumpUntil(const std::function<bool()>& done, int ms = 10000);
// Dispatches for `ms`.
void PumpFor(int ms);

}  // namespace update::testing
