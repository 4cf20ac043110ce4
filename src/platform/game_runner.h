// How the game is started on Linux: through a runner command (wine for the
// Windows build), detached, never through a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform {

// The program's arguments that start `exe_path` with `args`. `runner` is the
// game.runner setting: its words (split as a shell would split them, but no
// shell ever runs) come first, then the executable, then `args`. An empty
// runner means wine for a name ending in ".exe" (any case) and the file
// itself otherwise. Fails on a runner that does not parse.
Result<std::vector<std::string>> GameCommand(std::string_view runner, const std::string& exe_path,
                                             const std::vector<std::string>& args);

// Whether the command runs its program through wine (the runner's program
// is named wine, wine64, wine-stable, ...).
bool IsWineCommand(const std::vector<std::string>& argv);

// Splits a parameter string at spaces ("-a -b" gives two words; runs of
// spaces count as one). No quoting: the game's parameters have none.
std::vector<std::string> SplitParameters(std::string_view parameters);

// The folder part of a path, with its trailing "/"; empty when the path
// names no folder.
std::string FolderOf(const std::string& path);

// Starts the game detached: `exe_path` with the words of `parameters`
// through `runner`, in the executable's own folder, standard streams on
// /dev/null.
Status StartGameDetached(const std::string& exe_path, std::string_view parameters,
                         std::string_view runner);

}  // namespace platform
