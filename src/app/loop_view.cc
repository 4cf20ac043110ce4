#include "app/loop_view.h"

namespace app {

LoopView::LoopView() : m_hwnd(platform::EventLoop::Get().AddTarget(this)) {}

LoopView::~LoopView() { platform::EventLoop::Get().RemoveTarget(m_hwnd); }

int LoopView::RunModal() {
  auto& loop = platform::EventLoop::Get();
  // Ended before it ran (a close asked for during window creation is
  // handled by the first dispatch, so that needs no case of its own).
  if (m_ended) return m_result;
  m_running = true;
  m_run_depth = loop.ModalDepth() + 1;
  OnRunStart();
  int result = loop.RunModal();
  m_running = false;
  OnRunEnd();
  return result;
}

void LoopView::EndDialog(int result) {
  if (m_ended) return;
  m_ended = true;
  m_result = result;
  auto& loop = platform::EventLoop::Get();
  // With a message box open on top, the window's run ends once the box has
  // gone (RunNestedModal); the box itself is not cut short.
  if (m_running && loop.ModalDepth() == m_run_depth) loop.EndModal(result);
}

int LoopView::RunNestedModal() {
  auto& loop = platform::EventLoop::Get();
  int result = loop.RunModal();
  if (m_ended && m_running && loop.ModalDepth() == m_run_depth) loop.EndModal(m_result);
  return result;
}

void LoopView::RequestClose() { platform::EventLoop::Get().Post(m_hwnd, platform::WM_CLOSE); }

bool LoopView::SetTimer(std::uintptr_t id, std::uint32_t period_ms) {
  return platform::EventLoop::Get().SetTimer(m_hwnd, id, period_ms);
}

bool LoopView::KillTimer(std::uintptr_t id) {
  return platform::EventLoop::Get().KillTimer(m_hwnd, id);
}

void LoopView::PressButton(int id) {
  platform::EventLoop::Get().Post(m_hwnd, WM_COMMAND, static_cast<std::uintptr_t>(id));
}

void LoopView::OnMessage(const platform::Message& message) {
  if (message.message == platform::WM_CLOSE) {
    EndDialog(IDCANCEL);
    return;
  }
  if (m_events != nullptr) m_events->OnWindowMessage(message);
}

}  // namespace app
