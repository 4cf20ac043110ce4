// What killed runs of the updater leave behind: temporary files
// (platform/temp_file.h) beside what they were writing. Every run that
// writes starts by sweeping the folders it writes into.
#pragma once

#include <string>

namespace app {

// Sweeps the tree of `install_folder` (the products, the updater script,
// the download folder when it lies inside) and the trees of the data and
// download folders of the settings, walking each folder once. The fonts
// folder, shared with other programs, is swept only for the fonts the
// install copies there, when it copies them.
void SweepLeftovers(const std::string& install_folder);

}  // namespace app
