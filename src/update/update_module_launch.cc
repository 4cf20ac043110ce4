#include "platform/event_loop.h"
#include "platform/game_runner.h"
#include "platform/wide_string.h"
#include "update/update_module.h"

namespace update {

// The shell's "open" of the game: the executable through the game runner
// (wine for the Windows build), detached, in its own folder, each word of
// the parameter string one argument; no shell sees any of it.
// NOLINTNEXTLINE(readability-identifier-naming): the "tpExePath is NULL" message names it
platform::Status CUpdateModule::StartGame(const char16_t* tpExePath, const char16_t* param) {
  if (tpExePath == nullptr) return platform::Status::Error("tpExePath is NULL");
  std::u16string params = param != nullptr ? std::u16string(param) : std::u16string();
  platform::Status status = platform::StartGameDetached(
      platform::Utf16ToUtf8(tpExePath), platform::Utf16ToUtf8(params), m_settings.game_runner);
  if (status.ok()) platform::EventLoop::Get().Post(m_hWnd, platform::WM_CLOSE);
  return status;
}

}  // namespace update
