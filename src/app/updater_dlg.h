// The main window's sequencing: the start-up checks, the self-update phase,
// the one-second pause, the product update and installation, the routing of
// socket notifications to the live module, the game launch and the end of
// the run. It drives a View (the GTK window, the terminal or a test's
// recording view) and implements both module event interfaces.
//
// Ownership: the window owns the live module. A module may call back into
// the window while the window is inside one of its calls, so the window
// clears its pointer before destroying a module and never destroys one from
// inside that module's own call chain (a retired module goes on the next
// turn of the loop).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/directx_probe.h"
#include "app/download_figures.h"
#include "app/module_event_sinks.h"
#include "app/updater_script.h"
#include "app/view.h"
#include "platform/registry_settings.h"
#include "update/launcher_module.h"
#include "update/module_settings.h"
#include "update/update_module.h"

namespace app {

inline constexpr std::uintptr_t kProductTimerId = 1;
inline constexpr std::uint32_t kProductTimerPeriodMs = 1000;
// Destroys a retired self-update module, posted to the window itself.
inline constexpr std::uint32_t WM_APP_RELEASE_LAUNCHER = platform::WM_USER + 100;
// Confirms a new updater to the replacement script once the run is going.
inline constexpr std::uint32_t WM_APP_CONFIRM_UPDATE = platform::WM_USER + 101;

// Failed attempts to put a new updater in place, under VersionList: the
// version last tried and how often in a row it failed. A version that
// failed kMaxUpdaterAttempts times is not fetched again; a newer one is.
inline constexpr std::u16string_view kUpdaterFailedVersionValue = u"UpdaterFailedVersion";
inline constexpr std::u16string_view kUpdaterFailedCountValue = u"UpdaterFailedCount";
inline constexpr std::uint32_t kMaxUpdaterAttempts = 2;

inline constexpr std::u16string_view kProjectName = u"TumblyNL";
inline constexpr std::u16string_view kProductName = u"main";
inline constexpr std::u16string_view kGameExeName = u"TumblyBin.exe";
inline constexpr std::u16string_view kUpdaterFileName = u"TumblyUpdater.exe";
inline constexpr std::u16string_view kGameCommandLine =
    u"-fullscreen:1 -width:800 -height:600 -forcevsync:1";
// Below the Program Files folder when the registry names no installation.
inline constexpr std::u16string_view kPublisherFolder = u"Funfield";

// The program's exit status (updater --help lists them).
inline constexpr int kExitOk = 0;              // every product current or installed
inline constexpr int kExitUpdateFailed = 1;    // server, download, patch or install failed
inline constexpr int kExitGameNotStarted = 3;  // asked to start the game, could not
inline constexpr int kExitInstallation = 4;    // installation unusable: not registered, path
inline constexpr int kExitEndedEarly = 5;      // closed before the update was complete
inline constexpr int kExitAlreadyRunning = kAlreadyRunningStatus;  // another updater runs

struct UpdaterDlgOptions {
  DirectXProbes probes;
  // The running program's arguments, which the replacement script hands to
  // the new updater.
  std::vector<std::string> arguments;
  // Ends the process at once (the product module cannot be built).
  std::function<void(int)> exit_process;
  // The pauses after the last download and at completion.
  std::chrono::milliseconds pause{100};
  // Called once when the patches could not be installed (a damaged game
  // archive, a file that cannot be written); may offer the player a repair.
  std::function<void()> on_install_failed;
  // Set when the replacement script started this updater as the new one:
  // the version it brings, recorded once it has confirmed by creating
  // confirm_file.
  std::uint32_t confirm_version = 0;
  std::string confirm_file;
  // Set when the script started this updater again because the new one
  // failed: its version and the script's reason.
  std::uint32_t failed_version = 0;
  std::string failed_reason;
  // What the modules take from the settings, read once by the program;
  // unset: the modules read the process's settings themselves.
  std::optional<update::ModuleSettings> modules;
  // The single-instance lock's descriptor, which the replacement script and
  // the updater it runs take over; -1 for none.
  int lock_fd = -1;
};

class CUpdaterDlg : public LauncherEventSink, public UpdateEventSink, private ViewEvents {
 public:
  enum class State {
    kStarting,
    kSelfUpdate,
    kReplacing,
    kWaiting,
    kProductUpdate,
    kInstalling,
    kReady,
    kClosing,
  };

  // Opens the run-parameter key (created when missing).
  CUpdaterDlg(View& view, UpdaterDlgOptions options = {});
  ~CUpdaterDlg() override;
  CUpdaterDlg(const CUpdaterDlg&) = delete;
  CUpdaterDlg& operator=(const CUpdaterDlg&) = delete;

  // Creates the window (start-up checks, self-update phase), initialises the
  // dialog, runs it modally and destroys it. The view's modal result, or
  // platform::EventLoop::kQuitResult when a quit ended the run.
  int DoModal();

  // The run's exit status: kExitOk when every product is current or
  // installed (and the game started, when that was asked for) or the
  // updater handed over to the replacement script; else the first reason
  // of the kExit* list that holds.
  int ExitCode() const;
  bool Succeeded() const { return ExitCode() == kExitOk; }
  State GetState() const { return m_state; }
  bool GameStarted() const { return m_game_started; }

  // The steps of DoModal, for tests that drive the window themselves.
  bool OnCreate();
  void OnInitDialog();
  void OnDestroy();
  void OnTimer(std::uintptr_t event_id);
  void OnStartGame();
  void OnHomepage();
  void OnCancel();

  // Progress presenter: FILE_DOWNLOAD_PROGRESS selects the file bar, every
  // other command the total bar.
  bool SetProgress(std::u16string_view tpName, std::uint32_t dwNow, std::uint32_t dwMax);

  // Writes the replacement script in the working folder and starts it.
  bool WriteUpdaterBatch();
  // Where the self-update puts a new updater; empty when nowhere.
  std::u16string SelfUpdateDownloadPath() const;
  // What a replacement script that was killed left: the download, its
  // marker, the previous executable and the script.
  void RemoveSelfUpdateLeftovers();

  // The live modules (tests).
  update::CLauncherModule* GetLauncherModule() const { return m_pLauncherModule.get(); }
  update::CUpdateModule* GetUpdateModule() const { return m_pUpdateModule.get(); }

 private:
  // LauncherEventSink
  void OnLauncherDownloadEvent(update::FileProcInfo* pInfo) override;
  void OnLauncherUpdateEnd(update::FileProcInfo* pInfo) override;
  std::uint32_t OnLauncherNeedGetVersion() override;
  void OnLauncherNeedSetVersion(std::uint32_t dwVersion) override;
  // UpdateEventSink
  void OnUpdateReserved() override {}
  void OnUpdateDownloadEvent(update::FileProcInfo* pInfo) override;
  void OnUpdateFileProcEvent(update::FileProcInfo* pInfo) override;
  std::uint32_t OnUpdateNeedGetVersion(const char16_t* tpProductName) override;
  void OnUpdateNeedSetVersion(const char16_t* tpProductName, std::uint32_t dwVersion) override;
  bool OnUpdateNeedFullPackage(const char16_t* tpProductName) override;
  void OnUpdateChannelInstalled(const std::string& channel) override;
  std::string InstallationId();
  // ViewEvents
  void OnWindowMessage(const platform::Message& message) override;

  bool StartSelfUpdate();
  void ConfirmUpdate();
  void RecordUpdaterVersion(std::uint32_t dwVersion);
  void RecordFailedUpdate(std::uint32_t dwVersion, const std::string& reason, int message_id);
  std::uint32_t BlockedUpdaterVersion() const;
  void CheckDirectX();
  void WriteRegistryDefaults();
  void EndSelfUpdate();
  void StartProductUpdate();
  // Once per run: the product phase again, asking as a new install for the
  // products whose delta patch found a changed file.
  void FetchFullPackage();
  // The product update cannot go on: its one message (201 for the server,
  // 219 or 220 for a refused download), then the window closes, or the
  // completion view when the installed game can be played offline.
  void ProductServerLost();
  void ShowMessage(int id);
  // The text with id, then " (reason)" unless the reason is empty.
  void ShowMessage(int id, const std::u16string& reason);
  void ValidatedProgress(std::u16string_view tpName, std::uint32_t dwNow, std::uint32_t dwMax);
  // The download bar's figures and the whole run's bar, from one progress event.
  void ShowDownloadProgress(const update::FileProcInfo& info);
  void EnterExtractionView();
  void EnterCompletionView();
  void SetWindowTitle();
  std::u16string ProductValueName(const char16_t* tpProductName) const;
  std::u16string CommonAppDataFolder() const;  // created when missing; empty when not
  platform::Result<std::u16string> ReadInstallPath(bool* registered = nullptr) const;
  bool EveryProductInstalled() const;
  bool CanPlayOffline() const;
  void GameNotStarted(const std::string& reason);
  void Pause() const;

  View& m_view;
  UpdaterDlgOptions m_options;
  std::unique_ptr<update::CLauncherModule> m_pLauncherModule;
  std::unique_ptr<update::CLauncherModule> m_retired_launcher;
  std::unique_ptr<update::CUpdateModule> m_pUpdateModule;
  std::unique_ptr<update::CUpdateModule> m_retired_update_module;
  std::vector<std::u16string> m_full_package_products;  // asked for as version 0
  bool m_full_package_wanted = false;                   // by the Install running now
  bool m_retry_shown = false;  // a lost connection's new try is on the message line
  update::LauncherAction m_launcher_action{};
  update::UpdateAction m_update_action{};
  update::UpdateAction m_launch_action{};
  std::optional<CRegistrySettings> m_run_param;
  State m_state = State::kStarting;
  bool m_game_started = false;
  std::uint32_t m_pending_updater_version = 0;  // downloaded; recorded once it confirms
  bool m_blocked_version_sent = false;          // the check claimed a version that failed
  bool m_confirmed = false;                     // this updater confirmed to the script
  bool m_game_start_failed = false;
  bool m_installation_refused = false;  // not registered, path refused
  bool m_update_failed = false;         // the product server could not be used
  bool m_update_incomplete = false;     // a product kept its old version
  bool m_version_not_recorded = false;  // a product's new version could not be stored
  bool m_offline = false;               // completion offered without the server
  bool m_destroyed = false;
  DownloadRate m_rate;
  DownloadRate::Clock::time_point m_figures_shown{};  // throttles the label's figures
};

}  // namespace app
