// CLauncherModule: the self-update. Asks the update server whether the
// updater is current and, when a newer one is announced, downloads it to
// the path the window chose, then checks its signature (the publisher key
// of its ModuleSettings, name "TumblyUpdater.exe", the announced version,
// above the installed one) and strips the signature block. A download that fails the
// check is deleted, the player is told, and the run goes on as if the
// updater were current.
//
// Owned by the window; all calls on the window's thread. The window must
// not destroy the module from inside one of its calls (events arrive from
// inside the module's network client).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/event_loop.h"
#include "update/module_download.h"
#include "update/module_events.h"
#include "update/module_settings.h"
#include "update/network_event.h"

namespace filesys {
class CDownloadWriter;
}

namespace update {

class CUpdaterNetwork;

extern template class DownloadModule<CUpdaterNetwork, filesys::CDownloadWriter, CUpdateNetworkEvent,
                                     CLauncherModuleEvent>;

// The window's settings for the self-update; the module keeps a pointer to
// it and reads only szDownloadPath.
struct LauncherAction {
  static constexpr std::size_t kPathChars = 512;
  static constexpr std::size_t kHostChars = 64;

  std::uint32_t dwMode = 0;
  std::u16string szDownloadPath;  // where a new updater executable is stored
  std::u16string second_path;     // read by nothing
  std::u16string szServerHost;
  std::uint16_t wServerPort = 0;
};

class CLauncherModule : public DownloadModule<CUpdaterNetwork, filesys::CDownloadWriter,
                                              CUpdateNetworkEvent, CLauncherModuleEvent> {
 public:
  // pEvent (not owned) receives every event; null is tolerated.
  CLauncherModule(CLauncherModuleEvent* pEvent, const ModuleSettings& settings);
  // The same with the process's settings, for an owner that has none to give.
  explicit CLauncherModule(CLauncherModuleEvent* pEvent);
  // A last DOWNLOAD_CLOSED comes from the network's destruction.
  ~CLauncherModule() override;
  CLauncherModule(const CLauncherModule&) = delete;
  CLauncherModule& operator=(const CLauncherModule&) = delete;

  // Keeps the pointer (not owned); the record must outlive the module.
  void SetAction(LauncherAction* pAction);
  // After DOWNLOAD_COMPLETE: records the updater version and sends
  // UPDATE_END.
  void FinishUpdate();

  // A new updater is at szDownloadPath, verified and ready to replace the
  // running one.
  bool m_bDownloaded = false;

 private:
  void OnConnect() override;
  void OnExchangeEnd(bool bSuccess) override;
  void OnFileStart(const char16_t* tpName, std::uint32_t size) override;
  void OnFileEnd() override;

  void VerifyDownload();

  LauncherAction* m_action = nullptr;
  std::uint32_t m_checked_version = 0;  // the version sent in the check
  bool m_refused = false;               // the download failed or failed its check
};

}  // namespace update
