// The part every view shares: the window handle as an event-loop target,
// its timers, the modal run and the close request. Front ends derive from
// it and draw the controls.
#pragma once

#include "app/view.h"

namespace app {

class LoopView : public View, private platform::MessageTarget {
 public:
  LoopView();
  ~LoopView() override;
  LoopView(const LoopView&) = delete;
  LoopView& operator=(const LoopView&) = delete;

  void SetEvents(ViewEvents* events) override { m_events = events; }
  platform::WindowHandle GetHandle() const override { return m_hwnd; }
  int RunModal() override;
  void EndDialog(int result) override;
  void RequestClose() override;
  bool SetTimer(std::uintptr_t id, std::uint32_t period_ms) override;
  bool KillTimer(std::uintptr_t id) override;

  // Posts a click of button `id` (as the window's WM_COMMAND).
  void PressButton(int id);
  // Whether the modal run is going.
  bool IsRunning() const { return m_running; }

 protected:
  // Called when the modal run starts and after it ended: front ends show and
  // hide their window here.
  virtual void OnRunStart() {}
  virtual void OnRunEnd() {}
  // Runs a nested modal loop for a message box (ended by EndModal of the
  // loop). A close of the window asked for meanwhile ends the window's run
  // once the box is gone.
  int RunNestedModal();

 private:
  void OnMessage(const platform::Message& message) override;

  platform::WindowHandle m_hwnd;
  ViewEvents* m_events = nullptr;
  bool m_running = false;
  bool m_ended = false;
  int m_run_depth = 0;  // the loop's modal depth inside our run
  int m_result = IDCANCEL;
};

}  // namespace app
