#include "app/leftovers.h"

#include "platform/settings.h"
#include "platform/temp_file.h"

namespace app {

void SweepLeftovers(const std::string& install_folder) {
  const platform::Settings& settings = platform::CurrentSettings();
  platform::TempFileSweep sweep;
  // The data folder first: by default it holds the others.
  sweep.Tree(settings.Get(platform::setting::kDataFolder));
  sweep.Tree(settings.Get(platform::setting::kCommonAppData));
  sweep.Tree(install_folder);
}

}  // namespace app
