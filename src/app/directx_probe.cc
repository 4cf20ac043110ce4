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

std::string FindProgram(const std::string& name) {
  std::unique_ptr<char, decltype(&g_free)> found(g_find_program_in_path(name.c_str()), g_free);
  return found ? std::string(found.get()) : std::string();
}

bool RunnerHas(const DirectXSettings& settings, const std::string& dll) {
  if (auto forced = ForcedAnswer(settings.mode)) return *forced;
  auto argv = platform::GameCommand(settings.runner, kGameExeName, {});
  if (!argv.ok()) return false;
  if (!platform::IsWineCommand(*argv)) return true;
  std::string wine = FindProgram((*argv)[0]);
  return !wine.empty() && HasWineLibrary(wine, dll);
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
    if (fs::is_regular_file(fs::path(folder) / dll, ec)) return true;
  }
  return false;
}

std::uint32_t ProbeDirectInput8(const DirectXSettings& settings) {
  return RunnerHas(settings, "dinput8.dll") ? kDirectInputVersion : 0;
}

std::uint32_t ProbeDirect3D9(const DirectXSettings& settings) {
  return RunnerHas(settings, "d3d9.dll") ? kDirect3DVersion : 0;
}

DirectXProbes ProbesFor(const DirectXSettings& settings) {
  DirectXProbes probes;
  probes.probe_direct_input8 = [settings] { return ProbeDirectInput8(settings); };
  probes.probe_direct3d9 = [settings] { return ProbeDirect3D9(settings); };
  return probes;
}

}  // namespace app
