// updater: brings itself and the game up to date, installs the patches and
// starts the game. The front end is the window when a display can be
// opened (--ui gtk), else the terminal (--ui tty), or nothing but errors
// (--ui none, for scripts).
#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/directx_probe.h"
#include "app/maintenance.h"
#include "app/string_table.h"
#include "app/updater_app.h"
#include "diag/crash_reporter.h"
#include "platform/instance_lock.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/settings_cli.h"
#include "ui/gtk/gtk_init.h"
#include "ui/gtk/gtk_view.h"
#include "ui/tty/tty_view.h"
#include "update/module_settings.h"

namespace {

using platform::kExitUsage;

constexpr std::u16string_view kRepairCaption = u"Updater";
constexpr std::u16string_view kRepairOffer =
    u"De installatie is niet gelukt. Wil je de installatie nu laten herstellen? Wat beschadigd "
    u"is of ontbreekt, wordt opnieuw van de updateserver gehaald.";

// The arguments the replacement script hands to the new updater: the same
// settings and front end, with the settings file named absolutely because
// the new one starts in the installation folder.
std::vector<std::string> ArgumentsForNewUpdater(const platform::SettingsOptions& settings,
                                                const std::string& ui, bool start_game) {
  std::vector<std::string> args;
  if (!settings.config_file.empty()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(settings.config_file, ec);
    // The error_code form reports failure through ec; when no absolute path can be made, the name
    // is passed on as it was given.
    args.insert(args.end(), {"--config", ec ? settings.config_file : absolute.string()});
  }
  for (const std::string& item : settings.overrides) args.insert(args.end(), {"--set", item});
  args.insert(args.end(), {"--ui", ui});
  if (start_game) args.emplace_back("--start-game");
  return args;
}

// "VERSION:TEXT" with a version above 0 and a text that may hold ":".
std::optional<std::pair<std::uint32_t, std::string>> SplitVersionPair(const std::string& value) {
  // Cuts at the first colon: 12:a:b gives 12 and a:b. No colon, nothing before it or nothing after
  // it gives nullopt, as do a sign, a space or a version of 0.
  auto colon = value.find(':');
  if (colon == 0 || colon == std::string::npos || colon + 1 == value.size()) return std::nullopt;
  std::uint64_t version = 0;
  for (char c : value.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    version = version * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so a long run of digits cannot wrap: version is at most 4294967295
    // before the next step, and ten times that plus 9 fits in 64 bits. 4294967296 is refused.
    if (version > 0xFFFFFFFFu) return std::nullopt;
  }
  if (version == 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(version), value.substr(colon + 1));
}

int UsageError(const std::string& message) {
  std::cerr << "updater: " << message << " (see updater --help)\n";
  return kExitUsage;
}

// The settings' values the updater checks before it runs, and those the
// update modules take.
platform::Result<update::ModuleSettings> CheckSettings(const platform::Settings& settings) {
  const std::string& directx = settings.Get(platform::setting::kGameDirectX);
  if (directx != "auto" && directx != "present" && directx != "missing") {
    return platform::Status::Error(std::string(platform::setting::kGameDirectX) +
                                   " must be auto, present or missing, not \"" + directx + "\"");
  }
  auto modules = update::ReadModuleSettings(settings);
  if (!modules.ok()) return modules.status();
  const std::uint64_t rate = modules->network.max_rate;
  const std::int64_t low_speed = modules->network.low_speed_limit;
  if (rate != 0 && low_speed > 0 && rate < static_cast<std::uint64_t>(low_speed)) {
    std::cerr << "updater: " << platform::setting::kMaxRate << " (" << rate << " bytes/s) is below "
              << platform::setting::kLowSpeedLimit << " (" << low_speed
              << "): downloads are not ended for being slow\n";
  }
  const std::string& offline = settings.Get(platform::setting::kOfflinePlay);
  if (offline != "true" && offline != "false") {
    return platform::Status::Error(std::string(platform::setting::kOfflinePlay) +
                                   " must be true or false, not \"" + offline + "\"");
  }
  for (std::string_view key : {platform::setting::kRanges, platform::setting::kMirrors}) {
    const std::string& value = settings.Get(key);
    if (value != "true" && value != "false") {
      return platform::Status::Error(std::string(key) + " must be true or false, not \"" + value +
                                     "\"");
    }
  }
  return modules;
}

// One updater per installation and user: the lock lives in the data folder,
// beside the registry store and the downloads it guards.
std::string LockPath(const platform::Settings& settings) {
  return settings.Get(platform::setting::kDataFolder) + "/updater.lock";
}

app::MaintenanceSettings ForMaintenance(const platform::Settings& settings,
                                        const update::ModuleSettings& modules) {
  app::MaintenanceSettings values;
  values.modules = modules;
  values.download_folder = settings.Get(platform::setting::kCommonAppData);
  values.server_host = settings.Get(platform::setting::kServerHost);
  values.server_port = static_cast<std::uint16_t>(settings.GetInt(platform::setting::kServerPort));
  return values;
}

std::unique_ptr<app::View> MakeView(const platform::Settings& settings, const std::string& ui,
                                    bool start_game) {
  if (ui == "gtk") {
    ui_gtk::GtkViewOptions options;
    options.news_page = settings.Get(platform::setting::kNewsPage);
    options.start_game_at_end = start_game;
    return std::make_unique<ui_gtk::GtkView>(std::move(options));
  }
  ui_tty::TtyOptions options;
  options.quiet = ui == "none";
  options.start_game_at_end = start_game;
  return std::make_unique<ui_tty::TtyView>(options);
}

// A second start while an updater runs for this installation: the running
// one is asked to come to the front, and the player is told.
int RefuseSecondStart(const platform::Settings& settings, const std::string& lock_path,
                      bool maintenance, std::string ui, bool start_game) {
  (void)platform::InstanceLock::Ring(lock_path);
  if (maintenance) {
    std::cerr << "updater: another updater is running for this installation\n";
    return app::kExitAlreadyRunning;
  }
  if (ui.empty() || ui == "gtk") ui = ui_gtk::InitGtk() ? "gtk" : "tty";
  MakeView(settings, ui, start_game)
      ->ShowMessage(app::kAppName, app::LoadString(app::IDS_ALREADY_RUNNING));
  return app::kExitAlreadyRunning;
}

}  // namespace

// An exception that gets here is a fault: it ends the program through
// std::terminate, and the crash reporter writes it up.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  CLI::App cli(
      "Brings the updater and the game Tumbly up to date, installs the patches and "
      "starts the game.",
      "updater");
  platform::AddProgramOptions(cli);
  platform::SettingsOptions settings;
  platform::AddSettingsOptions(cli, settings);
  const std::string exit_status =
      "Exit status:\n"
      "  0  every product is current or installed (and the game started, when asked)\n"
      "  1  the update failed: server unreachable, download lost, patch refused, install "
      "failed; or an input file (the --config file) is missing or unreadable\n"
      "  2  bad command line or settings\n"
      "  3  the game could not be started (TumblyBin.exe missing, runner not found)\n"
      "  4  the installation cannot be used: not registered, path refused\n"
      "  5  ended before the update was complete (Cancel, window closed)\n"
      "  6  another updater is running for this installation (it is brought to the front)\n"
      "With --verify or --repair: 0 whole (repaired), 1 not whole or an input file missing, 2 "
      "bad command line, 4 no "
      "installation registered, 6 another updater running";
  cli.footer(exit_status);
  std::string ui;
  cli.add_option("--ui", ui,
                 "front end: gtk (window; the default with a display), tty (terminal) or none "
                 "(errors only)")
      ->check(CLI::IsMember({"gtk", "tty", "none"}));
  bool start_game = false;
  cli.add_flag("--start-game", start_game,
               "start the game as soon as the installation is complete");
  std::string verify_product, repair_product;
  CLI::Option* verify = cli.add_option("--verify", verify_product,
                                       "check the installed PRODUCT (main when not given) "
                                       "against what the publisher signed; exit 0 when whole")
                            ->type_name("[PRODUCT]")
                            ->expected(0, 1);
  cli.add_option("--repair", repair_product,
                 "fetch the full package of PRODUCT (main when not given) and rewrite only what "
                 "--verify finds wrong")
      ->type_name("[PRODUCT]")
      ->expected(0, 1)
      ->excludes(verify);
  // Between an updater and its replacement script only, so not listed.
  std::string confirm_update;
  cli.add_option("--confirm-update", confirm_update, "VERSION:FILE")->group("");
  std::string update_failed;
  cli.add_option("--self-update-failed", update_failed, "VERSION:REASON")->group("");
  if (auto done = platform::ParseCommandLine(cli, argc, argv)) return *done;

  if (auto status = platform::ApplySettingsOptions(settings); !status.ok()) {
    std::cerr << "updater: " << status.message() << "\n";
    return platform::SettingsExitStatus(status);
  }
  // The settings are read here and handed down.
  const platform::Settings& values = platform::CurrentSettings();
  auto modules = CheckSettings(values);
  if (!modules.ok()) {
    std::cerr << "updater: " << modules.message() << "\n";
    return kExitUsage;
  }
  // Before any file or network step: a second updater would share the
  // downloads, the replacement script and the installation with this one.
  auto lock = platform::InstanceLock::Acquire(LockPath(values));
  if (!lock.ok()) {
    std::cerr << "updater: " << lock.message() << "\n";
    return app::kExitUpdateFailed;
  }
  const bool maintenance = cli.count("--verify") != 0 || cli.count("--repair") != 0;
  if (lock->busy()) return RefuseSecondStart(values, lock->path(), maintenance, ui, start_game);
  // The run only says in Dutch that the store cannot be read; say why.
  if (auto registry = platform::DefaultRegistry(); !registry->status().ok()) {
    std::cerr << "updater: " << registry->status().message() << "\n";
  }
  if (auto status = diag::SetCrashReportFolder(values.Get(platform::setting::kDataFolder));
      !status.ok()) {
    std::cerr << "updater: crash reports: " << status.message() << "\n";
  }

  const app::MaintenanceSettings maintenance_settings = ForMaintenance(values, *modules);
  if (cli.count("--verify") != 0) {
    return app::RunVerify(verify_product.empty() ? "main" : verify_product, maintenance_settings,
                          std::cout, std::cerr);
  }
  if (cli.count("--repair") != 0) {
    return app::RunRepair(repair_product.empty() ? "main" : repair_product, maintenance_settings,
                          std::cout, std::cerr);
  }

  if (ui.empty()) ui = ui_gtk::InitGtk() ? "gtk" : "tty";
  if (ui == "gtk" && !ui_gtk::InitGtk()) {
    std::cerr << "updater: --ui gtk: no display could be opened (DISPLAY or WAYLAND_DISPLAY)\n";
    return kExitUsage;
  }
  app::UpdaterDlgOptions options;
  options.probes = app::ProbesFor(
      {values.Get(platform::setting::kGameDirectX), values.Get(platform::setting::kGameRunner)});
  options.arguments = ArgumentsForNewUpdater(settings, ui, start_game);
  if (!confirm_update.empty()) {
    auto pair = SplitVersionPair(confirm_update);
    if (!pair) return UsageError("--confirm-update: VERSION:FILE expected");
    options.confirm_version = pair->first;
    options.confirm_file = pair->second;
  }
  if (!update_failed.empty()) {
    auto pair = SplitVersionPair(update_failed);
    if (!pair) return UsageError("--self-update-failed: VERSION:REASON expected");
    options.failed_version = pair->first;
    options.failed_reason = pair->second;
  }
  std::unique_ptr<app::View> view = MakeView(values, ui, start_game);
  // A failed install may be a damaged installation: the player may have it
  // repaired at once, after the window has closed.
  bool repair = false;
  options.on_install_failed = [&] { repair = view->AskYesNo(kRepairCaption, kRepairOffer); };
  options.lock_fd = lock->fd();
  options.modules = *modules;
  if (ui == "gtk") {
    if (auto status = lock->ListenForRing([&] {
          if (view) view->BringToFront();
        });
        !status.ok()) {
      std::cerr << "updater: " << status.message() << "\n";
    }
  }
  const int result = app::CUpdaterApp(*view, options).Run();
  if (!repair) return result;
  view.reset();
  return app::RunRepair("main", maintenance_settings, std::cout, std::cerr);
}
