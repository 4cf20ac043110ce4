#include "platform/settings_cli.h"

#include "platform/wide_string.h"

namespace platform {

void AddSettingsOptions(CLI::App& app, SettingsOptions& options) {
  app.add_option("--config", options.config_file,
                 "settings file (default: " + Settings::DefaultFile() + ", if it exists)");
  app.add_option("--set", options.overrides, "override one setting: section.key=value")->take_all();
  app.footer("Settings (--set key=value; defaults shown):\n" + Settings::Defaults().Describe());
}

Status ApplySettingsOptions(const SettingsOptions& options) {
  auto loaded = Settings::Load(options.config_file, options.overrides);
  if (!loaded.ok()) return loaded.status();
  const std::string& code_page = loaded->Get(setting::kCodePage);
  if (!SetAnsiCodePage(code_page)) {
    return Status::Error(std::string(setting::kCodePage) + ": unknown code page \"" + code_page +
                         "\"");
  }
  InstallSettings(std::move(loaded).value());
  return Status::Ok();
}

}  // namespace platform
