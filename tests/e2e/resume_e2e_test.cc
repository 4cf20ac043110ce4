// Downloads cut off on the way: the real updater behind a relay that cuts
// the real server's connections. A cut download goes on from its bytes,
// in the same run or the next, and what goes in is checked whole.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "support/cutting_proxy.h"
#include "support/patch_fixture.h"
#include "support/sandbox.h"

namespace e2e {
namespace fs = std::filesystem;
namespace {

using support::CuttingProxy;
using Cut = CuttingProxy::Cut;

constexpr std::size_t kBigSize = 2u << 20;
constexpr char kRetrying[] = "Verbinding verbroken, opnieuw over ";
constexpr char kFullPackageFetched[] =
    "Een bestand van Tumbly was gewijzigd of beschadigd; de volledige versie is opgehaald.";

std::string Noise(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A product not installed yet whose full package is mostly noise (stored:
// two packages of the same size differ only in their bytes), served by the
// real server behind a relay.
class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_box.RegSet(kInstallPathList, "TumblyNL.main", "sz", m_box.install());
    m_box.RegSet(kVersionList, "Updater", "dword", "1");
    Publish(Noise(kBigSize, 1));
    StartServer();
  }

  void Publish(const std::string& big) {
    m_big = big;
    install_testing::WriteZip(m_box.Path("full-1.zip"),
                              {{"data/big.bin", big}, {"Readme.txt", "Tumbly\n"}}, true);
    m_box.AddSignedFile(m_box.Path("full-1.zip"), "main/full-1.zip", "main", 1);
    m_box.WriteManifest("[product TumblyNL/main]\nversion=1\npatch.0=main/full-1.zip\n");
    m_package = fs::file_size(m_box.Path("content/main/full-1.zip"));
  }

  // The server reads its content when it starts; the relay goes in front.
  void StartServer(const std::vector<std::string>& extra = {}) {
    m_server.reset();
    m_server = std::make_unique<Server>(m_box.Path("content"), m_box.Path("server"), extra);
    ASSERT_NE(m_server->port(), 0) << m_server->Log();
    // The self-update goes to the server itself: the relay sees only the
    // product exchange's connections. The relay's address stays, as a
    // server's does.
    m_box.RegSet(kRunParam, "UPDATE_SVR_PORT", "dword", std::to_string(m_server->port()));
    if (!m_proxy) m_proxy = std::make_unique<CuttingProxy>(m_server->port());
    m_proxy->Restart(m_server->port());
    ASSERT_NE(m_proxy->port(), 0);
    m_box.WriteSettings(m_proxy->port(),
                        {"idle_timeout = 1", "retry_delay_ms = 50", "retry_max_delay_ms = 200"});
  }

  RunResult Run(const std::vector<std::string>& args = {}) {
    return m_box.RunUpdater(args, std::chrono::seconds(60));
  }

  void ExpectInstalled(const RunResult& run) {
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(kComplete), std::string::npos) << run.out;
    EXPECT_TRUE(ReadFile(m_box.install() + "/data/big.bin") == m_big);
    EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), "0x00000001 (1)");
  }

  std::uint64_t At(double fraction) const {
    return static_cast<std::uint64_t>(static_cast<double>(m_package) * fraction);
  }

  Sandbox m_box;
  std::unique_ptr<Server> m_server;
  std::unique_ptr<CuttingProxy> m_proxy;
  std::string m_big;
  std::uint64_t m_package = 0;
};

// Closed, reset or gone silent at 30, 60 and 90 %: the run tries again by
// itself, asks for the rest only, and ends current.
TEST_F(ResumeTest, ACutDownloadGoesOnWithinTheRunAndFetchesLittleMore) {
  struct Case {
    double at;
    Cut how;
    // Of the package. A reset makes the client's kernel throw away what
    // it had received but not yet handed over, so those bytes come again.
    double most;
  };
  const Case cases[] = {
      {0.3, Cut::kClose, 1.05}, {0.6, Cut::kReset, 1.05 + 0.6}, {0.9, Cut::kStall, 1.05}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    m_box.RegDelete(kVersionList, "TumblyNL.main");
    fs::remove_all(m_box.install());
    fs::remove_all(m_box.Path("appdata"));
    StartServer();
    m_proxy->CutConnection(0, At(c.at), c.how);
    RunResult run = Run();
    ExpectInstalled(run);
    EXPECT_NE((run.out + run.err).find(kRetrying), std::string::npos) << run.out << run.err;
    EXPECT_GE(m_proxy->Connections(), 2u);
    EXPECT_LE(static_cast<double>(m_proxy->BytesToClient()),
              c.most * static_cast<double>(m_package))
        << m_proxy->BytesToClient() << " for " << m_package << "\n"
        << m_server->Log();
    // The new try asked only for what the client did not have.
    EXPECT_NE(m_server->Log().find(" range 0+" + std::to_string(m_package)), std::string::npos);
    EXPECT_EQ(CountOf(m_server->Log(), " range 0+"), 1) << m_server->Log();
  }
}

// An updater killed in the middle leaves its bytes and their record; the
// next run asks for the rest.
TEST_F(ResumeTest, WhatAKilledRunLeftIsResumedByTheNextRun) {
  m_proxy->CutConnection(0, At(0.5), Cut::kStall);
  m_box.WriteSettings(m_proxy->port(), {"idle_timeout = 30"});
  auto child = m_box.StartUpdater();
  const std::string part = m_box.Path("appdata/main");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  // What reaches the disk lags behind by the writer's buffer.
  while (std::chrono::steady_clock::now() < until && (fs::file_size(part, ec) < At(0.4) || ec)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(fs::file_size(part, ec), At(0.4));
  ASSERT_TRUE(fs::exists(m_box.Path("appdata/main.resume")));
  child->Signal(SIGKILL);
  ASSERT_TRUE(child->Wait().has_value());
  const std::uint64_t first = m_proxy->BytesToClient();

  StartServer();  // a fresh relay, counting from 0
  RunResult run = Run();
  ExpectInstalled(run);
  EXPECT_LE(static_cast<double>(first + m_proxy->BytesToClient()),
            1.05 * static_cast<double>(m_package));
}

// The server's file changed under a resume while keeping its size and
// version: the pieces fail the signature, and the package is fetched whole
// once.
TEST_F(ResumeTest, AResumeOntoChangedBytesFailsItsCheckAndIsFetchedWholeOnce) {
  m_proxy->CutConnection(0, At(0.5), Cut::kClose);
  RunResult cut = Run({"--set", "network.retry_attempts=0"});
  EXPECT_NE(cut.exit_code, 0);
  ASSERT_TRUE(fs::exists(m_box.Path("appdata/main.resume")));

  Publish(Noise(kBigSize, 2));
  ASSERT_EQ(fs::file_size(m_box.Path("content/main/full-1.zip")), m_package);
  StartServer();
  RunResult run = Run();
  ExpectInstalled(run);
  const std::string said = run.out + run.err;
  // One line for the player, the reason for the full package; the refused
  // pieces are only logged.
  EXPECT_EQ(said.find("was refused and deleted"), std::string::npos) << said;
  EXPECT_NE(said.find(kFullPackageFetched), std::string::npos) << said;
  // The rest, then the whole package once more.
  EXPECT_LE(m_proxy->BytesToClient(), m_package + At(0.55));
}

// A server without ranges: a cut download is fetched whole again.
TEST_F(ResumeTest, AServerWithoutRangesFetchesACutDownloadWholeAgain) {
  StartServer({"--no-ranges"});
  // The first connection is the greeting the server closes.
  m_proxy->CutConnection(1, At(0.6), Cut::kClose);
  RunResult run = Run();
  ExpectInstalled(run);
  EXPECT_NE((run.out + run.err).find(kRetrying), std::string::npos);
  EXPECT_GE(m_proxy->BytesToClient(), m_package + At(0.6));
  EXPECT_FALSE(fs::exists(m_box.Path("appdata/main.resume")));
}

// Cuts anywhere, of any kind, one or several in a row: every run ends,
// current or with its message, and what is installed is never other bytes
// than the package's.
TEST_F(ResumeTest, RandomCutsEndCurrentOrWithAMessageAndNeverInstallWrongBytes) {
  std::mt19937 random(20270103);
  const Cut kinds[] = {Cut::kClose, Cut::kReset, Cut::kStall};
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    m_box.RegDelete(kVersionList, "TumblyNL.main");
    fs::remove_all(m_box.install());
    if (round % 2 == 0) fs::remove_all(m_box.Path("appdata"));  // else: what the last left
    StartServer();
    const int cuts = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < cuts; ++i) {
      m_proxy->CutConnection(static_cast<std::size_t>(i), random() % m_package,
                             kinds[random() % 3]);
    }
    RunResult run = Run({"--set", "network.retry_attempts=" + std::to_string(random() % 3)});
    EXPECT_NE(run.exit_code, -1) << "still running";
    const bool current = m_box.RegGet(kVersionList, "TumblyNL.main") == "0x00000001 (1)";
    if (run.exit_code == 0) {
      EXPECT_TRUE(current);
    } else {
      EXPECT_NE(run.err.find(k201), std::string::npos) << run.err;
      EXPECT_FALSE(current);
    }
    const std::string installed = m_box.install() + "/data/big.bin";
    if (fs::exists(installed)) {
      EXPECT_TRUE(ReadFile(installed) == m_big);
    }
  }
}

}  // namespace
}  // namespace e2e
