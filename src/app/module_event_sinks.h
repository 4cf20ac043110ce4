// The window implements both module event interfaces, whose operations
// share names and signatures (OnDownloadEvent). These two sinks give each
// interface's operations names of their own, so one class can tell a
// self-update event from a product event.
#pragma once

#include <cstdint>

#include "update/module_events.h"

namespace app {

class LauncherEventSink : public update::CLauncherModuleEvent {
 public:
  void OnDownloadEvent(update::FileProcInfo* pInfo) final { OnLauncherDownloadEvent(pInfo); }
  void OnUpdateEnd(update::FileProcInfo* pInfo) final { OnLauncherUpdateEnd(pInfo); }
  std::uint32_t OnNeedGetVersion() final { return OnLauncherNeedGetVersion(); }
  void OnNeedSetVersion(std::uint32_t dwVersion) final { OnLauncherNeedSetVersion(dwVersion); }

 protected:
  virtual void OnLauncherDownloadEvent(update::FileProcInfo* pInfo) = 0;
  virtual void OnLauncherUpdateEnd(update::FileProcInfo* pInfo) = 0;
  virtual std::uint32_t OnLauncherNeedGetVersion() = 0;
  virtual void OnLauncherNeedSetVersion(std::uint32_t dwVersion) = 0;
};

class UpdateEventSink : public update::CUpdateModuleEvent {
 public:
  void OnReserved() final { OnUpdateReserved(); }
  void OnDownloadEvent(update::FileProcInfo* pInfo) final { OnUpdateDownloadEvent(pInfo); }
  void OnFileProcEvent(update::FileProcInfo* pInfo) final { OnUpdateFileProcEvent(pInfo); }
  std::uint32_t OnNeedGetVersion(const char16_t* tpProductName) final {
    return OnUpdateNeedGetVersion(tpProductName);
  }
  void OnNeedSetVersion(const char16_t* tpProductName, std::uint32_t dwVersion) final {
    OnUpdateNeedSetVersion(tpProductName, dwVersion);
  }
  bool OnNeedFullPackage(const char16_t* tpProductName) final {
    return OnUpdateNeedFullPackage(tpProductName);
  }

 protected:
  virtual void OnUpdateReserved() = 0;
  virtual void OnUpdateDownloadEvent(update::FileProcInfo* pInfo) = 0;
  virtual void OnUpdateFileProcEvent(update::FileProcInfo* pInfo) = 0;
  virtual std::uint32_t OnUpdateNeedGetVersion(const char16_t* tpProductName) = 0;
  virtual void OnUpdateNeedSetVersion(const char16_t* tpProductName, std::uint32_t dwVersion) = 0;
  virtual bool OnUpdateNeedFullPackage(const char16_t* tpProductName) = 0;
};

}  // namespace app
