// The settings INI: the input is the settings file. Loading either fails
// with one line, or gives every integer setting a value inside its range,
// and the settings print (--help) whatever the values are.
#include <cstdint>

#include "fuzz_support.h"
#include "platform/settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto folder = fuzz::FreshFolder("settings");
  fuzz::WriteBytes(folder / "updater.ini", {data, size});
  auto loaded = platform::Settings::Load((folder / "updater.ini").string(), {});
  if (!loaded.ok()) {
    fuzz::Require(loaded.status().message().find('\n') == std::string::npos,
                  "an error is one line");
    return 0;
  }
  for (const auto& info : platform::Settings::All()) {
    if (info.kind == platform::SettingKind::kInteger) {
      auto value = loaded->GetInt(info.key);
      fuzz::Require(value >= info.min && value <= info.max, "integers stay in their range");
    } else {
      (void)loaded->Get(info.key);
    }
  }
  (void)loaded->Describe();
  return 0;
}
