/*
 * Drives the update client's tests through the process's event loop: the pumping functions
 * dispatch its messages, and the window hands socket notifications on to the code under test.
 */
#include "client_fixture.h"

#include <chrono>
#include <thread>

#include "platform/async_socket.h"
#include "support/scripted_server.h"

namespace update::testing {

TestWindow::TestWindow() { m_hwnd = platform::EventLoop::Get().AddTarget(this); }

TestWindow::~TestWindow() { platform::EventLoop::Get().RemoveTarget(m_hwnd); }

void TestWindow::OnMessage(const platform::Message& m) {
  if (m.message != platform::WM_SOCKET_NOTIFY || !route) return;
  std::intptr_t result = 0;
  route(m.hwnd, m.message, m.wparam, m.lparam, &result, 0);
  // Counted after the route returns, so the server hears of a read only once it was handled.
  if (server != nullptr && platform::SelectEvent(m.lparam) == platform::FD_READ) {
    server->CountRead();
  }
}

ModuleSettings PlainProtocol() {
  ModuleSettings settings = CurrentModuleSettings();
  settings.network.ranges = false;
  settings.network.retry_attempts = 0;
  return settings;
}

// `done` can run several times a call, so it must stand repetition; with `ms` 0 nothing is
// dispatched.
bool PumpUntil(const std::function<bool()>& done, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < until) {
    platform::EventLoop::Get().PumpPending();
    if (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return done();
}

void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

}  // namespace update::testing
