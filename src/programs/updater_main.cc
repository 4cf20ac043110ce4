// updater: brings itself and the game up to date, installs the patches and
// starts the game. The front end is the window when a display can be
// opened (--ui gtk), else the terminal (--ui tty), or nothing but errors
// (--ui none, for scripts).
#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/updater_app.h"
#include "diag/crash_reporter.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/settings_cli.h"
#include "ui/gtk/gtk_init.h"
#include "ui/gtk/gtk_view.h"
#include "ui/tty/tty_view.h"

namespace {

using platform::kExitUsage;

// The arguments the replacement script hands to the new updater: the same
// settings and front end, with the settings file named absolutely because
// the new one starts in the installation folder.
std::vector<std::string> ArgumentsForNewUpdater(const platform::SettingsOptions& settings,
                                                const std::string& ui, bool start_game) {
  std::vector<std::string> args;
  if (!settings.config_file.empty()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(settings.config_file, ec);
    args.insert(args.end(), {"--config", ec ? settings.config_file : absolute.string()});
  }
  for (const std::string& item : settings.overrides) args.insert(args.end(), {"--set", item});
  args.insert(args.end(), {"--ui", ui});
  if (start_game) args.emplace_back("--start-game");
  return args;
}

platform::Status CheckSettings() {
  const std::string& directx = platform::CurrentSettings().Get(platform::setting::kGameDirectX);
  if (directx != "auto" && directx != "present" && directx != "missing") {
    return platform::Status::Error(std::string(platform::setting::kGameDirectX) +
                                   " must be auto, present or missing, not \"" + directx + "\"");
  }
  return platform::Status::Ok();
}

std::unique_ptr<app::View> MakeView(const std::string& ui, bool start_game) {
  if (ui == "gtk") {
    ui_gtk::GtkViewOptions options;
    options.news_page = platform::CurrentSettings().Get(platform::setting::kNewsPage);
    options.start_game_at_end = start_game;
    return std::make_unique<ui_gtk::GtkView>(std::move(options));
  }
  ui_tty::TtyOptions options;
  options.quiet = ui == "none";
  options.start_game_at_end = start_game;
  return std::make_unique<ui_tty::TtyView>(options);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli(
      "Brings the updater and the game Tumbly up to date, installs the patches and "
      "starts the game.",
      "updater");
  platform::AddProgramOptions(cli);
  platform::SettingsOptions settings;
  platform::AddSettingsOptions(cli, settings);
  std::string ui;
  cli.add_option("--ui", ui,
                 "front end: gtk (window; the default with a display), tty (terminal) or none "
                 "(errors only)")
      ->check(CLI::IsMember({"gtk", "tty", "none"}));
  bool start_game = false;
  cli.add_flag("--start-game", start_game,
               "start the game as soon as the installation is complete");
  if (auto done = platform::ParseCommandLine(cli, argc, argv)) return *done;

  if (auto status = platform::ApplySettingsOptions(settings); !status.ok()) {
    std::cerr << "updater: " << status.message() << "\n";
    return kExitUsage;
  }
  if (auto status = CheckSettings(); !status.ok()) {
    std::cerr << "updater: " << status.message() << "\n";
    return kExitUsage;
  }
  // The run only says in Dutch that the store cannot be read; say why.
  if (auto registry = platform::DefaultRegistry(); !registry->status().ok()) {
    std::cerr << "updater: " << registry->status().message() << "\n";
  }
  if (auto status = diag::SetCrashReportFolder(); !status.ok()) {
    std::cerr << "updater: crash reports: " << status.message() << "\n";
  }

  if (ui.empty()) ui = ui_gtk::InitGtk() ? "gtk" : "tty";
  if (ui == "gtk" && !ui_gtk::InitGtk()) {
    std::cerr << "updater: --ui gtk: no display could be opened (DISPLAY or WAYLAND_DISPLAY)\n";
    return kExitUsage;
  }
  std::unique_ptr<app::View> view = MakeView(ui, start_game);
  app::UpdaterDlgOptions options;
  options.arguments = ArgumentsForNewUpdater(settings, ui, start_game);
  return app::CUpdaterApp(*view, options).Run();
}
