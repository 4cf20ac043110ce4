/*
 * Drives the updater dialog through its module callbacks and checks what it shows against a
 * recording view, with no real window. Events are built by hand and passed to the product or the
 * self-update interface, and the tests then compare labels, bars, buttons, messages, reports and
 * close requests. Versions go through a registry store in a temporary folder. Two tests also start
 * a product update from its timer against a local socket, one of them with scripted servers.
 * Settings, registry store and event loop are process-wide, so the fixture installs them before
 * the dialog is built and restores them after it is gone.
 */
#include "app/updater_dlg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/string_table.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/wide_string.h"
#include "recording_view.h"
#include "support/scripted_server.h"
#include "support/temp_folder.h"
#include "update/player_texts.h"
#include "wire/protocol.h"

using update::CLauncherModuleEvent;
using update::CUpdateModuleEvent;
using update::DOWNLOAD_CLOSED;
using update::DOWNLOAD_COMPLETE;
using update::DOWNLOAD_CONNECT_FAILED;
using update::DOWNLOAD_CONNECTED;
using update::DOWNLOAD_CONNECTING;
using update::DOWNLOAD_PROGRESS;
using update::DOWNLOAD_RETRY;
using update::FILEPROC_COMPLETE;
using update::FILEPROC_EXTRACT;
using update::FILEPROC_PACK;
using update::FILEPROC_START;
using update::FileProcInfo;

namespace app {
namespace {

using testing::BarState;
using testing::RecordingView;

// Gives each test a fresh folder, recorder and initialised dialog. Tests that need other options
// replace m_dlg or build a dialog of their own beside it.
class UpdaterDlgTest : public ::testing::Test {
 protected:
  UpdaterDlgTest() : m_temp("updater_dlg") {
    // Starting from the defaults and redirecting the three paths keeps registry, application data
    // and downloads inside the temporary folder.
    auto settings = platform::Settings::Defaults();
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and so
    // cannot be used in a constructor.
    EXPECT_TRUE(settings.Set(platform::setting::kRegistryStore, m_temp.File("registry.db")).ok());
    EXPECT_TRUE(settings.Set(platform::setting::kCommonAppData, m_temp.File("appdata")).ok());
    EXPECT_TRUE(settings.Set(platform::setting::kDataFolder, m_temp.File("data")).ok());
    platform::InstallSettings(settings);
    platform::UseRegistryStore(m_temp.File("registry.db"));
    UpdaterDlgOptions options;
    // Without a pause the tests do not have to wait between the dialog's steps.
    options.pause = std::chrono::milliseconds(0);
    m_dlg = std::make_unique<CUpdaterDlg>(m_view, options);
    // Called by hand since no window system does it here. It puts up the starting texts and bars
    // that the tests compare with.
    m_dlg->OnInitDialog();
  }
  ~UpdaterDlgTest() override {
    // The dialog goes first, while its registry store and settings are still the temporary ones.
    // Whatever its destruction sends still reaches a live view, and a quit it may request is
    // cleared below.
    m_dlg.reset();
    platform::UseRegistryStore("");
    platform::InstallSettings(platform::Settings::Defaults());
    // The event loop is shared by the whole process, so a quit left pending by a failed update
    // would carry over into the next test.
    platform::EventLoop::Get().ClearQuit();
  }

  // The dialog implements both module interfaces, and these have method names in common, such as
  // OnDownloadEvent. Calling through one base reference decides whether an event counts as the
  // product's or the self-update's.
  CUpdateModuleEvent& Product() { return *m_dlg; }
  CLauncherModuleEvent& Launcher() { return *m_dlg; }

  // Builds an event as a module would send it. Figures left out are zero; tpName is a product
  // name, which the retry test replaces with a text.
  static FileProcInfo Info(std::uint32_t cmd, std::uint32_t now = 0, std::uint32_t max = 0,
                           std::uint32_t total_now = 0, std::uint32_t total_max = 0) {
    FileProcInfo info;
    info.Cmd = cmd;
    info.tpName = u"main";
    info.dwNow = now;
    info.dwMax = max;
    info.dwTotalNow = total_now;
    info.dwTotalMax = total_max;
    return info;
  }

  support::TempFolder m_temp;
  // Declared before m_dlg because the dialog is constructed with this view; members are destroyed
  // in reverse order, so the view outlives it.
  RecordingView m_view;
  std::unique_ptr<CUpdaterDlg> m_dlg;
};

TEST_F(UpdaterDlgTest, StartsWithTheDownloadTextsOverEmptyBars) {
  EXPECT_EQ(m_view.labels[IDC_FILE_LABEL], u"Download bestanden");
  EXPECT_EQ(m_view.labels[IDC_TOTAL_LABEL], u"Totaal bestanden");
  EXPECT_FALSE(m_view.label_shown[IDC_MESSAGE_LABEL]);
  // A BarState reads minimum, maximum, position: an empty bar is 0 to 100 at 0.
  EXPECT_EQ(m_view.bars[IDC_FILE_PROGRESS], (BarState{0, 100, 0}));
  EXPECT_EQ(m_view.bars[IDC_TOTAL_PROGRESS], (BarState{0, 100, 0}));
  // Starting the game stays off until the completion view switches it on.
  EXPECT_FALSE(m_view.buttons[IDC_START_GAME]);
  EXPECT_TRUE(m_view.buttons[IDC_HOMEPAGE]);
  EXPECT_TRUE(m_view.buttons[IDC_CANCEL]);
  EXPECT_EQ(m_view.title, u"Updater v1.0");
}

TEST_F(UpdaterDlgTest, ProgressIsCheckedPerBarBeforeItIsShown) {
  struct Case {
    std::uint32_t now, max, total_now, total_max;
    // The total bar runs in thousandths of a request: with 1 of 3 done and 4096 of 10000 bytes it
    // is 1000 + 409 (rounded down) out of 3000. The last row would give 1000 + 1000 but stops at
    // its maximum of 1000. A pair whose current value exceeds its maximum is reported and leaves
    // its own bar alone: 5 of 3 keeps the file bar empty, while the total still shows 1000 of
    // 2000.
    BarState file, total;
    std::vector<std::u16string> reports;
  } cases[] = {
      {5, 3, 1, 2, {0, 100, 0}, {0, 2000, 1000}, {u"Updater: dwNow[5] dwMax[3]"}},
      {2, 4, 3, 2, {0, 4, 2}, {0, 100, 0}, {u"Updater: dwNow[3] dwMax[2]"}},
      {0, 0, 0, 0, {0, 0, 0}, {0, 0, 0}, {}},
      // The total counts the requests done and the part of this one's file.
      {4096, 10000, 1, 3, {0, 10000, 4096}, {0, 3000, 1409}, {}},
      {5000, 10000, 0, 1, {0, 10000, 5000}, {0, 1000, 500}, {}},
      {10000, 10000, 1, 1, {0, 10000, 10000}, {0, 1000, 1000}, {}},
  };
  for (const Case& c : cases) {
    // Resets both bars, so a rejected pair shows as 0 to 100 at 0 and not as the figures of the
    // case before.
    m_dlg->OnInitDialog();
    // The recorder collects reports across cases; clearing it limits the comparison to this case.
    m_view.reports.clear();
    FileProcInfo info = Info(DOWNLOAD_PROGRESS, c.now, c.max, c.total_now, c.total_max);
    Product().OnDownloadEvent(&info);
    EXPECT_EQ(m_view.bars[IDC_FILE_PROGRESS], c.file) << c.now << "/" << c.max;
    EXPECT_EQ(m_view.bars[IDC_TOTAL_PROGRESS], c.total) << c.now << "/" << c.max;
    EXPECT_EQ(m_view.reports, c.reports) << c.now << "/" << c.max;
  }
}

// The download bar's label carries the bytes, rate and time left while the
// file comes in; the extraction view shows its own text alone.
TEST_F(UpdaterDlgTest, TheDownloadLabelCarriesTheFiguresUntilExtraction) {
  // Megabytes are decimal and use the Dutch comma: 1200000 of 5000000 bytes reads as 1,2 of 5,0.
  FileProcInfo info = Info(DOWNLOAD_PROGRESS, 1200000, 5000000, 0, 1);
  Product().OnDownloadEvent(&info);
  EXPECT_EQ(m_view.labels[IDC_FILE_LABEL], u"Download bestanden");
  EXPECT_EQ(m_view.details[IDC_FILE_LABEL], u"1,2 van 5,0 MB");  // no rate yet
  info = Info(DOWNLOAD_PROGRESS, 5000000, 5000000, 1, 1);
  Product().OnDownloadEvent(&info);  // the file's end always shows
  // Just the first 14 characters, the byte figures, are compared, because a rate that follows
  // would depend on how fast the test runs.
  EXPECT_EQ(m_view.details[IDC_FILE_LABEL].substr(0, 14), u"5,0 van 5,0 MB");
  FileProcInfo complete = Info(DOWNLOAD_COMPLETE, 1, 1, 1, 1);
  Product().OnDownloadEvent(&complete);
  EXPECT_EQ(m_view.labels[IDC_FILE_LABEL], u"Het bestand wordt uitgepakt.");
  EXPECT_EQ(m_view.details[IDC_FILE_LABEL], u"");
}

TEST_F(UpdaterDlgTest, CodesWithoutAReactionChangeNothingVisible) {
  auto before_bars = m_view.bars;
  auto before_labels = m_view.labels;
  // DOWNLOAD_CLOSED belongs here because no product update is running yet. Once the product timer
  // has started one, the same code ends the run with a message.
  for (std::uint32_t code : {DOWNLOAD_CONNECTING, DOWNLOAD_CONNECTED, DOWNLOAD_CLOSED, 7u}) {
    FileProcInfo info = Info(code, 1, 1, 1, 1);
    Product().OnDownloadEvent(&info);
  }
  for (std::uint32_t code : {0u, FILEPROC_PACK, 4u, 5u, FILEPROC_START, 9u}) {
    FileProcInfo info = Info(code, 1, 1);
    Product().OnFileProcEvent(&info);
  }
  // The self-update phase shows nothing, whatever it sends.
  for (std::uint32_t code : {DOWNLOAD_PROGRESS, DOWNLOAD_CONNECT_FAILED, 7u}) {
    // 5 of 3 would be reported if the product sent it as progress, and a failed connection would
    // close the window. Silence here shows that the self-update interface takes neither path.
    FileProcInfo info = Info(code, 5, 3, 1, 1);
    Launcher().OnDownloadEvent(&info);
  }
  EXPECT_EQ(m_view.bars, before_bars);
  EXPECT_EQ(m_view.labels, before_labels);
  EXPECT_TRUE(m_view.messages.empty());
  EXPECT_TRUE(m_view.reports.empty());
  EXPECT_EQ(m_view.close_requests, 0);
}

// A new try the module makes by itself: said on the message line, the
// bars keep what arrived, nothing closes; the next connection clears it.
TEST_F(UpdaterDlgTest, ARetryIsShownOnTheMessageLineUntilTheNextConnection) {
  FileProcInfo progress = Info(DOWNLOAD_PROGRESS, 600, 1000, 0, 1);
  Product().OnDownloadEvent(&progress);
  const auto bars = m_view.bars;
  // In a retry event tpName carries the line to show. Its figures are not progress: 1 of 5 must
  // not replace the 600 of 1000 already on the file bar.
  FileProcInfo retry = Info(DOWNLOAD_RETRY, 1, 5, 2000);
  retry.tpName =
      u"Verbinding verbroken, opnieuw over 2 s (The update server closed the connection)";
  Product().OnDownloadEvent(&retry);
  EXPECT_TRUE(m_view.label_shown[IDC_MESSAGE_LABEL]);
  EXPECT_EQ(m_view.labels[IDC_MESSAGE_LABEL], retry.tpName);
  EXPECT_EQ(m_view.bars, bars);
  EXPECT_EQ(m_view.close_requests, 0);
  EXPECT_TRUE(m_view.messages.empty());
  FileProcInfo connected = Info(DOWNLOAD_CONNECTED);
  Product().OnDownloadEvent(&connected);
  EXPECT_FALSE(m_view.label_shown[IDC_MESSAGE_LABEL]);
}

TEST_F(UpdaterDlgTest, AFailedProductConnectionShowsTheMessageAndCloses) {
  FileProcInfo info = Info(DOWNLOAD_CONNECT_FAILED);
  Product().OnDownloadEvent(&info);
  ASSERT_EQ(m_view.messages.size(), 1u);
  // The first comparison ties the message to the string table, the second pins the Dutch wording
  // itself, so a changed table entry is noticed too.
  EXPECT_EQ(m_view.messages[0], u"Updater: " + std::u16string(LoadString(IDS_SERVER_UNREACHABLE)));
  EXPECT_EQ(m_view.messages[0],
            u"Updater: Sorry, toegang tot de updateserver is niet gelukt. Probeer het opnieuw.");
  EXPECT_EQ(m_view.close_requests, 1);

  // A null event is reported and otherwise ignored, once by each handler.
  Product().OnDownloadEvent(nullptr);
  Product().OnFileProcEvent(nullptr);
  EXPECT_EQ(m_view.reports,
            (std::vector<std::u16string>{u"Updater: pInfo is NULL", u"Updater: pInfo is NULL"}));
}

TEST_F(UpdaterDlgTest, ExtractionThenCompletionViews) {
  FileProcInfo complete_download = Info(DOWNLOAD_COMPLETE, 1, 1, 1, 1);
  Product().OnDownloadEvent(&complete_download);
  EXPECT_EQ(m_view.labels[IDC_FILE_LABEL], u"Het bestand wordt uitgepakt.");
  EXPECT_EQ(m_view.bars[IDC_FILE_PROGRESS], (BarState{0, 100, 0}));
  // At the end of the download the total bar takes the plain request counts, 1 of 1, not the
  // thousandths used while bytes come in.
  EXPECT_EQ(m_view.bars[IDC_TOTAL_PROGRESS], (BarState{0, 1, 1}));

  FileProcInfo extract = Info(FILEPROC_EXTRACT, 40, 100);
  Product().OnFileProcEvent(&extract);
  EXPECT_EQ(m_view.bars[IDC_FILE_PROGRESS], (BarState{0, 100, 40}));

  // The completion event carries 1 of 1, but the file bar is not redrawn from it and stays where
  // extraction left it, at 40 of 100.
  FileProcInfo done = Info(FILEPROC_COMPLETE, 1, 1);
  Product().OnFileProcEvent(&done);
  EXPECT_EQ(m_view.bars[IDC_FILE_PROGRESS], (BarState{0, 100, 40}));  // kept
  EXPECT_EQ(m_view.bars[IDC_TOTAL_PROGRESS], (BarState{0, 1, 1}));
  EXPECT_TRUE(m_view.label_shown[IDC_MESSAGE_LABEL]);
  EXPECT_EQ(m_view.labels[IDC_MESSAGE_LABEL],
            u"Installatie compleet. Het updateprogramma heeft de installatie van Tumbly op jouw "
            u"computer voltooid. Klik op [Game Start] om Tumbly te starten.");
  EXPECT_TRUE(m_view.buttons[IDC_START_GAME]);
  EXPECT_TRUE(m_view.buttons[IDC_HOMEPAGE]);
  EXPECT_TRUE(m_view.buttons[IDC_CANCEL]);
  EXPECT_EQ(m_dlg->GetState(), CUpdaterDlg::State::kReady);
  EXPECT_TRUE(m_dlg->Succeeded());
}

TEST_F(UpdaterDlgTest, VersionsLiveUnderTheProjectQualifiedName) {
  Product().OnNeedSetVersion(u"main", 7);
  EXPECT_EQ(RegGetDword(kVersionListKey, u"TumblyNL.main"), 7u);
  // Written straight to the registry, so the reading side is checked without relying on
  // OnNeedSetVersion.
  RegSetDword(kVersionListKey, u"TumblyNL.extra", 3);
  EXPECT_EQ(Product().OnNeedGetVersion(u"extra"), 3u);
  // A product with no stored value counts as version 0.
  EXPECT_EQ(Product().OnNeedGetVersion(u"missing"), 0u);

  // The updater's own version is kept under the bare name Updater, without the project prefix, and
  // also starts at 0.
  EXPECT_EQ(Launcher().OnNeedGetVersion(), 0u);
  Launcher().OnNeedSetVersion(9);
  EXPECT_EQ(RegGetDword(kVersionListKey, u"Updater"), 9u);
  EXPECT_EQ(Launcher().OnNeedGetVersion(), 9u);
}

// The installed files are in place but their version cannot be stored:
// the player is told why, no completion text says otherwise, and the run
// ends at once, writing no more product versions. A failed updater version
// says why too.
TEST_F(UpdaterDlgTest, AVersionThatCannotBeStoredIsShownWithItsReasonAndNoCompletion) {
  const std::string store = m_temp.File("locked/registry.db");
  platform::UseRegistryStore(store);
  // Puts a store with version 1 on disk before it is locked, which gives the last check an old
  // value to find.
  RegSetDword(kVersionListKey, u"TumblyNL.main", 1);
  std::filesystem::permissions(store, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  platform::UseRegistryStore(store);  // opened again, now read-only
  Product().OnNeedSetVersion(u"main", 2);
  // Adds no report: the failure for main has already ended the run. The updater's version below is
  // still tried, so four calls leave two reports.
  Product().OnNeedSetVersion(u"maps", 2);
  FileProcInfo done = Info(FILEPROC_COMPLETE, 1, 1);
  Product().OnFileProcEvent(&done);
  Launcher().OnNeedSetVersion(9);
  // Write permission is given back before the store is opened for the last check.
  std::filesystem::permissions(store, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  const std::u16string why = u"registry store: " + platform::Utf8ToUtf16(store) + u" is read-only";
  EXPECT_EQ(m_view.reports, (std::vector<std::u16string>{
                                u"Updater: SimpleSetRegDword(ProductResVer) FAILED: " + why,
                                u"Updater: OnNeedSetVersion(dwVersion) FAILED: " + why}));
  EXPECT_FALSE(m_view.label_shown[IDC_MESSAGE_LABEL]);
  EXPECT_FALSE(m_view.buttons[IDC_START_GAME]);
  EXPECT_TRUE(platform::EventLoop::Get().QuitPending());
  EXPECT_EQ(m_dlg->ExitCode(), kExitUpdateFailed);
  // Opening the store again keeps the check independent of the read-only one. Still finding 1
  // shows that the refused write of 2 left no trace.
  platform::UseRegistryStore(store);
  EXPECT_EQ(RegGetDword(kVersionListKey, u"TumblyNL.main"), 1u);
}

// What the self-update check claims, and what it records, around a new
// updater that failed or has just been put in place.
TEST_F(UpdaterDlgTest, TheSelfUpdateCheckSkipsAVersionThatFailed) {
  // A claimed version equal to the server's answer means nothing to install. In the third row
  // version 3 is claimed to stop another download, and the answer 3 is not recorded since version
  // 1 is what runs; in the fourth the answer 4 differs from the claim and is stored.
  struct Case {
    std::uint32_t failed_version, failed_count;   // in the registry
    std::uint32_t option_failed, option_confirm;  // from the script
    std::uint32_t claimed;                        // sent to the server
    std::uint32_t answer, recorded;               // "current" answer, then the registry
  } cases[] = {
      {0, 0, 0, 0, 1, 1, 1},  // nothing failed
      {3, 1, 0, 0, 1, 1, 1},  // failed once: tried again
      {3, 2, 0, 0, 3, 3, 1},  // failed twice: claimed, never recorded
      {3, 2, 0, 0, 3, 4, 4},  // a newer one is taken as usual
      {0, 0, 3, 0, 3, 3, 1},  // just failed: not again in this run
      {0, 0, 0, 5, 5, 5, 1},  // just put in place: recorded once it confirms
  };
  for (const Case& c : cases) {
    // All three values are written again for each case, because an earlier answer, such as 4, may
    // have been recorded.
    RegSetDword(kVersionListKey, u"Updater", 1);
    RegSetDword(kVersionListKey, kUpdaterFailedVersionValue, c.failed_version);
    RegSetDword(kVersionListKey, kUpdaterFailedCountValue, c.failed_count);
    UpdaterDlgOptions options;
    options.failed_version = c.option_failed;
    options.confirm_version = c.option_confirm;
    // The options are fixed at construction, so each case needs its own dialog. Launcher() looks
    // m_dlg up on every call and therefore reaches the new one.
    m_dlg = std::make_unique<CUpdaterDlg>(m_view, options);
    EXPECT_EQ(Launcher().OnNeedGetVersion(), c.claimed) << c.claimed << " " << c.answer;
    Launcher().OnNeedSetVersion(c.answer);
    EXPECT_EQ(RegGetDword(kVersionListKey, u"Updater"), c.recorded) << c.claimed << " " << c.answer;
  }
}

// A product exchange that fails after connecting (closed, cut short,
// stalled) ends the run like a connection that failed; the CLOSED the
// module sends while it is destroyed is not a second failure.
TEST_F(UpdaterDlgTest, AProductExchangeThatEndsBeforeCompletionShowsTheMessageAndCloses) {
  // A listening socket is enough for the connect to be under way.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the system choose a free one; getsockname reads it back below for the
  // server setting.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // Starts from the current settings, not the defaults, to keep the fixture's temporary paths.
  auto settings = platform::CurrentSettings();
  ASSERT_TRUE(settings.Set(platform::setting::kServerHost, "127.0.0.1").ok());
  ASSERT_TRUE(
      settings.Set(platform::setting::kServerPort, std::to_string(ntohs(address.sin_port))).ok());
  platform::InstallSettings(settings);

  ASSERT_TRUE(RegSetString(kInstallPathListKey, u"TumblyNL.main",
                           platform::Utf8ToUtf16(m_temp.File("install"))));
  // Calling the timer handler directly starts the product update at once; the module exists and
  // the state has changed when it returns.
  m_dlg->OnTimer(kProductTimerId);
  ASSERT_NE(m_dlg->GetUpdateModule(), nullptr);
  EXPECT_EQ(m_dlg->GetState(), CUpdaterDlg::State::kProductUpdate);
  // The figures say 1 of 1, but no DOWNLOAD_COMPLETE came before, so a close still counts as a
  // failure.
  FileProcInfo closed = Info(DOWNLOAD_CLOSED, 1, 1, 1, 1);
  Product().OnDownloadEvent(&closed);
  EXPECT_EQ(m_view.messages, std::vector<std::u16string>{
                                 u"Updater: Sorry, toegang tot de updateserver is niet gelukt. "
                                 u"Probeer het opnieuw."});
  EXPECT_EQ(m_view.close_requests, 1);
  EXPECT_FALSE(m_dlg->Succeeded());
  // Destroys the dialog, and its module with it, while the view can still record. The fixture's
  // own reset then finds nothing left to do.
  m_dlg.reset();
  EXPECT_EQ(m_view.messages.size(), 1u);
  ::close(listener);
}

// However the product exchange fails, the player reads one message, in
// Dutch, with the reason in brackets, and the window closes.
TEST_F(UpdaterDlgTest, AFailedProductExchangeIsToldInOneDutchLineWithItsReason) {
  using update::testing::Pattern;
  using update::testing::ScriptedServer;
  const std::u16string temp = platform::Utf8ToUtf16(m_temp.File("appdata"));
  // Waits for the client's 272-byte request, then announces main with 100000 bytes, the figure
  // that the limits in the cases are measured against.
  const auto announce = [](ScriptedServer& s) {
    s.Expect(272).SendTogether(wire::BuildProductInfo({u"main", 5, 100000, {}}));
  };
  struct Case {
    const char* name;
    std::function<void(ScriptedServer&)> script;  // none: nothing listens
    std::uint64_t max_download_size;
    std::uint64_t free_space;
    int message;
    std::u16string reason;
  };
  const Case cases[] = {
      {"closed in the middle of the file",
       [&](ScriptedServer& s) {
         // 5000 bytes follow the announcement before the close, hence 5,000 of 100,000 in the
         // reason.
         announce(s);
         s.SendTogether(Pattern(5000)).Sleep(100).Close();
       },
       1'000'000, 1'000'000, IDS_SERVER_UNREACHABLE,
       u"The update server closed the connection after 5,000 of 100,000 bytes of main"},
      {"refused", {}, 1'000'000, 1'000'000, IDS_SERVER_UNREACHABLE, u"connection refused"},
      {"above the size limit",
       [&](ScriptedServer& s) {
         // The script does not close the connection, so the failure has to come from the client:
         // 100000 bytes is one more than the limit of 99999.
         announce(s);
         s.Hold();
       },
       99'999, 1'000'000, IDS_DOWNLOAD_TOO_LARGE,
       u"Download refused: main announced with 100000 bytes, above the limit of 99999 bytes"},
      {"above the free space",
       [&](ScriptedServer& s) {
         // Here the size limit of 1000000 lets the file through, and the 1000 bytes of free space
         // are what refuse it.
         announce(s);
         s.Hold();
       },
       1'000'000, 1000, IDS_DISK_FULL,
       u"Download refused: main announced with 100000 bytes, but only 1000 bytes are free in " +
           temp},
  };
  ASSERT_TRUE(RegSetString(kInstallPathListKey, u"TumblyNL.main",
                           platform::Utf8ToUtf16(m_temp.File("install"))));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = 0;
    // Declared outside the branch and before the dialog, so the server is still there when the
    // dialog is destroyed at the end of the case.
    std::unique_ptr<ScriptedServer> server;
    if (c.script) {
      server = std::make_unique<ScriptedServer>();
      c.script(*server);
      server->Start();
      port = server->port();
    } else {
      port = ScriptedServer().port();  // closed again at once
    }
    auto settings = platform::CurrentSettings();
    ASSERT_TRUE(settings.Set(platform::setting::kServerHost, "127.0.0.1").ok());
    ASSERT_TRUE(settings.Set(platform::setting::kServerPort, std::to_string(port)).ok());
    // Must come before the module settings are taken and the dialog is built, so that both follow
    // this case's port.
    platform::InstallSettings(settings);
    UpdaterDlgOptions options;
    options.pause = std::chrono::milliseconds(0);
    options.modules = update::CurrentModuleSettings();
    // The script is a server of the plain protocol: no greeting, no new tries.
    options.modules->network.ranges = false;
    options.modules->network.retry_attempts = 0;
    options.modules->network.max_download_size = c.max_download_size;
    // Replaces the real disk query with a fixed figure for whatever path is asked. The value is
    // captured by copy, so the function does not depend on the case's lifetime.
    options.modules->free_space = [free = c.free_space](const std::string&) {
      return platform::Result<std::uint64_t>(free);
    };
    RecordingView view;
    CUpdaterDlg dlg(view, options);
    dlg.OnInitDialog();
    dlg.OnTimer(kProductTimerId);
    // The deadline turns a run that never closes into failed checks below instead of a test that
    // hangs.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (view.close_requests == 0 && std::chrono::steady_clock::now() < until) {
      // Nothing else runs the event loop here, so its events arrive through this call; the short
      // sleep keeps the wait from spinning.
      platform::EventLoop::Get().PumpPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(view.messages,
              std::vector<std::u16string>{u"Updater: " + std::u16string(LoadString(c.message)) +
                                          u" (" + c.reason + u")"});
    // These failures reach the player as the one message and must not turn up as reports as well.
    EXPECT_EQ(view.reports, std::vector<std::u16string>{});
    EXPECT_EQ(view.close_requests, 1);
  }
}

// The update client shows two of the window's texts itself; they must not
// drift apart from the string table.
TEST(StringTableTest, TheUpdateClientsTextsAreTheTablesOwn) {
  // A plain TEST without the fixture, since loading these texts needs neither a dialog nor a
  // registry store.
  EXPECT_EQ(LoadString(IDS_UPDATER_NOT_UPDATED), update::kUpdaterNotUpdatedText);
  EXPECT_EQ(LoadString(IDS_UPDATE_NOT_INSTALLED), update::kUpdateNotInstalledText);
}

}  // namespace
}  // namespace app
