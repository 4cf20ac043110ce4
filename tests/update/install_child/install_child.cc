// One updater run's install over a sandbox, for the kill-and-rerun test:
// sweeps what a killed run left (as the updater does at its start),
// "downloads" each product whose recorded version is below the served one
// (a copy of the signed patch from SANDBOX/server, as the update server
// sends a file only then), runs CUpdateModule::Install inside SANDBOX/game
// and records versions in the sandbox's registry store.
//
//   install_child SANDBOX [KILL_AT]
//
// With KILL_AT n the process kills itself (SIGKILL, nothing cleaned up) at
// the n-th point: each progress record, each recorded version, each
// staged entry, each game archive member written, each file or archive
// renamed into place by the commit. It prints the number
// of points it passed when it ends normally.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/pack_file.h"
#include "install/zip_extraction.h"
#include "platform/registry.h"
#include "platform/registry_settings.h"
#include "platform/settings.h"
#include "platform/temp_file.h"
#include "platform/wide_string.h"
#include "update/update_module.h"
#include "wire/protocol.h"

using update::CProductNetworkEvent;
using update::CUpdateModule;
using update::CUpdateModuleEvent;
using update::FileProcInfo;
using update::UpdateAction;

namespace {

namespace fs = std::filesystem;

struct Served {
  const char16_t* name;
  std::uint32_t version;
};
constexpr Served kServed[] = {{u"main", 5}, {u"maps", 3}};

long g_kill_at = 0;
long g_points = 0;

void Point() {
  if (++g_points == g_kill_at) ::raise(SIGKILL);
}

class Window : public CUpdateModuleEvent {
 public:
  void OnReserved() override {}
  void OnDownloadEvent(FileProcInfo*) override {}
  void OnFileProcEvent(FileProcInfo*) override { Point(); }
  std::uint32_t OnNeedGetVersion(const char16_t* tpProductName) override {
    return RegGetDword(kVersionListKey, tpProductName);
  }
  void OnNeedSetVersion(const char16_t* tpProductName, std::uint32_t dwVersion) override {
    RegSetDword(kVersionListKey, tpProductName, dwVersion);
    Point();
  }
};

std::string ReadLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: install_child SANDBOX [KILL_AT]\n");
    return 2;
  }
  const fs::path sandbox = fs::absolute(argv[1]);
  g_kill_at = argc == 3 ? std::atol(argv[2]) : 0;

  platform::Settings settings = platform::Settings::Defaults();
  if (!settings.Set(platform::setting::kPublisherKey, ReadLine(sandbox / "key")).ok() ||
      !settings.Set(platform::setting::kDataFolder, (sandbox / "data").string()).ok()) {
    return 2;
  }
  platform::InstallSettings(std::move(settings));
  platform::UseRegistryStore((sandbox / "registry.db").string());
  install::SetExtractHookForTesting([](std::size_t) { Point(); });
  install::SetCommitHookForTesting([](std::size_t) { Point(); });
  Vela3D::PackFile::SetWriteHookForTesting([](std::size_t) { Point(); });

  platform::TempFileSweep sweep;
  sweep.Tree((sandbox / "data").string());
  sweep.Tree((sandbox / "temp").string());
  sweep.Tree((sandbox / "game").string());
  Window window;
  fs::create_directories(sandbox / "temp");
  for (const Served& served : kServed) {
    if (RegGetDword(kVersionListKey, served.name) >= served.version) continue;
    const std::string name = platform::Utf16ToUtf8(served.name);
    fs::copy_file(sandbox / "server" / name, sandbox / "temp" / name,
                  fs::copy_options::overwrite_existing);
  }
  fs::current_path(sandbox / "game");

  UpdateAction action;
  action.dwMode = 1;
  action.szTempPath = platform::Utf8ToUtf16((sandbox / "temp").string());
  action.szProjectName = u"TumblyNL";
  action.szProductName = u"main";
  action.szInstallPath = platform::Utf8ToUtf16((sandbox / "game").string());
  action.dwVersion = window.OnNeedGetVersion(u"main");
  CUpdateModule module(&window);
  module.SetAction(&action);
  wire::ProductInfoAns answer;
  answer.szFileName = u"main";
  answer.dwVersion = std::max(action.dwVersion, kServed[0].version);
  answer.SubProducts[0] = {kServed[1].name, kServed[1].version};
  static_cast<CProductNetworkEvent&>(module).OnProductInfo(answer);
  module.Install();
  std::printf("%ld\n", g_points);
  return 0;
}
