// The window implements both module event interfaces, whose operations
// share names and signatures (OnDownloadEvent). These two sinks give each
// interface's operations names of their own, so one class can tell a
// self-update event from a product event.
#pragma once

#include <cstdint>

#include "update/module_events.h"

namespace app {

// The final forwarders keep a derived class from overriding the shared names again. CUpdaterDlg
// hands itself to CLauncherModule cast to this type, so a self-update event can only reach the
// OnLauncher operations.
class LauncherEventSink : public update::CLauncherModuleEvent {
 public:
  // The pointer goes on unchecked: the implementation must handle null, and a closing event sent
  // while its module is being destroyed.
  void OnDownloadEvent(update::FileProcInfo* info) final { OnLauncherDownloadEvent(info); }
  void OnUpdateEnd(update::FileProcInfo* info) final { OnLauncherUpdateEnd(info); }
  std::uint32_t OnNeedGetVersion() final { return OnLauncherNeedGetVersion(); }
  void OnNeedSetVersion(std::uint32_t version) final { OnLauncherNeedSetVersion(version); }

 protected:
  virtual void OnLauncherDownloadEvent(update::FileProcInfo* info) = 0;
  virtual void OnLauncherUpdateEnd(update::FileProcInfo* info) = 0;
  // The answer need not be the recorded version: CUpdaterDlg returns a blocked, failed version
  // when that is higher, so the server offers only something newer.
  virtual std::uint32_t OnLauncherNeedGetVersion() = 0;
  virtual void OnLauncherNeedSetVersion(std::uint32_t version) = 0;
};

class UpdateEventSink : public update::CUpdateModuleEvent {
 public:
  void OnReserved() final { OnUpdateReserved(); }
  void OnDownloadEvent(update::FileProcInfo* info) final { OnUpdateDownloadEvent(info); }
  void OnFileProcEvent(update::FileProcInfo* info) final { OnUpdateFileProcEvent(info); }
  // A null product name passes through; CUpdaterDlg then uses its default product's entry.
  // Answering 0 asks as a new install would.
  std::uint32_t OnNeedGetVersion(const char16_t* product_name) final {
    return OnUpdateNeedGetVersion(product_name);
  }
  void OnNeedSetVersion(const char16_t* product_name, std::uint32_t version) final {
    OnUpdateNeedSetVersion(product_name, version);
  }
  bool OnNeedFullPackage(const char16_t* product_name) final {
    return OnUpdateNeedFullPackage(product_name);
  }
  void OnChannelInstalled(const std::string& channel) final { OnUpdateChannelInstalled(channel); }

 protected:
  virtual void OnUpdateReserved() = 0;
  virtual void OnUpdateDownloadEvent(update::FileProcInfo* info) = 0;
  virtual void OnUpdateFileProcEvent(update::FileProcInfo* info) = 0;
  virtual std::uint32_t OnUpdateNeedGetVersion(const char16_t* product_name) = 0;
  virtual void OnUpdateNeedSetVersion(const char16_t* product_name, std::uint32_t version) = 0;
  // True promises a second run with the full package. CUpdaterDlg agrees once per run, then
  // replaces the module after Install returns.
  virtual bool OnUpdateNeedFullPackage(const char16_t* product_name) = 0;
  virtual void OnUpdateChannelInstalled(const std::string& channel) = 0;
};

}  // namespace app
