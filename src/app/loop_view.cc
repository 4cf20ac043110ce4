#include "app/loop_view.h"

namespace app {

LoopView::LoopView() : m_hWnd(platform::EventLoop::Get().AddTarget(this)) {}

LoopView::~LoopView() { platform::EventLoop::Get().RemoveTarget(m_hWnd); }

int LoopView::RunModal() {
  auto& loop = platform::EventLoop::Get();
  // Ended before it ran (a close asked for during window creation is
  // handled by the first dispatch, so that needs no case of its own).
  if (m_bEnded) return m_nResult;
  m_bRunning = true;
  m_nRunDepth = loop.ModalDepth() + 1;
  OnRunStart();
  int result = loop.RunModal();
  m_bRunning = false;
  OnRunEnd();
  return result;
}

void LoopView::EndDialog(int result) {
  if (m_bEnded) return;
  m_bEnded = true;
  m_nResult = result;
  auto& loop = platform::EventLoop::Get();
  // With a message box open on top, the window's run ends once the box has
  // gone (RunNestedModal); the box itself is not cut short.
  if (m_bRunning && loop.ModalDepth() == m_nRunDepth) loop.EndModal(result);
}

int LoopView::RunNestedModal() {
  auto& loop = platform::EventLoop::Get();
  int result = loop.RunModal();
  if (m_bEnded && m_bRunning && loop.ModalDepth() == m_nRunDepth) loop.EndModal(m_nResult);
  return result;
}

void LoopView::RequestClose() { platform::EventLoop::Get().Post(m_hWnd, platform::WM_CLOSE); }

bool LoopView::SetTimer(std::uintptr_t id, std::uint32_t period_ms) {
  return platform::EventLoop::Get().SetTimer(m_hWnd, id, period_ms);
}

bool LoopView::KillTimer(std::uintptr_t id) {
  return platform::EventLoop::Get().KillTimer(m_hWnd, id);
}

void LoopView::PressButton(int id) {
  platform::EventLoop::Get().Post(m_hWnd, WM_COMMAND, static_cast<std::uintptr_t>(id));
}

void LoopView::OnMessage(const platform::Message& message) {
  if (message.message == platform::WM_CLOSE) {
    EndDialog(IDCANCEL);
    return;
  }
  if (m_pEvents != nullptr) m_pEvents->OnWindowMessage(message);
}

}  // namespace app
