// Install: the install pipeline over the product list. Each downloaded
// patch is checked against the publisher key before anything of it is
// used; an entry's new version is recorded only when its patch went in, so
// a patch that was refused or did not extract is downloaded and installed
// again at the next run, while the old game can still be started.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "diag/report_error.h"
#include "engine/file.h"
#include "filesys/case_resolver.h"
#include "filesys/file_mgr.h"
#include "install/content_manifest.h"
#include "install/file_writer.h"
#include "install/font_install.h"
#include "install/install_path.h"
#include "install/product_config.h"
#include "install/uninstall_log.h"
#include "platform/wide_format.h"
#include "platform/wide_string.h"
#include "update/player_texts.h"
#include "update/update_module.h"

#include "update/resume_record.h"
#include "wire/signature.h"

using filesys::CFileMgr;
using install::InstallFont;
using install::kFontInstallKey;
using install::kPackDirKey;
using install::kPackFileKey;
using install::SplitList;
using install::UninstallLog;

namespace update {
namespace {

constexpr std::size_t kMaxComposedPath = 259;
constexpr std::size_t kMaxPackFolders = 10;

// "%s\%s\%s", each part below the installation folder in the case it has
// on disk: the configuration names files in any case.
std::u16string ProductPath(filesys::CaseResolver& names, const std::u16string& install_path,
                           const std::u16string& product, const std::u16string& item) {
  return names.Resolve(install_path, product + u"/" + item);
}

// Names in ProductConfig.dat come with the patch: one that is absolute or
// climbs out with ".." would reach files outside the product folder.
bool StaysInProductFolder(const std::u16string& item) {
  if (install::IsContainedRelativePath(item)) return true;
  ReportError(ekInvalidValue, esShow, eqContinue, u"Path leads outside the product folder [%s]",
              item);
  return false;
}

// An over-long path is refused, never cut into another valid path.
bool FitsPathLimit(const std::u16string& path) {
  if (path.size() <= kMaxComposedPath) return true;
  ReportError(ekInvalidValue, esShow, eqContinue, u"Path too long [%s]", path);
  return false;
}

}  // namespace

std::uint32_t CUpdateModule::InstalledVersion(int i) const {
  // The other channel's packages may be of any version; only the switch
  // the settings ask for allows that.
  if (m_channel_switch) return 0;
  if (i == 0) return m_action.dwVersion;
  if (m_pModuleEvent == nullptr) return 0;
  return m_pModuleEvent->OnNeedGetVersion(m_szProductName.at(Index(i)).c_str());
}

CUpdateModule::Download CUpdateModule::CheckDownload(int i, Failures* failures) {
  const std::u16string& name = m_szProductName.at(Index(i));
  const std::uint32_t announced = m_dwProductVersion.at(Index(i));
  const std::uint32_t installed = InstalledVersion(i);
  const std::string path = Vela3D::File::ToNativePath(m_szDownloadPath.at(Index(i)));
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // The server sends no file for a product that is current; a newer
    // version without its file means the download was lost.
    if (announced <= installed) return Download::kCurrent;
    failures->details.push_back(platform::FormatWide(
        u"the update of %s to version %d did not arrive", name, static_cast<int>(announced)));
    return Download::kFailed;
  }
  const std::string signed_name = platform::Utf16ToUtf8(name);
  platform::Status status =
      wire::VerifyDownload(path, m_settings.publisher_key, {signed_name, announced, installed});
  if (status.ok()) return Download::kVerified;
  DeleteDownload(path);
  if (m_settings.publisher_key.empty()) {
    failures->no_publisher_key = true;
    failures->details.push_back(platform::Utf8ToUtf16(status.message()));
    return Download::kFailed;
  }
  failures->details.push_back(
      platform::FormatWide(u"the downloaded patch %s was refused and deleted: %s", name,
                           platform::Utf8ToUtf16(status.message())));
  return Download::kFailed;
}

// One message however many products failed: the player's sentence, the
// English details in brackets (the debug log keeps them too).
void CUpdateModule::TellFailures(const Failures& failures) {
  if (failures.details.empty()) return;
  std::u16string details;
  for (const std::u16string& detail : failures.details) {
    if (!details.empty()) details += u"; ";
    details += detail;
  }
  ReportError(ekFunctionFailed, esShow, eqContinue, u"%s (%s)",
              failures.no_publisher_key ? kNoPublisherKeyText : kUpdateNotInstalledText, details);
}

// The manifest a verified patch carries, when it carries one for its own
// product and version (patches built before manifests carry none).
std::optional<install::ContentManifest> CUpdateModule::PatchManifest(int i) const {
  auto manifest =
      install::ReadManifestFromZip(Vela3D::File::ToNativePath(m_szDownloadPath.at(Index(i))));
  if (!manifest.ok()) return std::nullopt;
  if (manifest->product != platform::Utf16ToUtf8(m_szProductName.at(Index(i))) ||
      manifest->version != m_dwProductVersion.at(Index(i))) {
    ReportError(ekInvalidValue, esSilent, eqContinue, u"Content manifest of %s does not match it",
                m_szProductName.at(Index(i)));
    return std::nullopt;
  }
  return std::move(manifest.value());
}

void CUpdateModule::KeepPatchManifest(const install::ContentManifest& manifest) const {
  if (platform::Status s = install::KeepManifest(m_settings.data_folder, manifest); !s.ok()) {
    ReportError(ekFunctionFailed, esSilent, eqContinue, u"Content manifest not kept: %s",
                platform::Utf8ToUtf16(s.message()));
  }
}

void CUpdateModule::InstallFonts() {
  std::u16string value = m_config.GetValue(kFontInstallKey);
  if (value.empty()) return;
  std::vector<std::u16string> fonts;
  SplitList(value.c_str(), &fonts);
  for (const std::u16string& font : fonts) {
    if (!StaysInProductFolder(font)) continue;
    std::u16string path =
        ProductPath(m_pFileMgr->Names(), m_action.szInstallPath, m_action.szProductName, font);
    if (FitsPathLimit(path)) InstallFont(path, m_settings.fonts_folder);
  }
}

void CUpdateModule::PackConfiguredFolders(UninstallLog* log) {
  std::u16string pack_file = m_config.GetValue(kPackFileKey);
  if (pack_file.empty()) return;
  std::u16string pack_dirs = m_config.GetValue(kPackDirKey);
  if (pack_dirs.empty()) return;
  std::vector<std::u16string> items;
  SplitList(pack_dirs.c_str(), &items);
  if (items.size() > kMaxPackFolders) {
    ReportError(ekInvalidValue, esSilent, eqContinue, u"PackDir holds %d folders; %d are packed",
                static_cast<int>(items.size()), static_cast<int>(kMaxPackFolders));
    items.resize(kMaxPackFolders);
  }
  std::vector<std::u16string> folders;
  for (const std::u16string& item : items) {
    if (!StaysInProductFolder(item)) return;
    std::u16string path =
        ProductPath(m_pFileMgr->Names(), m_action.szInstallPath, m_action.szProductName, item);
    if (!FitsPathLimit(path)) return;
    folders.push_back(std::move(path));
  }
  if (!StaysInProductFolder(pack_file)) return;
  std::u16string archive =
      ProductPath(m_pFileMgr->Names(), m_action.szInstallPath, m_action.szProductName, pack_file);
  if (!FitsPathLimit(archive)) return;
  (void)m_pFileMgr->PackFolders(archive.c_str(), folders.data(), log,
                                static_cast<int>(folders.size()));
}

void CUpdateModule::Install() {
  SendFileProcEvent(FILEPROC_START, u" ", 0, 1);
  std::array<Download, kMaxProducts> downloads{};
  const int count = std::min(m_nProductCount, kMaxProducts);
  if (count >= 1) {
    filesys::CaseResolver& names = m_pFileMgr->Names();
    names.Clear();  // a new run: the folders are listed afresh
    Failures failures;
    for (int i = 0; i < count; ++i) downloads[Index(i)] = CheckDownload(i, &failures);
    // A file pieced together over several tries that fails its check may
    // hold bytes of two versions: it is fetched whole, once, in this run.
    for (int i = 0; i < count; ++i) {
      const std::u16string& name = m_szProductName[Index(i)];
      if (downloads[Index(i)] == Download::kFailed &&
          std::find(m_resumed.begin(), m_resumed.end(), name) != m_resumed.end() &&
          m_pModuleEvent != nullptr && m_pModuleEvent->OnNeedFullPackage(name.c_str())) {
        // The player reads why the full package came; the detail is logged.
        for (const std::u16string& detail : failures.details) {
          ReportError(ekFunctionFailed, esSilent, eqContinue, u"%s", detail);
        }
        return;
      }
    }
    std::vector<std::optional<install::ContentManifest>> manifests(Index(count));
    for (int i = 0; i < count; ++i) {
      if (downloads[Index(i)] == Download::kVerified) manifests[Index(i)] = PatchManifest(i);
    }
    // A sub-product's folder may be there in another case than the server
    // spells its name.
    for (int i = 1; i < count; ++i) {
      const std::u16string& name = m_szProductName[Index(i)];
      if (IsSafeDownloadName(name)) {
        m_szTargetPath[Index(i)] = names.Resolve(m_action.szInstallPath, name);
      }
    }
    // What the installation holds now, as the last patch of each product
    // left it: a full package takes out what it no longer lists, and the
    // player's changed files stay.
    std::vector<std::optional<install::ContentManifest>> kept(Index(count));
    for (int i = 0; i < count; ++i) {
      if (!manifests[Index(i)]) continue;
      auto loaded = install::LoadKeptManifest(m_settings.data_folder,
                                              platform::Utf16ToUtf8(m_szProductName[Index(i)]));
      if (loaded.ok()) kept[Index(i)] = std::move(loaded.value());
    }
    std::vector<UninstallLog> logs(Index(count));
    int stale = -1;
    const bool extracted = m_pFileMgr->ExtractZips(m_szDownloadPath.data(), m_szTargetPath.data(),
                                                   logs.data(), count, &stale, &kept);
    m_install_failed = !extracted;
    if (stale >= 0 && m_pModuleEvent != nullptr &&
        m_pModuleEvent->OnNeedFullPackage(m_szProductName[Index(stale)].c_str())) {
      // Nothing went in and nothing is recorded: the window asks for the
      // full package and installs that in this run. The delta patch is of
      // no use any more.
      std::error_code ec;
      std::filesystem::remove(Vela3D::File::ToNativePath(m_szDownloadPath[Index(stale)]), ec);
      TellFailures(failures);
      return;
    }
    if (extracted) {
      for (const auto& manifest : manifests) {
        if (manifest) KeepPatchManifest(*manifest);
      }
      m_pFileMgr->ApplyDeleteList(m_szTargetPath[0], m_action.dwVersion);
      std::u16string config = names.Resolve(m_szTargetPath[0], u"ProductConfig.dat");
      if (CFileMgr::PathExists(config.c_str())) {
        (void)m_config.Load(config);
        InstallFonts();
        PackConfiguredFolders(&logs[0]);
      }
    } else {
      // Whatever arrived did not go in: none of it counts as installed, and
      // the rest of the installation waits for it (the delete list, fonts
      // and packing belong to the patch that did not go in).
      for (int i = 0; i < count; ++i) {
        if (downloads[Index(i)] != Download::kVerified) continue;
        downloads[Index(i)] = Download::kFailed;
        failures.details.push_back(platform::FormatWide(u"the update of %s could not be installed",
                                                        m_szProductName[Index(i)]));
      }
    }
    TellFailures(failures);
  }
  if (m_pModuleEvent == nullptr) {
    ReportError(ekInvalidValue, esShow, eqContinue, u"pModuleEvent is NULL");
    return;
  }
  bool all_in = count >= 1;
  for (int i = 0; i < count; ++i) {
    if (downloads[Index(i)] == Download::kFailed) {
      all_in = false;
      continue;
    }
    m_pModuleEvent->OnNeedSetVersion(m_szProductName[Index(i)].c_str(),
                                     m_dwProductVersion[Index(i)]);
  }
  // Until every product is the channel's, the next run asks for the
  // full packages again.
  if (m_channel_switch && all_in) m_pModuleEvent->OnChannelInstalled(m_served_channel);
  SendFileProcEvent(FILEPROC_COMPLETE, u"", 1, 1);
}

}  // namespace update
