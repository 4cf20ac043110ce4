/*
 * Checks an installed product against a content manifest and, for a repair, writes back what
 * differs. RunVerify uses the manifest kept on disk. RunRepair first tries RepairByRanges, which
 * fetches single entries of the full package, and when that gives no answer it downloads the whole
 * package through FullPackageDownload. Both ways end in RepairFrom, which verifies, repairs,
 * verifies again and only then records the version. The functions return exit statuses and write
 * their findings to the streams they are given.
 */
#include "app/maintenance.h"

#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <memory>
#include <optional>

#include "app/leftovers.h"
#include "app/updater_dlg.h"
#include "engine/worker_pool.h"
#include "filesys/case_resolver.h"
#include "install/partial_package.h"
#include "install/repair.h"
#include "install/verify.h"
#include "platform/event_loop.h"
#include "platform/file_system.h"
#include "platform/registry_settings.h"
#include "platform/wide_string.h"
#include "update/range_fetch.h"
#include "update/resume_record.h"
#include "update/update_module.h"
#include "wire/signature.h"

using update::CUpdateModule;
using update::CUpdateModuleEvent;
using update::DOWNLOAD_CLOSED;
using update::DOWNLOAD_COMPLETE;
using update::DOWNLOAD_CONNECT_FAILED;
using update::DOWNLOAD_CONNECTED;
using update::DOWNLOAD_PROGRESS;
using update::FileProcInfo;
using update::UpdateAction;

namespace app {
namespace {

constexpr int kWhole = 0;
constexpr int kNotWhole = 1;
constexpr int kUsage = 2;

// The same value name is used under the install path list and the version list: project name, a
// dot, product name.
std::u16string ValueName(const std::string& product) {
  return std::u16string(kProjectName) + u"." + platform::Utf8ToUtf16(product);
}

struct Installation {
  std::string install_folder;
  std::string product_folder;
  std::uint32_t version = 0;
};

// Only the main product has a registered folder; another product is looked for in a folder of its
// own name beneath it. The single failure is a missing main folder: the version is passed on as
// read, so callers judge it themselves.
platform::Result<Installation> FindInstallation(const std::string& product) {
  Installation found;
  const std::string main_product = platform::Utf16ToUtf8(kProductName);
  found.install_folder =
      platform::Utf16ToUtf8(RegGetString(kInstallPathListKey, ValueName(main_product)));
  if (found.install_folder.empty()) {
    return platform::Status::Error("no installation is registered");
  }
  // A sub-product's folder, in whatever case it is there, as the install finds it.
  found.product_folder =
      product == main_product
          ? found.install_folder
          : filesys::CaseResolver().Resolve(found.install_folder, platform::Utf8ToUtf16(product));
  found.version = RegGetDword(kVersionListKey, ValueName(product));
  return found;
}

// The name becomes part of file paths and of a registry value name, so separators, colons and the
// two dot folders are refused, as is an empty name. The longest name let through is 62 bytes.
bool GoodProductName(const std::string& product) {
  return !product.empty() && product.size() < 63 && product != "." && product != ".." &&
         product.find_first_of("/\\:") == std::string::npos;
}

// Files the player changed are listed after the faults, but Summary does not count them among the
// faults.
void PrintReport(const install::VerifyReport& report, std::ostream& out) {
  for (const install::VerifyFault& fault : report.faults) {
    out << install::DescribeFault(fault) << "\n";
  }
  for (const std::string& name : report.player_changed) {
    out << "changed by the player (left alone): " << name << "\n";
  }
}

// "1 file", "2 files".
std::string Count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Reads for example "1 file and 2 archive members checked, 0 faults".
std::string Summary(const install::VerifyReport& report) {
  return Count(report.files, "file", "files") + " and " +
         Count(report.members, "archive member", "archive members") + " checked, " +
         Count(report.faults.size(), "fault", "faults");
}

// Builds a new routing on each call, so the check after a repair does not reuse the one the repair
// worked with.
install::VerifyReport Check(const install::ContentManifest& manifest,
                            const Installation& installation,
                            const std::vector<std::string>& retired) {
  install::InstallRouting routing(installation.install_folder, installation.product_folder);
  return install::VerifyInstallation(manifest, routing, Vela3D::WorkerPool::Shared(), retired);
}

// The publisher's names that `now` no longer lists: those the kept
// manifests named before it, and those of `earlier` (the kept manifest a
// full package is about to replace).
std::vector<std::string> Retired(const MaintenanceSettings& settings, const std::string& product,
                                 const install::ContentManifest* earlier,
                                 const install::ContentManifest& now) {
  auto retired = install::LoadRetiredNames(settings.modules.data_folder, product);
  // A list of retired names that cannot be loaded counts as empty, so the run goes on with the
  // names `earlier` supplies, if there are any.
  return install::RetiredNames(retired.ok() ? retired.value() : std::vector<std::string>{}, earlier,
                               now);
}

// Runs the product exchange with version 0 for the product, to its end.
class FullPackageDownload : public platform::MessageTarget, public CUpdateModuleEvent {
 public:
  FullPackageDownload(std::string product, const MaintenanceSettings& settings)
      : m_product(std::move(product)), m_settings(settings) {
    m_hwnd = platform::EventLoop::Get().AddTarget(this);
  }
  ~FullPackageDownload() override {
    // The module goes first, because Init gave it the window handle that is removed next.
    m_module.reset();
    platform::EventLoop::Get().RemoveTarget(m_hwnd);
  }

  // The download folder and the announced version; false when the server
  // could not be reached or the exchange broke off.
  bool Run(const Installation& installation) {
    const std::string& temp = m_settings.download_folder;
    (void)platform::CreateFolders(temp);
    // The action is a member, not a local, because the module is given its address and outlives
    // this call: the caller still asks it for the path and version.
    m_action.dwMode = 1;
    m_action.szServerHost = platform::Utf8ToUtf16(m_settings.server_host);
    m_action.wServerPort = m_settings.server_port;
    m_action.szProjectName = std::u16string(kProjectName);
    m_action.szProductName = platform::Utf8ToUtf16(m_product);
    m_action.szInstallPath = platform::Utf8ToUtf16(installation.install_folder);
    m_action.szTempPath = platform::Utf8ToUtf16(temp);
    m_module = std::make_unique<CUpdateModule>(this, m_settings.modules);
    // The module needs its window handle and its action before it connects.
    if (!m_module->Init(m_hwnd)) return false;
    m_module->SetAction(&m_action);
    m_module->Connect(m_action.szServerHost.c_str(), m_action.wServerPort);
    // Blocks here while socket messages reach the module through OnMessage; OnDownloadEvent ends
    // the loop. After that m_complete tells a finished download from a failed or closed
    // connection.
    platform::EventLoop::Get().RunModal();
    return m_complete;
  }
  // Valid only after Run has created the module, and only while this object lives.
  CUpdateModule& Module() { return *m_module; }
  bool Connected() const { return m_connected; }

 private:
  void OnMessage(const platform::Message& message) override {
    if (message.message != platform::WM_SOCKET_NOTIFY || !m_module) return;
    std::intptr_t result = 0;
    m_module->OnSocketNotify(message.hwnd, message.message, message.wparam, message.lparam, &result,
                             0);
  }
  void OnReserved() override {}
  void OnDownloadEvent(FileProcInfo* info) override {
    if (info == nullptr || m_ended) return;
    // Progress is drawn only on a terminal, and a total of zero is skipped because it is the
    // divisor. The product is taken in 64 bits: 50,000,000 bytes times 100 no longer fits in 32.
    if (info->Cmd == DOWNLOAD_PROGRESS && m_terminal && info->dwTotalMax != 0) {
      const int percent =
          static_cast<int>(static_cast<std::uint64_t>(info->dwTotalNow) * 100 / info->dwTotalMax);
      // Many reports fall within one percent, so a line is written only when the number changes.
      // The carriage return overwrites the previous one, and 100 ends the line.
      if (percent != m_percent) {
        m_percent = percent;
        std::fprintf(stderr, "\rdownloading the full package: %3d%%%s", percent,
                     percent >= 100 ? "\n" : "");
      }
    }
    if (info->Cmd == DOWNLOAD_COMPLETE) m_complete = true;
    if (info->Cmd == DOWNLOAD_CONNECTED) m_connected = true;
    // Each of these three is final. m_ended makes later events return at the top, so the modal
    // loop is ended once.
    if (info->Cmd == DOWNLOAD_COMPLETE || info->Cmd == DOWNLOAD_CONNECT_FAILED ||
        info->Cmd == DOWNLOAD_CLOSED) {
      m_ended = true;
      platform::EventLoop::Get().EndModal(0);
    }
  }
  void OnFileProcEvent(FileProcInfo*) override {}
  std::uint32_t OnNeedGetVersion(const char16_t* product_name) override {
    // Asking as a new install brings the full package of the product.
    if (product_name != nullptr && platform::Utf16ToUtf8(product_name) == m_product) return 0;
    return RegGetDword(kVersionListKey, ValueName(platform::Utf16ToUtf8(product_name)));
  }
  // Nothing is recorded during the download: RepairFrom writes the version itself, after its
  // second verify.
  void OnNeedSetVersion(const char16_t*, std::uint32_t) override {}

  std::string m_product;
  MaintenanceSettings m_settings;
  platform::WindowHandle m_hwnd = platform::kNoWindow;
  UpdateAction m_action;
  std::unique_ptr<CUpdateModule> m_module;
  bool m_complete = false;
  bool m_ended = false;
  // Lets RunRepair tell a server that answered without completing the exchange from one that was
  // never reached.
  bool m_connected = false;
  bool m_terminal = ::isatty(STDERR_FILENO) != 0;
  // No percentage equals -1, so the first report is printed even at 0.
  int m_percent = -1;
};

// Verifies against `manifest`, writes back what is wrong from the package
// (`zip`, or the entries `partial` fetched, which are fetched here), then
// records the version once a second verify finds the installation whole.
int RepairFrom(const std::string& zip, const install::ContentManifest& manifest,
               install::PartialPackage* partial, const std::string& product,
               const MaintenanceSettings& settings, const Installation& installation,
               std::ostream& out, std::ostream& err) {
  // Has to be read before KeepManifest below stores the new one: names that only the old manifest
  // lists count as retired in both verifies.
  auto kept = install::LoadKeptManifest(settings.modules.data_folder, product);
  const std::vector<std::string> retired =
      Retired(settings, product, kept.ok() ? &kept.value() : nullptr, manifest);
  install::RepairSummary summary;
  {
    // This routing serves the first verify, the choice of entries and the repair, and ends with
    // the block. The second verify makes its own.
    install::InstallRouting routing(installation.install_folder, installation.product_folder);
    install::VerifyReport before =
        install::VerifyInstallation(manifest, routing, Vela3D::WorkerPool::Shared(), retired);
    PrintReport(before, out);
    // Every entry is checked before a byte of the installation changes.
    if (partial != nullptr) {
      // With a partial package the file does not hold the entries yet. They are fetched for the
      // faults just found, and a failure returns before the repair has started.
      if (auto s = partial->Fetch(install::EntriesToRepair(manifest, routing, before)); !s.ok()) {
        err << "updater: --repair: " << s.message() << "; nothing was changed\n";
        return kNotWhole;
      }
    }
    auto repaired = partial == nullptr
                        ? install::RepairInstallation(zip, manifest, routing, before)
                        : install::RepairInstallation(zip, manifest, routing, before, true);
    if (!repaired.ok()) {
      err << "updater: --repair: " << repaired.message() << "\n";
      return kNotWhole;
    }
    summary = repaired.value();
  }
  // The repair's own success is not taken as proof: this second verify decides whether the version
  // may be recorded.
  install::VerifyReport after = Check(manifest, installation, retired);
  out << "repaired " << Count(summary.files, "file", "files") << " and "
      << Count(summary.members, "archive member", "archive members") << ", rebuilt "
      << Count(summary.archives, "archive", "archives") << "\n";
  if (!after.Whole()) {
    PrintReport(after, out);
    out << product << " version " << manifest.version << ": " << Summary(after)
        << " remain; the version is not recorded\n";
    return kNotWhole;
  }
  // A manifest that cannot be kept is reported but does not fail the run, since the files have
  // been found whole. The version is still recorded below.
  if (auto s = install::KeepManifest(settings.modules.data_folder, manifest); !s.ok()) {
    err << "updater: --repair: the content manifest was not kept: " << s.message() << "\n";
  }
  // Without the recorded version the run counts as failed, although the files themselves were
  // verified whole.
  if (!RegSetDword(kVersionListKey, ValueName(product), manifest.version)) {
    err << "updater: --repair: the version could not be recorded: "
        << platform::LastRegistryFailure() << "\n";
    return kNotWhole;
  }
  out << product << " version " << manifest.version << ": " << Summary(after)
      << "; the installation is whole\n";
  return kWhole;
}

// The repair by ranges: only the entries of what verify finds wrong come
// over the network. Null when it cannot be done so (no ranges, or a
// package without a separately signed manifest): the caller then fetches
// the whole package.
std::optional<int> RepairByRanges(const std::string& product, const MaintenanceSettings& settings,
                                  const Installation& installation, std::ostream& out,
                                  std::ostream& err) {
  // From here on an empty result sends RunRepair to the whole download, while a status is final
  // and stops it from trying.
  auto key = wire::ParsePublicKey(settings.modules.publisher_key);
  if (!key.ok()) return std::nullopt;  // the whole download says why
  update::RangeTarget target;
  target.host = settings.server_host;
  target.port = settings.server_port;
  target.project = std::u16string(kProjectName);
  target.product = platform::Utf8ToUtf16(product);
  auto connected = update::RangeFetcher::Connect(target);
  if (connected.outcome != update::RangeFetcher::Outcome::kReady) return std::nullopt;
  update::RangeFetcher& fetcher = *connected.fetcher;
  const std::uint32_t announced = fetcher.version();
  if (announced == 0) return std::nullopt;
  // An older package ends the repair instead of falling back to the whole download. The same
  // version passes, as a repair usually needs just that: installed 7 and announced 7 goes on.
  if (announced < installation.version) {
    err << "updater: --repair: the full package is version " << announced
        << ", older than the installed version " << installation.version
        << "; nothing was changed\n";
    return kNotWhole;
  }
  (void)platform::CreateFolders(settings.download_folder);
  const std::string path = settings.download_folder + "/" + product + ".repair";
  // Declared before the opened package, so it is destroyed after it: the file is unlinked on every
  // later return, once the package object is gone.
  struct Remover {
    std::string path;
    ~Remover() { (void)::unlink(path.c_str()); }
  } remover{path};
  auto opened =
      install::PartialPackage::Open(path, fetcher.file_size(),
                                    [&fetcher](std::uint64_t offset, std::uint64_t length, int fd) {
                                      // The fetcher is captured by reference. It belongs to
                                      // `connected`, which is declared earlier and so outlives the
                                      // package that calls this.
                                      return fetcher.Fetch(offset, length, fd);
                                    },
                                    key.value(), {product, announced});
  // An unsigned manifest only rules out the repair by ranges, so the whole package gets its turn.
  // A refused package is a final answer.
  if (opened.outcome == install::PartialPackage::Outcome::kUnsigned) return std::nullopt;
  if (opened.outcome == install::PartialPackage::Outcome::kRefused) {
    err << "updater: --repair: the full package was refused: " << opened.message
        << "; nothing was changed\n";
    return kNotWhole;
  }
  return RepairFrom(path, opened.package->manifest(), opened.package.get(), product, settings,
                    installation, out, err);
}

}  // namespace

int RunVerify(const std::string& product, const MaintenanceSettings& settings, std::ostream& out,
              std::ostream& err) {
  // The name is checked before it is used to build registry names and paths.
  if (!GoodProductName(product)) {
    err << "updater: --verify " << product << ": not a product name\n";
    return kUsage;
  }
  auto installation = FindInstallation(product);
  if (!installation.ok()) {
    err << "updater: --verify: " << installation.message() << "\n";
    return kExitInstallation;
  }
  // Verify works without the network, so it depends on the manifest an earlier install or repair
  // kept. Without one it cannot judge the files and returns the status for not whole.
  auto manifest = install::LoadKeptManifest(settings.modules.data_folder, product);
  if (!manifest.ok()) {
    err << "updater: --verify: no content manifest is kept for " << product << " ("
        << manifest.message() << "); updater --repair " << product << " brings one\n";
    return kNotWhole;
  }
  // No earlier manifest is passed, because the kept one is itself the current list here. Only the
  // stored retired names count.
  install::VerifyReport report = Check(manifest.value(), installation.value(),
                                       Retired(settings, product, nullptr, manifest.value()));
  PrintReport(report, out);
  out << product << " version " << manifest->version << ": " << Summary(report)
      << (report.Whole() ? "; the installation is whole\n" : "\n");
  return report.Whole() ? kWhole : kNotWhole;
}

int RunRepair(const std::string& product, const MaintenanceSettings& settings, std::ostream& out,
              std::ostream& err) {
  if (!GoodProductName(product)) {
    err << "updater: --repair " << product << ": not a product name\n";
    return kUsage;
  }
  auto installation = FindInstallation(product);
  if (!installation.ok()) {
    err << "updater: --repair: " << installation.message() << "\n";
    return kExitInstallation;
  }
  // Runs once the install folder is known and before either way of repairing writes its own files.
  SweepLeftovers(installation->install_folder);
  // Tests whether there is a status, not its value: a successful repair returns 0 and still ends
  // the run here.
  if (auto ranged = RepairByRanges(product, settings, installation.value(), out, err)) {
    return *ranged;
  }
  // Lives until the function returns, because the module it owns is asked for the path and version
  // after the download.
  FullPackageDownload download(product, settings);
  const std::string no_package =
      "updater: --repair: the update server has no full package "
      "(patch.0) for " +
      product + "; nothing was changed\n";
  if (!download.Run(installation.value())) {
    // A server that answers but refuses version 0 has no full package.
    err << (download.Connected() ? no_package
                                 : "updater: --repair: the update server could not be reached\n");
    return kNotWhole;
  }
  CUpdateModule& module = download.Module();
  const std::string zip = platform::Utf16ToUtf8(module.GetDownloadPath(0));
  const std::uint32_t announced = module.GetProductVersion(0);
  // Set up before the checks that follow, so the downloaded package is deleted on each return
  // below, after success as well as after a refusal.
  struct Remover {
    std::string path;
    ~Remover() { update::DeleteDownload(path); }
  } remover{zip};
  // The exchange can complete without leaving a file, which gets the same message as a server that
  // refused version 0.
  if (!platform::Exists(zip)) {
    err << no_package;
    return kNotWhole;
  }
  // The test for zero also protects the subtraction below, where 0 - 1 would wrap to the largest
  // unsigned value.
  if (announced == 0 || announced < installation->version) {
    err << "updater: --repair: the full package is version " << announced
        << ", older than the installed version " << installation->version
        << "; nothing was changed\n";
    return kNotWhole;
  }
  // The signature is checked before the zip is opened for its manifest. For an announced version
  // 12 the expected values are the product, 12 and 11.
  if (auto s = wire::VerifyDownload(zip, settings.modules.publisher_key,
                                    {product, announced, announced - 1});
      !s.ok()) {
    err << "updater: --repair: the full package was refused: " << s.message() << "\n";
    return kNotWhole;
  }
  // The manifest must name the product and version that were announced, since RepairFrom records
  // the version from the manifest and not from the server's answer.
  auto manifest = install::ReadManifestFromZip(zip);
  if (!manifest.ok() || manifest->product != product || manifest->version != announced) {
    err << "updater: --repair: the full package carries no content manifest of " << product
        << " version " << announced << "; nothing was changed\n";
    return kNotWhole;
  }
  // The null package tells RepairFrom that the zip is complete and nothing more has to be fetched.
  return RepairFrom(zip, manifest.value(), nullptr, product, settings, installation.value(), out,
                    err);
}

}  // namespace app
