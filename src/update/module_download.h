// DownloadModule: what the two update modules (CLauncherModule, the
// self-update; CUpdateModule, the products) do alike. It owns the module's
// network client and download writer, connects, passes the socket
// notifications on, tells the window how the connection and the download
// go, and hands the pieces of each announced file to the writer.
//
// Network is the module's client, Writer its download writer, NetworkEvent
// the interface the client calls, ModuleEvent the window's. It is defined
// for the two modules only (module_download.cc).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "update/module_events.h"
#include "update/module_settings.h"
#include "update/network_event.h"

namespace update {

template <class Network, class Writer, class NetworkEvent, class ModuleEvent>
class DownloadModule : public NetworkEvent {
 public:
  using WindowHandle = platform::WindowHandle;

  ~DownloadModule() override;
  DownloadModule(const DownloadModule&) = delete;
  DownloadModule& operator=(const DownloadModule&) = delete;

  // Binds the network client to the window. False, reported as
  // "CUpdateNetwork Init failed", when it cannot be.
  bool Init(WindowHandle hWnd);
  // DOWNLOAD_CONNECTING; DOWNLOAD_CONNECT_FAILED and a silent report when
  // the connection cannot be started.
  void Connect(const char16_t* pIP, std::uint16_t usPort);
  bool OnSocketNotify(WindowHandle hWnd, std::uint32_t message, std::uintptr_t wparam,
                      std::intptr_t lparam, std::intptr_t* result, int reserved);
  // How the last exchange failed and why, for the window's one message
  // (kNone and empty while none has).
  ExchangeFailure LastFailure() const;
  std::u16string FailureReason() const;

 protected:
  // The file of one announcement. A file that could not be created, or one
  // piece that could not be written, is told once; the rest of that file's
  // pieces are then dropped without further messages (a file of thousands
  // of pieces would otherwise open thousands of boxes), and what was
  // written of it is deleted at its end.
  struct FileState {
    std::string path;  // native; empty when the file could not be created
    bool failed = false;
  };

  // pEvent (not owned) receives every event; null is tolerated. Creates
  // the network client with the limits of `settings` ("CUpdateNetwork
  // alloc failed!" when it cannot start); the module creates its writer.
  DownloadModule(ModuleEvent* pEvent, const ModuleSettings& settings);

  // The network's destruction still calls OnClose, so each module's
  // destructor calls this first, while everything OnClose touches is alive.
  void ReleaseNetwork();

  // The start of SetAction: a null record is reported ("pAction[NULL]")
  // and gives false; otherwise the action-set flag is set.
  bool TakeAction(const void* pAction);

  void SendDownloadEvent(std::uint32_t cmd, std::uint32_t amount);

  // Closes the file. True when it is complete on disk; false when the
  // writer is missing (reported), or the file failed or could not be
  // closed ("EndFileWrite Failed"), its part deleted either way.
  bool EndFile();
  // Closes the file the writer still has open, if any, and deletes the
  // downloads at `paths` (native): an exchange that ended before its last
  // byte leaves nothing behind that a later step could take for a download.
  void DiscardDownloads(const std::vector<std::string>& paths);

  const ModuleSettings m_settings;
  // The server of the last Connect, for a new try.
  std::u16string m_host;
  std::uint16_t m_port = 0;
  bool m_action_set = false;
  WindowHandle m_hWnd = platform::kNoWindow;
  ModuleEvent* m_pModuleEvent = nullptr;
  std::unique_ptr<Network> m_network;
  std::unique_ptr<Writer> m_pFileMgr;
  FileState m_file;

 private:
  // The module's part of the exchange's end, before DOWNLOAD_COMPLETE or
  // DOWNLOAD_CLOSED goes out.
  virtual void OnExchangeEnd(bool bSuccess) = 0;
  // An exchange that failed: true when the module tries again by itself,
  // so that neither OnExchangeEnd nor DOWNLOAD_CLOSED follows now.
  virtual bool RetryExchange() { return false; }

  void OnClose(bool bSuccess) final;
  // Writes one piece unless the file has failed; reports "m_pFileMgr is
  // NULL", or "FileWrite Failed" for the first piece that fails.
  void OnFileData(const std::uint8_t* pBuf, int nSize) final;
  // DOWNLOAD_PROGRESS with these amounts; a null name is empty.
  void OnProgress(std::uint32_t dwNow, std::uint32_t dwMax, std::uint32_t dwTotalNow,
                  std::uint32_t dwTotalMax, const char16_t* tpName) final;
};

}  // namespace update
