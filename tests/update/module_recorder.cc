/*
 * Turns the callbacks of the update modules into lines of text, kept in order of arrival, so that
 * a test can compare a whole run or look for one event. Questions from a module are recorded too,
 * and answered from values the test has set beforehand.
 */
#include "module_recorder.h"

#include <algorithm>

#include "platform/compiler_warnings.h"
#include "platform/wide_string.h"

namespace update::testing {

void ModuleRecorder::OnDownloadEvent(FileProcInfo* pInfo) {
  // Indexed by Cmd, so the order has to follow the DOWNLOAD_ values. A command of 6 or more is
  // written as its number, such as "download 7".
  static constexpr const char* kNames[] = {"connecting", "connected", "closed",
                                           "progress",   "complete",  "connect failed"};
  std::string line = pInfo->Cmd < 6 ? kNames[pInfo->Cmd] : "download " + std::to_string(pInfo->Cmd);
  if (pInfo->Cmd == DOWNLOAD_PROGRESS) {
    UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
    line += " " + std::to_string(pInfo->dwNow) + "/" + std::to_string(pInfo->dwMax) + " " +
            std::to_string(pInfo->dwTotalNow) + "/" + std::to_string(pInfo->dwTotalMax) + " " +
            platform::Utf16ToUtf8(pInfo->tpName);
    UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE
  } else if (pInfo->Cmd == DOWNLOAD_COMPLETE || pInfo->Cmd == DOWNLOAD_CLOSED) {
    // The four counters are added up, so "complete 4" tells their sum and not how it is divided.
    UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
    line +=
        " " + std::to_string(pInfo->dwNow + pInfo->dwMax + pInfo->dwTotalNow + pInfo->dwTotalMax);
    UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE
  }
  lines.push_back(line);
  // The hook runs after the line is stored, because it may call back into the module and cause
  // further lines.
  if (pInfo->Cmd == DOWNLOAD_COMPLETE && on_complete) on_complete();
}

void ModuleRecorder::OnUpdateEnd(FileProcInfo* pInfo) {
  lines.push_back("update end " + std::to_string(pInfo->Cmd));
}

void ModuleRecorder::OnNeedSetVersion(std::uint32_t dwVersion) {
  lines.push_back("set updater " + std::to_string(dwVersion));
}

void ModuleRecorder::OnFileProcEvent(FileProcInfo* pInfo) {
  lines.push_back("fileproc " + std::to_string(pInfo->Cmd) + " " +
                  platform::Utf16ToUtf8(pInfo->tpName) + " " + std::to_string(pInfo->dwNow) + "/" +
                  std::to_string(pInfo->dwMax));
}

std::uint32_t ModuleRecorder::OnNeedGetVersion(const char16_t* tpProductName) {
  lines.push_back("get " + platform::Utf16ToUtf8(tpProductName));
  // A product without an entry counts as version 0.
  auto it = versions.find(tpProductName);
  return it == versions.end() ? 0 : it->second;
}

bool ModuleRecorder::OnNeedFullPackage(const char16_t* tpProductName) {
  lines.push_back("full package " + platform::Utf16ToUtf8(tpProductName));
  return takes_full_package;
}

// Written as "set main 5", next to "set updater 12" from the other overload, so Lines("set")
// returns both kinds.
void ModuleRecorder::OnNeedSetVersion(const char16_t* tpProductName, std::uint32_t dwVersion) {
  lines.push_back("set " + platform::Utf16ToUtf8(tpProductName) + " " + std::to_string(dwVersion));
}

// Matches at the start of a line only: "connect" finds "connecting", "connected" and "connect
// failed".
std::vector<std::string> ModuleRecorder::Lines(const std::string& prefix) const {
  std::vector<std::string> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
               [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  return out;
}

bool ModuleRecorder::Has(const std::string& line) const {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace update::testing
