/*
 * Runs the built update-server program as a child process and checks what its operator sees: exit
 * codes, standard output, standard error, and the files it writes or removes. One-shot commands
 * such as keygen, sign and check are run to their end. The serve command stays up as a child, is
 * steered with signals, and is asked over TCP what it serves. Its first output line carries the
 * port, so tests read that line before they connect or send a signal.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/content_folder.h"
#include "support/files.h"
#include "support/nginx_mirror.h"
#include "support/run.h"
#include "support/test_client.h"
#include "wire/protocol.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using support::Child;
using support::ContentFolder;
using support::ReadFile;
using testing::TestClient;

const std::string kProgram = std::string(UPDATER_BINARY_DIR) + "/bin/update-server";

class UpdateServerCliTest : public ::testing::Test {
 protected:
  // Resolves to the folder above the content root, so keys, pid files and data stay out of the
  // tree that is served but go to the same temporary place.
  std::string Path(const std::string& name) const { return m_folder.Path("../" + name); }
  ContentFolder m_folder;
};

TEST_F(UpdateServerCliTest, KeygenSignCheckServeAndStopOnSigterm) {
  auto keygen =
      support::Run({kProgram, "keygen", "--public", Path("pub"), "--secret", Path("sec")});
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
  std::string secret = ReadFile(Path("sec"));
  ASSERT_EQ(secret.size(), 129u);
  // Half of the secret is searched for, so printing only its first part would be caught as well.
  EXPECT_EQ(keygen.out.find(secret.substr(0, 64)), std::string::npos);  // never printed
  // The permissions must be exactly read and write for the owner; any bit for group or others
  // fails the test.
  EXPECT_EQ(std::filesystem::status(Path("sec")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::string payload = m_folder.AddUnsigned("u/TumblyUpdater.exe", 3000);
  auto sign = support::Run({kProgram, "sign", m_folder.Path("u/TumblyUpdater.exe"), "--key",
                            Path("sec"), "--name", "TumblyUpdater.exe", "--version", "4"});
  ASSERT_EQ(sign.exit_code, 0) << sign.err;
  std::string served = ReadFile(m_folder.Path("u/TumblyUpdater.exe"));
  // Signing changes the file in place: the payload stays at the front and the signature block is
  // added behind it. Here 3000 bytes become 3180, the size the check command reports below.
  EXPECT_EQ(served.substr(0, payload.size()), payload);
  m_folder.WriteManifest("[updater]\nversion=4\nfile=u/TumblyUpdater.exe\n");

  auto check =
      support::Run({kProgram, "check", "--root", m_folder.root(), "--public-key", Path("pub")});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_NE(check.out.find("updater version 4: u/TumblyUpdater.exe (3180 bytes)\n"),
            std::string::npos)
      << check.out;

  Child serve(
      {kProgram, "serve", "--root", m_folder.root(), "--port", "0", "--public-key", Path("pub")});
  // Blocks until the server listens, so no client can come too early. Port 0 was asked for, and
  // the number after the last colon is the one the system gave.
  auto listening = serve.ReadLine();
  ASSERT_TRUE(listening.has_value()) << serve.err();
  ASSERT_EQ(listening->rfind("update-server: listening on 127.0.0.1:", 0), 0u) << *listening;
  auto port = static_cast<std::uint16_t>(std::stoi(listening->substr(listening->rfind(':') + 1)));

  {
    TestClient client(port);
    client.Send(wire::BuildUpdaterCheck(2));
    auto packet = client.ReadPacket();
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->header.Cmd, wire::US_UPDATER_NEW);
    EXPECT_EQ(client.Read(served.size()), served);
  }
  auto log = serve.ReadLine();
  ASSERT_TRUE(log.has_value());
  // The 3200 bytes are the 20-byte announcement and the signed file of 3180.
  EXPECT_NE(log->find(" updater updater 2->4 bytes=3200 result=ok"), std::string::npos) << *log;

  TestClient waiting(port);
  waiting.Send(wire::BuildUpdaterCheck(4));
  // Reading the answer first makes sure the connection is accepted and open when the signal
  // arrives. Otherwise it might still be queued, and the line with result=stopped would not be
  // certain.
  ASSERT_TRUE(waiting.ReadPacket().has_value());
  serve.Signal(SIGTERM);
  EXPECT_TRUE(waiting.WaitClosed());
  EXPECT_EQ(serve.Wait(), 0) << serve.err();
  EXPECT_NE(serve.out().find("result=stopped"), std::string::npos) << serve.out();
  EXPECT_NE(serve.err().find("update-server: SIGTERM, stopping\n"), std::string::npos);
}

TEST_F(UpdateServerCliTest, KeygenThatCannotWriteThePublicKeyLeavesNoSecret) {
  std::ofstream(Path("taken.pub")) << "someone else's key\n";
  // The public key fails in two ways: its folder does not exist, or a file of that name is already
  // there. In both the secret must not be left behind, as it would have no public key to go with
  // it, and the existing file must keep its text.
  for (const std::string& public_file : {Path("nofolder/x.pub"), Path("taken.pub")}) {
    auto keygen =
        support::Run({kProgram, "keygen", "--public", public_file, "--secret", Path("s")});
    EXPECT_EQ(keygen.exit_code, 1) << public_file;
    EXPECT_FALSE(std::filesystem::exists(Path("s"))) << public_file;
  }
  EXPECT_EQ(ReadFile(Path("taken.pub")), "someone else's key\n");
}

TEST_F(UpdateServerCliTest, CrashReportGoesToTheDataFolderOfTheSettings) {
  const std::string data = Path("data");
  std::filesystem::create_directories(data);
  m_folder.WriteManifest("[product Tumbly/main]\nversion=1\n");
  Child serve({kProgram, "--set", "folders.data=" + data, "serve", "--root", m_folder.root(),
               "--port", "0"});
  // The listening line shows that the start is complete, so the signal hits a running server and
  // not one still setting itself up.
  ASSERT_TRUE(serve.ReadLine().has_value()) << serve.err();
  serve.Signal(SIGSEGV);
  EXPECT_NE(serve.Wait(), std::optional<int>(0));  // ended by the signal
  std::vector<std::filesystem::path> logs;
  for (const auto& entry : std::filesystem::directory_iterator(data)) logs.push_back(entry.path());
  // Exactly one report is expected, and its size must be more than 100 bytes, so an empty file
  // that was merely created does not pass.
  ASSERT_EQ(logs.size(), 1u) << serve.err();
  EXPECT_EQ(logs[0].extension(), ".log");
  EXPECT_GT(std::filesystem::file_size(logs[0]), 100u);
}

// The version the server announces for Tumbly/main to a client at 0.
std::uint32_t AnnouncedVersion(std::uint16_t port) {
  TestClient client(port);
  client.Send(wire::BuildProductUpdate({u"Tumbly", u"main", 0}));
  auto packet = client.ReadPacket();
  if (!packet || packet->header.Cmd != wire::US_PRODUCT_INFO) return 0;
  return wire::DecodeProductInfoAns(packet->payload).dwVersion;
}

TEST_F(UpdateServerCliTest, SighupReloadsTheContentAndNeverEndsTheServer) {
  m_folder.AddSigned("a.zip", 100, "main", 2);
  m_folder.AddSigned("b.zip", 100, "main", 3);
  m_folder.WriteManifest("[product Tumbly/main]\nversion=2\npatch.0=a.zip\n");
  const std::string pid_file = Path("server.pid");
  // What a start killed while it wrote the pid file left beside it goes;
  // the folder may be shared, so nothing else does.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // The two leftovers differ only in the pid file they belong to. The start must remove the one
  // for server.pid and leave the other, although the process behind both is gone.
  const std::string left = Path(".server.pid.tmp." + std::to_string(gone) + ".0123456789abcdef");
  const std::string other = Path(".other.pid.tmp." + std::to_string(gone) + ".0123456789abcdef");
  std::ofstream(left) << "12";
  std::ofstream(other) << "34";
  Child serve({kProgram, "serve", "--root", m_folder.root(), "--port", "0", "--threads", "2",
               "--pid-file", pid_file});
  auto listening = serve.ReadLine();
  ASSERT_TRUE(listening.has_value()) << serve.err();
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(other));
  auto port = static_cast<std::uint16_t>(std::stoi(listening->substr(listening->rfind(':') + 1)));
  EXPECT_EQ(AnnouncedVersion(port), 2u);

  // A broken tree: logged, the old content keeps serving.
  m_folder.WriteManifest("[product Tumbly/main]\nversion=3\npatch.0=missing.zip\n");
  serve.Signal(SIGHUP);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(AnnouncedVersion(port), 2u);
  // This signal may be handled before or after the manifest is rewritten, so its outcome is open.
  // The reload command that follows is sent after the write and makes sure the good manifest is
  // read.
  serve.Signal(SIGHUP);
  m_folder.WriteManifest("[product Tumbly/main]\nversion=3\npatch.0=b.zip\n");
  auto reload = support::Run({kProgram, "reload", "--pid-file", pid_file});
  EXPECT_EQ(reload.exit_code, 0) << reload.err;
  std::uint32_t version = 0;
  // The reload command returns before the new content is in use, so the version is polled for up
  // to 5 s (100 * 50 ms). Both 2 and 3 are fine on the way; a 0 means the server no longer answers
  // and ends the test at once.
  for (int i = 0; i < 100 && version != 3; ++i) {
    std::this_thread::sleep_for(50ms);
    version = AnnouncedVersion(port);
    ASSERT_NE(version, 0u) << "the server stopped answering: " << serve.err();
  }
  EXPECT_EQ(version, 3u);
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(), 0) << serve.err();
  EXPECT_NE(serve.err().find("update-server: reload failed, still serving the previous content: " +
                             m_folder.Path("manifest.ini") +
                             ": [product Tumbly/main] missing file "
                             "\"missing.zip\"\n"),
            std::string::npos)
      << serve.err();
  EXPECT_NE(serve.err().find("update-server: reloaded "), std::string::npos) << serve.err();
  EXPECT_FALSE(std::filesystem::exists(pid_file));

  // A pid file that names some other program: nothing is signalled.
  std::ofstream(pid_file) << ::getpid() << "\n";
  auto refused = support::Run({kProgram, "reload", "--pid-file", pid_file});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("not an update-server"), std::string::npos) << refused.err;
}

// A pid file that cannot be written stops the start, and says why.
TEST_F(UpdateServerCliTest, APidFileThatCannotBeWrittenEndsTheStartWithItsReason) {
  m_folder.AddSigned("a.zip", 100, "main", 2);
  m_folder.WriteManifest("[product Tumbly/main]\nversion=2\npatch.0=a.zip\n");
  const std::string pid_file = Path("no/such/folder/server.pid");
  Child serve(
      {kProgram, "serve", "--root", m_folder.root(), "--port", "0", "--pid-file", pid_file});
  // The limit of 20 s is for a server that starts in spite of the bad path; it would otherwise run
  // on and hang the test. The text is compared as a whole, so the reason has to be the only line
  // on standard error.
  EXPECT_EQ(serve.WaitOrKill(std::chrono::seconds(20)), 1);
  EXPECT_EQ(serve.err(), "update-server: " + pid_file +
                             ": cannot write the process id: No such file or directory\n");
}

// Waits (at most 10 s) until the server's stderr holds `count` times `text`.
bool WaitForNotice(Child& serve, const std::string& text, int count) {
  for (int i = 0; i < 200; ++i) {
    const std::string& err = serve.err();
    int seen = 0;
    for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++seen;
    if (seen >= count) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(UpdateServerCliTest, AManifestThatServesNothingIsRefusedAtCheckStartAndReload) {
  const std::string manifest = m_folder.Path("manifest.ini");
  struct Case {
    std::string text;
    std::string why;
  } cases[] = {
      {"", "names no product and no updater"},
      {std::string("\x00\xff\x13garbage[[[", 13), "not a text file (a NUL byte at offset 0)"},
  };
  for (const Case& c : cases) {
    m_folder.WriteManifest(c.text);
    const std::vector<std::string> commands[] = {
        {kProgram, "check", "--root", m_folder.root()},
        {kProgram, "serve", "--root", m_folder.root(), "--port", "0"},
    };
    for (const auto& command : commands) {
      // A serve that wrongly accepted the manifest would not return by itself, so the run is
      // limited to 20 s.
      auto run = support::Run(command, std::chrono::seconds(20));
      EXPECT_EQ(run.exit_code, 1) << command[1] << " " << c.why;
      EXPECT_EQ(run.err, "update-server: " + manifest + ": " + c.why + "\n") << command[1];
      EXPECT_EQ(run.out, "") << command[1];
    }
  }

  // A running server keeps what it serves through each of them, and
  // through a manifest that would leave only the updater.
  m_folder.AddSigned("a.zip", 100, "main", 2);
  m_folder.AddSigned("u.exe", 100, "TumblyUpdater.exe", 3);
  m_folder.WriteManifest("[product Tumbly/main]\nversion=2\npatch.0=a.zip\n");
  Child serve({kProgram, "serve", "--root", m_folder.root(), "--port", "0"});
  auto listening = serve.ReadLine();
  ASSERT_TRUE(listening.has_value()) << serve.err();
  auto port = static_cast<std::uint16_t>(std::stoi(listening->substr(listening->rfind(':') + 1)));
  const std::string refused = "update-server: reload failed, still serving the previous content: ";
  int reloads = 0;
  for (const Case& c : cases) {
    m_folder.WriteManifest(c.text);
    serve.Signal(SIGHUP);
    // The count goes up with each signal, so this waits for the answer to the latest one. Only
    // then is the manifest changed again; two signals close together could be handled as one
    // reload.
    ASSERT_TRUE(WaitForNotice(serve, refused, ++reloads)) << c.why << serve.err();
    EXPECT_NE(serve.err().find(refused + manifest + ": " + c.why + "\n"), std::string::npos)
        << serve.err();
    EXPECT_EQ(AnnouncedVersion(port), 2u) << c.why;
  }
  // This manifest is valid in itself, with an existing signed file. It is refused only in
  // comparison with the running content, which serves one product that would vanish.
  m_folder.WriteManifest("[updater]\nversion=3\nfile=u.exe\n");
  serve.Signal(SIGHUP);
  ASSERT_TRUE(WaitForNotice(serve, refused, ++reloads)) << serve.err();
  // The message gives the manifest's path under the resolved root, so the expected text goes
  // through canonical; the two would differ if the temporary folder lies behind a symbolic link.
  EXPECT_NE(serve.err().find(refused + std::filesystem::canonical(m_folder.root()).string() +
                             "/manifest.ini: names no product (the running content serves 1)\n"),
            std::string::npos)
      << serve.err();
  EXPECT_EQ(AnnouncedVersion(port), 2u);
  EXPECT_EQ(serve.err().find("update-server: reloaded"), std::string::npos) << serve.err();
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(), 0) << serve.err();
}

TEST_F(UpdateServerCliTest, CheckMirrorsComparesEachCopysSizeAndSignatureBlock) {
  m_folder.AddSigned("main/full.zip", 5000, "main", 5);
  // The mirror's copies: one right, one of another build of the same size.
  const std::filesystem::path copy = m_folder.scratch() / "copy";
  std::filesystem::create_directories(copy / "main");
  std::filesystem::copy_file(m_folder.Path("main/full.zip"), copy / "main/full.zip");
  ContentFolder other;
  // Same name, size and version as the first folder's file, but with another signature block. A
  // comparison of sizes alone would take this copy for a good one.
  other.AddSigned("main/full.zip", 5000, "main", 5);
  std::filesystem::create_directories(copy / "stale/main");
  std::filesystem::copy_file(other.Path("main/full.zip"), copy / "stale/main/full.zip");
  support::NginxMirror nginx(m_folder.scratch() / "nginx",
                             "    location /m/ { alias " + copy.string() + "/; }\n");
  ASSERT_TRUE(nginx.ok());
  const std::string good = nginx.Base("/m/");
  const std::string stale = nginx.Base("/m/stale/");
  const std::string gone = nginx.Base("/m/nothing/");
  m_folder.WriteManifest("[mirrors]\nurls=" + good + ";" + stale + ";" + gone +
                         "\n[product Tumbly/main]\nversion=5\npatch.0=main/full.zip\n");
  auto plain = support::Run({kProgram, "check", "--root", m_folder.root()});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  // Has to be read before the run with --mirrors, which does send requests to this log.
  EXPECT_EQ(nginx.AccessLog(), "");  // asked only with --mirrors
  auto run = support::Run({kProgram, "check", "--root", m_folder.root(), "--mirrors"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("mirror " + good + "main/full.zip: ok\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("mirror " + stale +
                         "main/full.zip: another signature block than the local file's\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("mirror " + gone + "main/full.zip: HTTP status 404\n"), std::string::npos)
      << run.out;
  // Three copies were asked for and one is right. The stale one and the missing one make up the 2,
  // and either is enough for exit code 1. Each copy still gets its own line on standard output, so
  // one failure does not end the check.
  EXPECT_EQ(run.err, "update-server: 2 mirror copies do not match the content\n");
}

TEST_F(UpdateServerCliTest, BadInputGivesOneLineAndFails) {
  m_folder.AddUnsigned("plain.zip", 10);
  m_folder.WriteManifest("[product Tumbly/main]\nversion=5\npatch.0=plain.zip\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"serve", "--root", m_folder.root(), "--port", "0"},
       "update-server: " + m_folder.Path("manifest.ini") + ": [product Tumbly/main] " +
           m_folder.Path("plain.zip") + ": not signed (no signature block)\n"},
      {{"check", "--root", m_folder.Path("nothere")},
       "update-server: " + m_folder.Path("nothere") + ": not a content folder\n"},
      {{"sign", m_folder.Path("plain.zip"), "--key", Path("nokey"), "--name", "main", "--version",
        "5"},
       "update-server: " + Path("nokey") + ": cannot open key file\n"},
      // The option as it is spelt now, whichever spelling was given.
      {{"sign", m_folder.Path("plain.zip"), "--key", Path("nokey"), "--name", "main",
        "--file-version", "0"},
       "update-server: --file-version must be 1 or more\n"},
  };
  for (auto& c : cases) {
    // With the program put in front, args[1] is the subcommand, which the failure message shows.
    c.args.insert(c.args.begin(), kProgram);
    auto result = support::Run(c.args);
    EXPECT_EQ(result.exit_code, 1) << c.args[1];
    EXPECT_EQ(result.err, c.error);
  }
}

}  // namespace
}  // namespace server
