/*
 * Tells whether the runner that starts the game can give it DirectInput 8 and Direct3D 9, by
 * looking for the DLL files on disk and loading nothing. The version probes and the reason text
 * all rest on WhyMissing, where an empty string means available. A forced mode answers first;
 * otherwise the game command is built and, if it is a Wine command, its program is located and the
 * library folders derived from it are searched. No result is kept, so a later call sees a changed
 * installation.
 */
#include "app/directx_probe.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/game_runner.h"

namespace app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGameExeName = "TumblyBin.exe";

// The forced answer of the setting, or nothing for "auto".
std::optional<bool> ForcedAnswer(const std::string& mode) {
  if (mode == "present") return true;
  if (mode == "missing") return false;
  return std::nullopt;
}

// GLib returns an allocated string or null; the deleter frees it, and null becomes an empty
// result.
std::string FindProgram(const std::string& name) {
  std::unique_ptr<char, decltype(&g_free)> found(g_find_program_in_path(name.c_str()), g_free);
  return found ? std::string(found.get()) : std::string();
}

// Empty when the runner gives the game `dll`, else why not, in words a
// player can act on.
std::string WhyMissing(const DirectXSettings& settings, const std::string& dll) {
  if (auto forced = ForcedAnswer(settings.mode)) {
    return *forced ? std::string() : "game.directx = missing";
  }
  auto argv = platform::GameCommand(settings.runner, kGameExeName, {});
  if (!argv.ok()) return argv.message();
  // Only Wine has folders to search here, so any other runner counts as having the DLL.
  if (!platform::IsWineCommand(*argv)) return {};
  const std::string& program = (*argv)[0];
  std::string wine = FindProgram(program);
  if (wine.empty()) {
    if (settings.runner.find_first_not_of(" \t") == std::string::npos) {
      return "game.runner is not set and wine is not installed";
    }
    return "game runner " + program + " not found";
  }
  if (!HasWineLibrary(wine, dll)) return wine + " has no " + dll;
  return {};
}

void AddArchFolders(const fs::path& wine_lib, std::vector<std::string>& out) {
  for (const char* arch : {"x86_64-windows", "i386-windows"}) {
    out.push_back((wine_lib / arch).string());
  }
}

}  // namespace

std::vector<std::string> WineLibraryFolders(const std::string& wine_program) {
  std::vector<std::string> folders;
  std::error_code ec;
  // Distribution packages put the program in bin/ (often a link or a
  // wrapper) and the libraries under lib*/wine/<arch>-windows.
  for (const fs::path& program : {fs::path(wine_program), fs::canonical(wine_program, ec)}) {
    if (program.empty()) continue;
    fs::path prefix = program.parent_path().parent_path();
    for (const char* lib : {"lib", "lib64", "lib/x86_64-linux-gnu", "lib/i386-linux-gnu"}) {
      AddArchFolders(prefix / lib / "wine", folders);
    }
    AddArchFolders(program.parent_path(), folders);  // the program inside lib*/wine itself
  }
  const char* prefix_env = std::getenv("WINEPREFIX");
  const char* home = std::getenv("HOME");
  // An empty WINEPREFIX counts as unset.
  fs::path prefix = prefix_env != nullptr && *prefix_env != '\0'
                        ? fs::path(prefix_env)
                        : fs::path(home != nullptr ? home : "/") / ".wine";
  folders.push_back((prefix / "drive_c/windows/system32").string());
  folders.push_back((prefix / "drive_c/windows/syswow64").string());
  return folders;
}

bool HasWineLibrary(const std::string& wine_program, const std::string& dll) {
  std::error_code ec;
  for (const std::string& folder : WineLibraryFolders(wine_program)) {
    // With the error code, an absent or unreadable folder is a miss, not an exception.
    if (fs::is_regular_file(fs::path(folder) / dll, ec)) return true;
  }
  return false;
}

std::uint32_t ProbeDirectInput8(const DirectXSettings& settings) {
  return WhyMissing(settings, "dinput8.dll").empty() ? kDirectInputVersion : 0;
}

std::uint32_t ProbeDirect3D9(const DirectXSettings& settings) {
  return WhyMissing(settings, "d3d9.dll").empty() ? kDirect3DVersion : 0;
}

std::string DirectXMissingReason(const DirectXSettings& settings) {
  std::string input = WhyMissing(settings, "dinput8.dll");
  std::string graphics = WhyMissing(settings, "d3d9.dll");
  if (input.empty()) return graphics;
  // A cause shared by both, such as a forced "missing", is told once.
  if (graphics.empty() || graphics == input) return input;
  // Both libraries missing from the same wine: one sentence.
  const std::string tail = " has no dinput8.dll";
  // The size test comes first because the subtraction would wrap on a shorter reason.
  if (input.size() > tail.size() &&
      input.compare(input.size() - tail.size(), tail.size(), tail) == 0) {
    return input + " and no d3d9.dll";
  }
  return input + "; " + graphics;
}

DirectXProbes ProbesFor(const DirectXSettings& settings) {
  DirectXProbes probes;
  // Each lambda owns a copy of the settings, so the probes may outlive the argument.
  probes.probe_direct_input8 = [settings] { return ProbeDirectInput8(settings); };
  probes.probe_direct3d9 = [settings] { return ProbeDirect3D9(settings); };
  probes.missing_reason = [settings] { return DirectXMissingReason(settings); };
  return probes;
}

}  // namespace app
