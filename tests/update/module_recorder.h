// A window stand-in for the module tests: implements both module event
// interfaces and records every call as one line.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "update/module_events.h"

namespace update::testing {

class ModuleRecorder : public CLauncherModuleEvent, public CUpdateModuleEvent {
 public:
  void OnDownloadEvent(FileProcInfo* pInfo) override;
  void OnUpdateEnd(FileProcInfo* pInfo) override;
  std::uint32_t OnNeedGetVersion() override { return updater_version; }
  void OnNeedSetVersion(std::uint32_t dwVersion) override;
  void OnReserved() override {}
  void OnFileProcEvent(FileProcInfo* pInfo) override;
  std::uint32_t OnNeedGetVersion(const char16_t* tpProductName) override;
  void OnNeedSetVersion(const char16_t* tpProductName, std::uint32_t dwVersion) override;
  bool OnNeedFullPackage(const char16_t* tpProductName) override;

  // Only the lines that start with `prefix`.
  std::vector<std::string> Lines(const std::string& prefix) const;
  bool Has(const std::string& line) const;

  std::vector<std::string> lines;
  std::uint32_t updater_version = 0;
  std::map<std::u16string, std::uint32_t> versions;
  bool takes_full_package = false;    // the answer to OnNeedFullPackage
  std::function<void()> on_complete;  // the window's reaction to DOWNLOAD_COMPLETE
};

}  // namespace update::testing
