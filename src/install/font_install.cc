#include "install/font_install.h"

#include <fontconfig/fontconfig.h>

#include "diag/report_error.h"
#include "engine/file.h"
#include "install/install_path.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/registry_settings.h"
#include "platform/temp_file.h"
#include "platform/wide_string.h"

namespace install {
namespace {

constexpr std::size_t kMaxPath = 259;

bool AddToFontconfig(const std::string& path) {
  const auto* file = reinterpret_cast<const FcChar8*>(path.c_str());
  return FcConfigAppFontAddFile(FcConfigGetCurrent(), file) == FcTrue;
}

}  // namespace

void InstallFont(const std::u16string& tpFontPath, const std::string& folder) {
  if (folder.empty() || !platform::CreateFolders(folder)) return;
  std::u16string folder16 = platform::Utf8ToUtf16(folder);
  std::u16string file_name(FileNameOf(tpFontPath));
  std::u16string target = folder16 + u"/" + file_name;
  std::size_t dot = file_name.rfind(u'.');
  std::u16string value_name = dot == std::u16string::npos ? file_name : file_name.substr(0, dot);

  // The folder is shared: only what a killed copy of this font left goes.
  if (!file_name.empty()) platform::TempFileSweep().Beside(Vela3D::File::ToNativePath(target));
  if (target.size() > kMaxPath || file_name.empty() ||
      !platform::CopyFile(Vela3D::File::ToNativePath(tpFontPath),
                          Vela3D::File::ToNativePath(target))) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"Font Copy Failed [%s->%s]", tpFontPath,
                target);
    return;
  }
  if (value_name.size() > kFontValueNameLimit || !RegSetString(kFontsKey, value_name, file_name)) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"Font RegSet Failed [%s/%s]", value_name,
                file_name);
    return;
  }
  if (!AddToFontconfig(Vela3D::File::ToNativePath(target))) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"AddFontResource Failed [%s]", target);
    return;
  }
  // What the font-change broadcast did: let every other program see it.
  // The cache rebuild is left running; a failure to start it only delays
  // that, so it is not reported.
  (void)platform::StartDetached(platform::SpawnRequest({"fc-cache", "--", folder}));
}

}  // namespace install
