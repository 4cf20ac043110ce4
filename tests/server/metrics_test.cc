// The server's metrics: counts that match a scripted run of the real
// server, in a text format Prometheus' own checker passes, on a responder
// that answers GET /metrics only.
#include "server/metrics.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "support/content_folder.h"
#include "support/files.h"
#include "support/run.h"
#include "support/temp_folder.h"
#include "support/test_client.h"
#include "wire/protocol.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using support::Child;
using testing::TestClient;

const std::string kProgram = std::string(UPDATER_BINARY_DIR) + "/bin/update-server";

// promtool's verdict on a metrics text: empty when it passes.
std::string Promtool(const std::string& text) {
  // The text goes through a file and the shell because promtool reads the metrics from its
  // standard input. Without promtool on the PATH the shell exits with a nonzero code, so the test
  // fails and is not skipped.
  support::TempFolder dir("metrics_test");
  support::WriteFile(dir.File("metrics.txt"), text);
  support::RunResult run =
      support::Run({"sh", "-c", "promtool check metrics < '" + dir.File("metrics.txt") + "'"});
  return run.exit_code == 0 ? "" : "promtool: " + std::to_string(run.exit_code) + run.out + run.err;
}

struct HttpAnswer {
  std::string status;  // the status line
  std::string body;
};

// Sends `request` and reads the answer the responder closes after.
std::optional<HttpAnswer> Http(std::uint16_t port, const std::string& request) {
  // Every way to fail gives nullopt: no connection, a head that breaks off, no Content-Length, a
  // short body, or a connection left open after it.
  TestClient client(port);
  if (!client.connected()) return std::nullopt;
  client.Send(std::vector<std::uint8_t>(request.begin(), request.end()));
  std::string head;
  // Read byte by byte, so that nothing of the body is taken along with the head.
  while (!head.ends_with("\r\n\r\n")) {
    auto byte = client.Read(1);
    if (!byte) return std::nullopt;
    head += *byte;
  }
  std::smatch length;
  // The match points into head, which must stay unchanged until length[1] has been read.
  if (!std::regex_search(head, length, std::regex("Content-Length: ([0-9]+)\r\n"))) {
    return std::nullopt;
  }
  auto body = client.Read(std::stoul(length[1]));
  if (!body || !client.WaitClosed()) return std::nullopt;
  return HttpAnswer{head.substr(0, head.find("\r\n")), *body};
}

// The value of one sample line ("name{labels} value"), or -1.
long long Sample(const std::string& text, const std::string& series) {
  // The newline before and the space after make it a whole series at the start of a line, so
  // neither a comment line nor a longer name matches. A sample on the very first line would not be
  // found.
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // The 2 skips that newline and space; stoll then stops at the end of the number. A missing
  // series gives -1, which keeps it apart from a count of 0.
  return std::stoll(text.substr(at + series.size() + 2));
}

TEST(MetricsTest, VersionsPastTheCapAreCountedTogetherAndNamesEscaped) {
  Metrics metrics;
  // Asks for six versions more than the cap. The first ones each get a series and the last six
  // share "other".
  for (std::uint32_t v = 0; v < Metrics::kMaxVersionsPerProduct + 6; ++v) {
    metrics.ProductAsked("Tumbly \"NL\"", "main", v);
  }
  // A version that already has its series goes on counting there after the cap is reached, hence 2
  // for version 3.
  metrics.ProductAsked("Tumbly \"NL\"", "main", 3);
  const std::string text = metrics.Render();
  const std::string series =
      "tumbly_product_requests_total{project=\"Tumbly \\\"NL\\\"\",product=\"main\"";
  EXPECT_EQ(Sample(text, series + ",installed=\"3\"}"), 2) << text;
  EXPECT_EQ(Sample(text, series + ",installed=\"other\"}"), 6) << text;
  EXPECT_EQ(Sample(text, series + ",installed=\"70\"}"), -1) << text;
  EXPECT_EQ(Promtool(text), "");
}

// A scripted run: each kind of connection once or twice, a reload that
// fails and one that goes through; every count is what the run did, and
// the bytes are what the access log says was sent.
TEST(MetricsTest, TheRealServerCountsAScriptedRun) {
  support::ContentFolder folder;
  folder.AddSigned("main/full-2.zip", 5000, "main", 2);
  folder.AddSigned("main/1-to-2.zip", 700, "main", 2);
  const std::string manifest =
      "[product TumblyNL/main]\nversion=2\npatch.0=main/full-2.zip\npatch.1=main/1-to-2.zip\n";
  folder.WriteManifest(manifest);
  // Port 0 lets the system pick free ports, so the real ones have to be read from the first two
  // lines of output. The limit of 2 requests is what the connection with three requests runs into.
  Child serve({kProgram, "serve", "--root", folder.root().string(), "--port", "0", "--metrics",
               "127.0.0.1:0", "--max-requests", "2"});
  auto listening = serve.ReadLine();
  ASSERT_TRUE(listening.has_value()) << serve.err();
  // Takes what follows the last colon, as earlier text in the line may contain colons too.
  const auto port =
      static_cast<std::uint16_t>(std::stoi(listening->substr(listening->rfind(':') + 1)));
  auto announced = serve.ReadLine();
  ASSERT_TRUE(announced.has_value()) << serve.err();
  std::smatch where;
  ASSERT_TRUE(std::regex_match(
      *announced, where, std::regex("update-server: metrics on http://127.0.0.1:([0-9]+)/metrics")))
      << *announced;
  const auto metrics_port = static_cast<std::uint16_t>(std::stoi(where[1]));

  // Each call is one connection. An ASSERT in here leaves only the lambda; the test itself goes
  // on.
  auto exchange = [&](std::uint32_t installed, const std::u16string& product) {
    TestClient client(port);
    client.Send(wire::BuildProductUpdate({u"TumblyNL", product, installed}));
    auto packet = client.ReadPacket();
    ASSERT_TRUE(packet.has_value());
    if (packet->header.Cmd == wire::US_PRODUCT_INFO) {
      auto info = wire::DecodeProductInfoAns(packet->payload);
      // Reads the file to its end, so that the server can finish the exchange and all its bytes
      // are sent before the client closes.
      ASSERT_TRUE(client.Read(info.dwFileSize).has_value());
    }
  };
  exchange(0, u"main");
  exchange(1, u"main");
  exchange(1, u"main");
  exchange(7, u"nosuch");  // failed; its name is not counted
  {
    TestClient client(port);
    // The manifest has no [updater] section, but the check is still answered and counts as ok.
    client.Send(wire::BuildUpdaterCheck(3));
    ASSERT_TRUE(client.ReadPacket().has_value());
  }
  {
    TestClient client(port);
    // A header with a command no exchange has.
    client.Send({12, 0, 0, 0, 0, 0, 0x77, 0x77, 0, 0, 0, 0});
    EXPECT_TRUE(client.WaitClosed());
  }
  {
    TestClient client(port);
    // All three are sent before anything is read. Version 2 is current, so no file follows and the
    // two answers come back to back; the third request ends the connection.
    for (int i = 0; i < 3; ++i) client.Send(wire::BuildProductUpdate({u"TumblyNL", u"main", 2}));
    EXPECT_TRUE(client.ReadPacket().has_value());
    EXPECT_TRUE(client.ReadPacket().has_value());
    EXPECT_TRUE(client.WaitClosed());
  }
  folder.WriteManifest("[product TumblyNL/main]\nversion=3\npatch.0=gone.zip\n");
  serve.Signal(SIGHUP);
  std::optional<HttpAnswer> answer;
  // The signal is handled at some later moment, so the count is polled, with 100 pauses of 50 ms
  // at most. If it never arrives, the checks below fail on the last answer.
  for (int i = 0; i < 100; ++i) {
    answer = Http(metrics_port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    if (answer && Sample(answer->body, "tumbly_reloads_total{result=\"failed\"}") == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  // Only after the failure was counted: written earlier, the good manifest could be what the first
  // reload reads, and two pending SIGHUPs can merge into one.
  folder.WriteManifest(manifest);
  serve.Signal(SIGHUP);
  for (int i = 0; i < 100; ++i) {
    answer = Http(metrics_port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    if (answer && Sample(answer->body, "tumbly_reloads_total{result=\"ok\"}") == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, "HTTP/1.1 200 OK");
  const std::string& text = answer->body;
  EXPECT_EQ(Promtool(text), "");
  EXPECT_EQ(Sample(text, "tumbly_reloads_total{result=\"failed\"}"), 1) << text;
  EXPECT_EQ(Sample(text, "tumbly_reloads_total{result=\"ok\"}"), 1) << text;
  // Three main requests, one for nosuch, the updater check, the unknown command and the
  // three-request connection make 7. The metrics requests are not among them.
  EXPECT_EQ(Sample(text, "tumbly_connections_total"), 7) << text;
  EXPECT_EQ(Sample(text, "tumbly_connections_open"), 0) << text;
  // The connection cut off at its limit is not counted here, although two of its requests were
  // answered; its one result is over_requests.
  EXPECT_EQ(Sample(text, "tumbly_exchanges_total{exchange=\"product\",result=\"ok\"}"), 3) << text;
  EXPECT_EQ(Sample(text, "tumbly_exchanges_total{exchange=\"product\",result=\"failed\"}"), 1)
      << text;
  EXPECT_EQ(Sample(text, "tumbly_exchanges_total{exchange=\"updater\",result=\"ok\"}"), 1) << text;
  EXPECT_EQ(Sample(text, "tumbly_exchanges_total{exchange=\"none\",result=\"bad_request\"}"), 1)
      << text;
  EXPECT_EQ(Sample(text, "tumbly_exchanges_total{exchange=\"product\",result=\"over_requests\"}"),
            1)
      << text;
  EXPECT_EQ(Sample(text, "tumbly_refused_total{reason=\"bad_request\"}"), 1) << text;
  EXPECT_EQ(Sample(text, "tumbly_refused_total{reason=\"over_requests\"}"), 1) << text;
  const std::string asked = "tumbly_product_requests_total{project=\"TumblyNL\",product=\"main\"";
  EXPECT_EQ(Sample(text, asked + ",installed=\"0\"}"), 1) << text;
  EXPECT_EQ(Sample(text, asked + ",installed=\"1\"}"), 2) << text;
  // Counted per request, not per connection: the two answered ones of the last client. The third,
  // over the limit, is not counted.
  EXPECT_EQ(Sample(text, asked + ",installed=\"2\"}"), 2) << text;
  // A name the content does not know never becomes a label, so requests for made-up products
  // cannot add series.
  EXPECT_EQ(text.find("nosuch"), std::string::npos) << text;

  // Anything but GET /metrics is refused, and a request that never ends
  // is cut off at its bound.
  auto other = Http(metrics_port, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, "HTTP/1.1 404 Not Found");
  auto post = Http(metrics_port, "POST /metrics HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->status, "HTTP/1.1 405 Method Not Allowed");
  // Longer than 5000 bytes and without the closing blank line: the answer has to come from the
  // size bound and not from the end of the request.
  auto huge = Http(metrics_port, "GET /metrics HTTP/1.1\r\nX: " + std::string(5000, 'x'));
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->status, "HTTP/1.1 431 Request Header Fields Too Large");

  serve.Signal(SIGTERM);
  // Waits before the log is read, so that it holds the lines written up to the exit.
  ASSERT_EQ(serve.Wait(), 0) << serve.err();
  long long logged = 0;
  const std::regex bytes(" bytes=([0-9]+) ");
  const std::string& log = serve.out();
  for (auto it = std::sregex_iterator(log.begin(), log.end(), bytes); it != std::sregex_iterator();
       ++it) {
    logged += std::stoll((*it)[1]);
  }
  // Guards the comparison below: if the pattern matched nothing, logged would stay 0. The full
  // package alone is over 5000 bytes once its signature is added.
  EXPECT_GT(logged, 5000);
  // The text was fetched before the shutdown. It still equals the whole log because no update
  // request was made after it.
  EXPECT_EQ(Sample(text, "tumbly_sent_bytes_total"), logged) << log;
}

}  // namespace
}  // namespace server
