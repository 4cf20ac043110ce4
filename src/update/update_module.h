// CUpdateModule: the product update. Runs the product exchange, stores
// every announced file below the temporary folder through its CFileWriter,
// builds from the first answer the product list that Install works
// through, and forwards download and install progress to the window.
//
// Owned by the window; all calls on the window's thread. The window must
// not destroy the module from inside one of its calls.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "install/content_manifest.h"
#include "install/file_proc_event.h"
#include "install/product_config.h"
#include "platform/event_loop.h"
#include "platform/status.h"
#include "update/download_name.h"
#include "update/module_download.h"
#include "update/module_events.h"
#include "update/module_settings.h"
#include "update/network_event.h"

namespace install {
class CFileWriter;
class UninstallLog;
}  // namespace install

namespace update {

class CProductNetwork;

extern template class DownloadModule<CProductNetwork, install::CFileWriter, CProductNetworkEvent,
                                     CUpdateModuleEvent>;

// The window's settings for the product update (and, in a second record,
// the game launch). The module copies it whole.
struct UpdateAction {
  static constexpr std::size_t kPathChars = 260;
  static constexpr std::size_t kLongPathChars = 512;
  static constexpr std::size_t kNameChars = 64;

  std::uint32_t dwMode = 0;
  std::u16string szTempPath;  // every downloaded file is stored below it
  std::u16string szProjectName;
  std::u16string szProductName;  // the product asked for first
  std::u16string szGameExeName;
  std::u16string szGameExePath;
  std::u16string szInstallPath;
  std::uint32_t dwVersion = 0;  // installed version; set when the module connects
  std::u16string szServerHost;
  std::uint16_t wServerPort = 0;
  // The channel the installation came from (empty: the live one, or none
  // recorded) and its id for staged rollouts (empty: none sent).
  std::string installed_channel;
  std::string installation_id;
};

class CUpdateModule : public DownloadModule<CProductNetwork, install::CFileWriter,
                                            CProductNetworkEvent, CUpdateModuleEvent>,
                      public install::CFileProcEvent {
 public:
  static constexpr int kMaxProducts = 9;  // the product and up to eight sub-products

  // pEvent (not owned) receives every event; null is tolerated.
  CUpdateModule(CUpdateModuleEvent* pEvent, const ModuleSettings& settings);
  // The same with the process's settings, for an owner that has none to give.
  explicit CUpdateModule(CUpdateModuleEvent* pEvent);
  // A last DOWNLOAD_CLOSED comes from the network's destruction.
  ~CUpdateModule() override;
  CUpdateModule(const CUpdateModule&) = delete;
  CUpdateModule& operator=(const CUpdateModule&) = delete;

  void SetAction(UpdateAction* pAction);

  // Runs the install pipeline over the product list, to its end: each
  // downloaded patch is verified (signature, name, announced version above
  // the installed one, or any version after a change of channel) and stripped of its signature
  // block, or deleted; then extraction, the delete list, fonts and packing. A version is recorded
  // for every entry that was current or whose patch went in; an entry whose patch did not arrive,
  // was refused or did not extract keeps its old version, so the next run downloads it again. What
  // failed is shown in one message for all entries (string 221). A patch whose delta finds its file
  // changed asks the window for the full package (CUpdateModuleEvent::OnNeedFullPackage); when it
  // takes that on, Install ends there, recording nothing.
  void Install();
  // Whether the last Install could not put its patches in (the extraction
  // or a game archive failed), so that the window can offer a repair.
  bool InstallFailed() const { return m_install_failed; }
  // Starts the game executable and, once it runs, closes the window bound
  // by Init. A game that cannot be started (runner not found, not
  // executable) is returned, and the window stays open to say so.
  // NOLINTNEXTLINE(readability-identifier-naming): the "tpExePath is NULL" message names it
  platform::Status StartGame(const char16_t* tpExePath, const char16_t* param);

  // The product list, for the install pipeline and its tests.
  int GetProductCount() const { return m_nProductCount; }
  const std::u16string& GetProductName(int i) const { return m_szProductName.at(Index(i)); }
  const std::u16string& GetDownloadPath(int i) const { return m_szDownloadPath.at(Index(i)); }
  const std::u16string& GetTargetPath(int i) const { return m_szTargetPath.at(Index(i)); }
  std::uint32_t GetProductVersion(int i) const { return m_dwProductVersion.at(Index(i)); }

  // CFileProcEvent: the install steps' progress, forwarded to the window.
  void NotifyCopy(const char16_t* tpName, std::uint32_t dwNow, std::uint32_t dwMax) override;
  void NotifyExtract(const char16_t* tpZipPath, const char16_t* tpName,
                     std::uint32_t archive_percent, std::uint32_t total_percent) override;
  void NotifyPack(const char16_t* tpName, std::uint32_t dwNow, std::uint32_t dwMax) override;
  void NotifyCode4(const char16_t* tpName, std::uint32_t dwNow, std::uint32_t dwMax) override;

 private:
  static std::size_t Index(int i) { return static_cast<std::size_t>(i); }

  // CProductNetworkEvent
  void OnConnect() override;
  void OnProductInfo(const wire::ProductInfoAns& info) override;
  void OnFileStart(const char16_t* tpName, std::uint32_t size) override;
  void OnFileEnd() override;
  void GetProductVersion(const char16_t* tpProductName, std::uint32_t* pdwVersion) override;
  ResumePoint GetResumePoint(const char16_t* tpProductName) override;
  void OnFileRange(std::uint64_t offset, std::uint64_t file_size, std::uint32_t version) override;
  std::string OnMirrorFileEnd() override;
  bool OnConnectionLost(const std::u16string& text) override;

  void OnExchangeEnd(bool bSuccess) override;
  bool RetryExchange() override;
  void OnRetryTimer();
  // "host:port" of the server, as resume records name it.
  std::string ServerName() const;
  // Closes the file being written; what it holds stays for a resume when
  // the server answers ranges, else the exchange's files go.
  void KeepOrDiscardDownloads();

  // Wakes the module when a new try is due.
  class RetryTimer : public platform::MessageTarget {
   public:
    explicit RetryTimer(CUpdateModule* owner);
    ~RetryTimer() override;
    RetryTimer(const RetryTimer&) = delete;
    RetryTimer& operator=(const RetryTimer&) = delete;
    void Start(std::uint32_t ms);
    void OnMessage(const platform::Message& message) override;

   private:
    CUpdateModule* m_owner;
    platform::WindowHandle m_target;
  };
  void SendFileProcEvent(std::uint32_t cmd, const char16_t* tpName, std::uint32_t dwNow,
                         std::uint32_t dwMax);
  void AddProduct(const std::u16string& name, std::uint32_t version, std::u16string target);

  // Install's steps.
  enum class Download { kCurrent, kVerified, kFailed };
  std::uint32_t InstalledVersion(int i) const;
  // What did not go in, told to the player in one message at the end.
  struct Failures {
    std::vector<std::u16string> details;  // one a product, in English
    bool no_publisher_key = false;
  };
  Download CheckDownload(int i, Failures* failures);
  static void TellFailures(const Failures& failures);
  std::optional<install::ContentManifest> PatchManifest(int i) const;
  void KeepPatchManifest(const install::ContentManifest& manifest) const;
  void InstallFonts();
  void PackConfiguredFolders(install::UninstallLog* log);

  bool m_install_failed = false;
  UpdateAction m_action;
  int m_nProductCount = 0;
  std::array<std::u16string, kMaxProducts> m_szProductName;
  std::array<std::u16string, kMaxProducts> m_szDownloadPath;
  std::array<std::u16string, kMaxProducts> m_szTargetPath;
  std::array<std::uint32_t, kMaxProducts> m_dwProductVersion{};
  install::ProductConfig m_config;
  // The files this exchange has written (native paths), deleted when it
  // fails: only a complete exchange is installed.
  std::vector<std::string> m_exchange_files;

  // Tries again after a lost connection: the reason while one is due.
  std::u16string m_retry_reason;
  int m_retries = 0;
  bool m_was_connected = false;  // the server answered once in this run
  std::unique_ptr<RetryTimer> m_retry_timer;
  // The range the next OnFileStart is about (the network announces it
  // first); offset 0 and size 0 outside a range.
  std::uint64_t m_range_offset = 0;
  std::uint64_t m_range_size = 0;
  std::uint32_t m_range_version = 0;
  bool m_range_pending = false;
  // The server answers ranges: what a lost exchange wrote is kept.
  bool m_server_has_ranges = false;
  // The channel the server answers from, and whether that is a change of
  // channel the settings ask for: then every product is asked for whole
  // (as if none were installed), and its version may be below the
  // installed one.
  std::string m_served_channel;
  bool m_channel_switch = false;
  // Products whose download went on from bytes an earlier try left: such
  // a file that fails its check is fetched whole once.
  std::vector<std::u16string> m_resumed;
};

}  // namespace update
