// What the update modules tell the window, and the record they tell it
// with. The window implements both interfaces; a module holds a pointer to
// one and never owns it. Every call comes on the window's thread, from
// inside a socket notification, a window call into the module (FinishUpdate,
// Install) or the module's destruction; the record lives only during the
// call.
#pragma once

#include <cstdint>
#include <string>

namespace update {

// Download event codes (OnDownloadEvent).
inline constexpr std::uint32_t DOWNLOAD_CONNECTING = 0;
inline constexpr std::uint32_t DOWNLOAD_CONNECTED = 1;
inline constexpr std::uint32_t DOWNLOAD_CLOSED = 2;
inline constexpr std::uint32_t DOWNLOAD_PROGRESS = 3;
inline constexpr std::uint32_t DOWNLOAD_COMPLETE = 4;
inline constexpr std::uint32_t DOWNLOAD_CONNECT_FAILED = 5;
// The connection was lost and the module tries again by itself: tpName is
// the text for the player, dwNow the try about to come, dwMax how many
// there may be, dwTotalNow the wait in milliseconds.
inline constexpr std::uint32_t DOWNLOAD_RETRY = 6;

// End code (OnUpdateEnd).
inline constexpr std::uint32_t UPDATE_END = 3;

// File-processing codes (OnFileProcEvent). 0 and 4 are forwarded from
// install-step slots nothing calls.
inline constexpr std::uint32_t FILEPROC_COPY = 0;
inline constexpr std::uint32_t FILEPROC_EXTRACT = 1;
inline constexpr std::uint32_t FILEPROC_PACK = 2;
inline constexpr std::uint32_t FILEPROC_COMPLETE = 3;
inline constexpr std::uint32_t FILEPROC_CODE4 = 4;
inline constexpr std::uint32_t FILEPROC_START = 6;

struct FileProcInfo {
  // The limit of tpName, in UTF-16 units with the terminator.
  static constexpr std::size_t kNameChars = 260;

  std::uint32_t Cmd = 0;
  std::u16string tpName;  // a file name or short text; empty for connection events
  std::uint32_t dwNow = 0;
  std::uint32_t dwMax = 0;
  std::uint32_t dwTotalNow = 0;
  std::uint32_t dwTotalMax = 0;
};

// The self-update module's window.
class CLauncherModuleEvent {
 public:
  virtual ~CLauncherModuleEvent() = default;
  virtual void OnDownloadEvent(FileProcInfo* pInfo) = 0;
  virtual void OnUpdateEnd(FileProcInfo* pInfo) = 0;
  // The updater's stored version (0 when none).
  virtual std::uint32_t OnNeedGetVersion() = 0;
  virtual void OnNeedSetVersion(std::uint32_t dwVersion) = 0;
};

// The product update module's window.
class CUpdateModuleEvent {
 public:
  virtual ~CUpdateModuleEvent() = default;
  virtual void OnReserved() = 0;
  virtual void OnDownloadEvent(FileProcInfo* pInfo) = 0;
  virtual void OnFileProcEvent(FileProcInfo* pInfo) = 0;
  // The installed version of a product (0 when none).
  virtual std::uint32_t OnNeedGetVersion(const char16_t* tpProductName) = 0;
  virtual void OnNeedSetVersion(const char16_t* tpProductName, std::uint32_t dwVersion) = 0;
  // A patch's delta found its file changed or missing, so nothing went in:
  // true when the window fetches the product's full package in this run
  // instead (Install then records nothing and does not complete).
  virtual bool OnNeedFullPackage(const char16_t* /*tpProductName*/) { return false; }
  // Every product went in from `channel` after a change of channel: the
  // window records it as the channel installed from.
  virtual void OnChannelInstalled(const std::string& /*channel*/) {}
};

}  // namespace update
