// Whether the game can have DirectInput 8 and Direct3D 9. The game is a
// Windows program started through a runner (platform/game_runner.h): under
// wine the probes look for wine and its dinput8.dll and d3d9.dll; a native
// runner brings what the game needs, so the probes pass. The setting
// game.directx forces the answer ("present", "missing"; "auto" looks).
// Both settings come in as a DirectXSettings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace app {

inline constexpr std::uint32_t kDirectInputVersion = 0x800;
inline constexpr std::uint32_t kDirect3DVersion = 0x900;

// The values of the settings game.directx and game.runner.
struct DirectXSettings {
  std::string mode = "auto";
  std::string runner;
};

// 0x800 when the game can create DirectInput 8, else 0.
std::uint32_t ProbeDirectInput8(const DirectXSettings& settings);
// 0x900 when the game can create a Direct3D 9 object, else 0.
std::uint32_t ProbeDirect3D9(const DirectXSettings& settings);

// Why the game cannot have DirectX through its runner ("game.runner is not
// set and wine is not installed", "/usr/bin/wine has no d3d9.dll"); empty
// when both probes pass.
std::string DirectXMissingReason(const DirectXSettings& settings);

// The probes the window runs at start-up: by default those of the default
// settings; the program puts in those of its own, tests their own probes.
struct DirectXProbes {
  std::function<std::uint32_t()> probe_direct_input8 = [] { return ProbeDirectInput8({}); };
  std::function<std::uint32_t()> probe_direct3d9 = [] { return ProbeDirect3D9({}); };
  // Shown with the message when a probe fails.
  std::function<std::string()> missing_reason = [] { return DirectXMissingReason({}); };
};

DirectXProbes ProbesFor(const DirectXSettings& settings);

// What the probes look at, for the tests: whether `dll` is found for the
// wine command `wine_program`, in the folders wine keeps its own Windows
// libraries (beside its installation and in the prefix's system32).
std::vector<std::string> WineLibraryFolders(const std::string& wine_program);
bool HasWineLibrary(const std::string& wine_program, const std::string& dll);

}  // namespace app
