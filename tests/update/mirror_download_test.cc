// The update module fetching from nginx mirrors that the real update
// server names: a good mirror serves the file and the server sends none of
// its bytes; every bad mirror costs a try at the next one or, at last, the
// server's own bytes, and the file that arrives is always the signed one.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "module_recorder.h"
#include "platform/wide_string.h"
#include "support/content_folder.h"
#include "support/files.h"
#include "support/nginx_mirror.h"
#include "support/ports.h"
#include "support/update_server.h"
#include "update/update_module.h"
#include "wire/signature.h"

namespace update::testing {
namespace {

using Lines = std::vector<std::string>;
using support::ReadFile;
namespace fs = std::filesystem;

// Sets up one signed product update and an nginx whose locations each behave in one way. A test
// publishes a manifest with the mirrors it wants, starts an update server and calls RunUpdate,
// then reads the outcome from the recorded lines, the files in m_temp and the server's access log.
class MirrorDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::EventLoop::Get().ClearQuit();
    m_content.AddSigned("main/4-to-5.zip", 200000, "main", 5);
    m_content.AddSigned("maps/full-2.zip", 3000, "maps", 2);
    m_main = ReadFile(m_content.Path("main/4-to-5.zip"));
    m_maps = ReadFile(m_content.Path("maps/full-2.zip"));
    // A copy with one byte changed: the same size, a broken signature.
    const fs::path damaged = m_content.scratch() / "damaged";
    fs::create_directories(damaged / "main");
    fs::create_directories(damaged / "maps");
    std::string bad = m_main;
    // One flipped bit leaves the size alone, so the damage does not show in the length of the
    // download.
    bad[1000] = static_cast<char>(bad[1000] ^ 0x20);
    support::WriteFile(damaged / "main/4-to-5.zip", bad);
    // The maps file is copied unchanged, so /damaged/ fails for the main file alone.
    support::WriteFile(damaged / "maps/full-2.zip", m_maps);
    fs::create_directories(m_content.scratch() / "empty");
    // nginx puts the rest of the request path straight after the alias. Both the location and the
    // alias end in a slash, so /good/main/4-to-5.zip becomes main/4-to-5.zip below the content
    // root.
    const std::string root = fs::canonical(m_content.root()).string() + "/";
    // /missing/ points at an empty folder, so each file there is a 404. /slow/ sends one byte a
    // second, and /loop/ redirects to itself.
    m_nginx = std::make_unique<support::NginxMirror>(
        m_content.scratch() / "nginx",
        "    location /good/ { alias " + root + "; }\n    location /damaged/ { alias " +
            damaged.string() + "/; }\n    location /missing/ { alias " +
            (m_content.scratch() / "empty").string() + "/; }\n    location /slow/ { alias " + root +
            "; limit_rate 1; }\n    location /loop/ { return 302 /loop/; }\n");
    ASSERT_TRUE(m_nginx->ok());
    // Nothing listens on this port, so connecting to it fails.
    m_dead = "http://127.0.0.1:" + std::to_string(support::UnusedPort()) + "/";

    m_action.dwMode = 1;
    m_action.szTempPath = platform::Utf8ToUtf16(m_temp.string());
    m_action.szProjectName = u"TumblyNL";
    m_action.szProductName = u"main";
    m_action.szInstallPath = u"/games/tumbly";
    m_settings.network.ranges = true;
    m_settings.network.connect_timeout = 5;
    // A transfer below 1000 bytes a second for 2 seconds is given up. At one byte a second /slow/
    // would need days for the main file; with these limits it costs about two seconds.
    m_settings.network.low_speed_limit = 1000;
    m_settings.network.low_speed_time = 2;
    m_settings.publisher_key = wire::PublicKeyToHex(m_content.keys().public_key);
    // The recorder answers 0 for a product not listed here. So main is at 4 and takes patch.4 to
    // version 5, while maps counts as not installed and takes patch.0.
    m_events.versions = {{u"main", 4}};
  }
  void TearDown() override {
    m_module.reset();
    platform::EventLoop::Get().ClearQuit();
  }

  // The argument is a whole [mirrors] section with its final newline, or nothing at all for a
  // server that names no mirrors.
  void Publish(const std::string& mirrors_line) {
    m_content.WriteManifest(mirrors_line +
                            "[product TumblyNL/main]\nversion=5\nsub_products=maps\n"
                            "patch.4=main/4-to-5.zip\n"
                            "[product TumblyNL/maps]\nversion=2\npatch.0=maps/full-2.zip\n");
  }

  void RunUpdate(std::uint16_t port) {
    m_module = std::make_unique<CUpdateModule>(&m_events, m_settings);
    CUpdateModule* module = m_module.get();
    m_window.route = [module](auto... args) { return module->OnSocketNotify(args...); };
    ASSERT_TRUE(m_module->Init(m_window.hwnd()));
    m_module->SetAction(&m_action);
    m_module->Connect(u"127.0.0.1", port);
    // Either line ends the wait, so a failed exchange does not have to run into the pump's time
    // limit. The result is not checked here; the tests look for "complete 4" themselves.
    PumpUntil([&] { return m_events.Has("complete 4") || m_events.Has("closed 4"); });
  }

  support::ContentFolder m_content;
  fs::path m_temp = m_content.scratch() / "appdata";
  std::string m_main;
  std::string m_maps;
  std::unique_ptr<support::NginxMirror> m_nginx;
  std::string m_dead;
  BoxRecorder m_boxes;
  TestWindow m_window;
  ModuleRecorder m_events;
  UpdateAction m_action;
  std::unique_ptr<CUpdateModule> m_module;
  ModuleSettings m_settings = PlainProtocol();
};

TEST_F(MirrorDownloadTest, EveryMirrorFailureEndsCurrentThroughTheNextOrTheServer) {
  const std::string size = std::to_string(m_main.size());
  struct Case {
    std::vector<std::string> mirrors;
    bool from_server;  // the main file's bytes come from the update server
  } cases[] = {
      {{"/good/"}, false},
      {{"/missing/", "/good/"}, false},
      {{"/damaged/", "/good/"}, false},
      {{"/loop/", "dead", "/good/"}, false},
      {{"/slow/", "/good/"}, false},
      {{"/damaged/", "/loop/", "/slow/", "dead"}, true},
  };
  for (const Case& c : cases) {
    std::string urls;
    // "dead" stands for the unused port, whose address is known only at run time. Each address
    // gets a semicolon after it, the last one too.
    for (const std::string& m : c.mirrors) urls += (m == "dead" ? m_dead : m_nginx->Base(m)) + ";";
    SCOPED_TRACE(urls);
    Publish("[mirrors]\nurls=" + urls + "\n");
    support::UpdateServer server(m_content);
    ASSERT_NE(server.port(), 0) << server.Log();
    // The module is destroyed before the lines are cleared, so a last line from it cannot land in
    // this case's record. The temporary folder goes too, or the files of the case before would
    // already be in place.
    m_module.reset();
    fs::remove_all(m_temp);
    m_events.lines.clear();
    const auto start = std::chrono::steady_clock::now();
    RunUpdate(server.port());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(m_events.Lines("complete"), Lines{"complete 4"});
    EXPECT_TRUE(m_boxes.boxes.empty());
    // Compared inside EXPECT_TRUE, so a mismatch does not print some 200000 bytes.
    EXPECT_TRUE(ReadFile(m_temp / "main") == m_main);
    EXPECT_TRUE(ReadFile(m_temp / "maps") == m_maps);
    server.Stop();
    const std::string log = server.AccessLog();
    // In "range 0+0/size" the request starts at offset 0 and the server sends 0 bytes of the file,
    // leaving it to the mirrors.
    EXPECT_NE(log.find("TumblyNL/main 4->5 range 0+0/" + size + " mirrors"), std::string::npos)
        << log;
    // The server's own bytes only when no mirror served them.
    EXPECT_EQ(log.find("TumblyNL/main 4->5 range 0+0/" + size + " mirrors, TumblyNL/maps") ==
                  std::string::npos,
              c.from_server)
        << log;
  }
  EXPECT_NE(m_nginx->AccessLog().find("GET /good/main/4-to-5.zip"), std::string::npos);
}

// The connection rests while a slow mirror serves; a server that closes it
// for that is connected to again, and the exchange ends current.
TEST_F(MirrorDownloadTest, AServerThatClosesTheRestingConnectionIsConnectedToAgain) {
  Publish("[mirrors]\nurls=" + m_nginx->Base("/slow/") + ";" + m_nginx->Base("/good/") + "\n");
  // The server closes after one idle second, while /slow/ is given up only after about two, so the
  // connection is closed before /good/ gets its turn.
  support::UpdateServer server(m_content, {"--idle-timeout", "1"});
  ASSERT_NE(server.port(), 0) << server.Log();
  RunUpdate(server.port());
  EXPECT_EQ(m_events.Lines("complete"), Lines{"complete 4"});
  EXPECT_TRUE(m_boxes.boxes.empty());
  EXPECT_TRUE(ReadFile(m_temp / "main") == m_main);
  EXPECT_TRUE(ReadFile(m_temp / "maps") == m_maps);
  server.Stop();
  // Shows that the server did close the connection; without this the test could pass without a
  // reconnect.
  EXPECT_NE(server.AccessLog().find("idle timeout"), std::string::npos) << server.AccessLog();
}

// An HTTPS mirror whose certificate is not trusted costs a try and the
// server sends the bytes; trusted through the CA file, it serves them.
TEST_F(MirrorDownloadTest, AnHttpsMirrorServesOnlyWithATrustedCertificate) {
  const fs::path tls = m_content.scratch() / "tls";
  ASSERT_EQ(support::NginxMirror::MakeCertificate(tls), "");
  const std::string root = fs::canonical(m_content.root()).string() + "/";
  support::NginxMirror https(tls, "    location /good/ { alias " + root + "; }\n", true);
  ASSERT_TRUE(https.ok());
  Publish("[mirrors]\nurls=" + https.Base("/good/") + "\n");
  const std::string size = std::to_string(m_main.size());
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "not trusted");
    // Each run builds a new module from m_settings, so the CA file has to be set before RunUpdate.
    m_settings.network.ca_file = trusted ? (tls / "cert.pem").string() : "";
    support::UpdateServer server(m_content);
    ASSERT_NE(server.port(), 0) << server.Log();
    m_module.reset();
    fs::remove_all(m_temp);
    m_events.lines.clear();
    RunUpdate(server.port());
    EXPECT_EQ(m_events.Lines("complete"), Lines{"complete 4"});
    EXPECT_TRUE(m_boxes.boxes.empty());
    EXPECT_TRUE(ReadFile(m_temp / "main") == m_main);
    server.Stop();
    const std::string log = server.AccessLog();
    EXPECT_NE(log.find("TumblyNL/main 4->5 range 0+0/" + size + " mirrors"), std::string::npos)
        << log;
    // "range 0+size/size" means that the server sent the whole file itself, which is expected in
    // the untrusted round and in no other.
    EXPECT_EQ(log.find("TumblyNL/main 4->5 range 0+" + size + "/" + size) != std::string::npos,
              !trusted)
        << log;
  }
  // Only the trusted round got as far as a request.
  const std::string requests = https.AccessLog();
  const std::string get = "GET /good/main/4-to-5.zip";
  EXPECT_NE(requests.find(get), std::string::npos) << requests;
  // The first and the last match are at the same place, so there was exactly one request over both
  // rounds. The untrusted round stops in the TLS handshake, before any request is sent.
  EXPECT_EQ(requests.find(get), requests.rfind(get)) << requests;
}

TEST_F(MirrorDownloadTest, WithoutMirrorsOnEitherSideTheServerSendsTheBytes) {
  for (bool server_has_mirrors : {false, true}) {
    SCOPED_TRACE(server_has_mirrors ? "updater with mirrors off" : "server without mirrors");
    Publish(server_has_mirrors ? "[mirrors]\nurls=" + m_nginx->Base("/good/") + "\n" : "");
    // The first round has mirrors on in the updater but none in the manifest; the second names a
    // working mirror and turns them off in the updater.
    m_settings.network.mirrors = !server_has_mirrors;
    support::UpdateServer server(m_content);
    ASSERT_NE(server.port(), 0) << server.Log();
    m_module.reset();
    fs::remove_all(m_temp);
    m_events.lines.clear();
    RunUpdate(server.port());
    EXPECT_EQ(m_events.Lines("complete"), Lines{"complete 4"});
    EXPECT_TRUE(ReadFile(m_temp / "main") == m_main);
    server.Stop();
    const std::string size = std::to_string(m_main.size());
    // The comma after the size matters: an entry that left the file to mirrors has " mirrors" in
    // that place.
    EXPECT_NE(server.AccessLog().find("TumblyNL/main 4->5 range 0+" + size + "/" + size + ", "),
              std::string::npos)
        << server.AccessLog();
  }
  EXPECT_EQ(m_nginx->AccessLog().find("GET "), std::string::npos);
}

}  // namespace
}  // namespace update::testing
