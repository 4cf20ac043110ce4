// Channels and staged rollouts: what the manifest says, which version each
// installation is offered, and how a greeting names both.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "server/content.h"
#include "server/exchange.h"
#include "server/update_server.h"
#include "support/content_folder.h"
#include "support/test_client.h"
#include "wire/extension.h"

namespace server {
namespace {

using support::ContentFolder;
using testing::TestClient;

// Holds a folder of signed archives and writes the manifest a test asks for into it. Load turns
// the folder into a Content, and Offered asks that Content what one installation would be told.
// Except for the last test, which opens sockets, answers are built by direct calls without a
// running server.
class ChannelsTest : public ::testing::Test {
 protected:
  // Each archive is signed as a product and a version, and loading compares those with the
  // manifest. A file can therefore be named only under the version it was signed for.
  void SetUp() override {
    m_folder.AddSigned("main/full-5.zip", 100, "main", 5);
    m_folder.AddSigned("main/4-to-5.zip", 50, "main", 5);
    m_folder.AddSigned("main/full-4.zip", 90, "main", 4);
    m_folder.AddSigned("main/full-6.zip", 110, "main", 6);
    m_folder.AddSigned("maps/full-2.zip", 70, "maps", 2);
    m_folder.AddSigned("maps/full-3.zip", 75, "maps", 3);
  }

  // main 5 in a rollout of `share` (the others stay at 4) on the live
  // channel, main 6 and maps 3 on beta.
  static std::string Manifest(const std::string& share) {
    // patch.N serves an installation that has version N, and patch.0 is the full archive. With a
    // share of "10%" about a tenth of the installations are offered main 5 and the others main 4.
    // The beta sections have no rollout, so every installation on beta is offered 6.
    return "[product Tumbly/main]\nversion=5\nsub_products=maps\n"
           "patch.0=main/full-5.zip\npatch.4=main/4-to-5.zip\n"
           "rollout=" +
           share +
           "\nprevious.version=4\nprevious.patch.0=main/full-4.zip\n"
           "[product Tumbly/maps]\nversion=2\npatch.0=maps/full-2.zip\n"
           "[channel beta product Tumbly/main]\nversion=6\nsub_products=maps\n"
           "patch.0=main/full-6.zip\n"
           "[channel beta product Tumbly/maps]\nversion=3\npatch.0=maps/full-3.zip\n";
  }

  // A manifest that fails to load is recorded as a test failure and yields an empty Content;
  // ASSERT_TRUE cannot be used in a function that returns a value.
  Content Load(const std::string& manifest) {
    m_folder.WriteManifest(manifest);
    auto content = LoadContent(m_folder.root(), &m_folder.keys().public_key);
    EXPECT_TRUE(content.ok()) << content.message();
    return content.ok() ? std::move(content).value() : Content{};
  }

  // The version main is offered to `installation` on `channel`, as a
  // client with nothing installed is answered.
  static std::uint32_t Offered(const Content& content, const std::string& installation,
                               const std::string& channel = {}) {
    // An empty channel means live. The packet starts with its header, so decoding begins
    // kHeaderSize bytes in.
    Reply reply = AnswerProductRequest(content, {u"Tumbly", u"main", 0}, true,
                                       Placement{channel, installation});
    return wire::DecodeProductInfoAns(
               std::span<const std::uint8_t>(reply.packet).subspan(wire::kHeaderSize))
        .dwVersion;
  }

  ContentFolder m_folder;
};

TEST_F(ChannelsTest, AnExistingManifestIsTheLiveChannelAndChannelsTakeTheRestFromIt) {
  // The beta section lists maps, which only the live channel defines, so the beta answer has to
  // combine main 6 with maps 2.
  Content content = Load(
      "[product Tumbly/main]\nversion=5\nsub_products=maps\npatch.0=main/full-5.zip\n"
      "[product Tumbly/maps]\nversion=2\npatch.0=maps/full-2.zip\n"
      "[channel beta product Tumbly/main]\nversion=6\nsub_products=maps\n"
      "patch.0=main/full-6.zip\n");
  EXPECT_EQ(Offered(content, "a"), 5u);
  EXPECT_EQ(Offered(content, "a", "beta"), 6u);
  // A channel names only what it sets apart: its list takes maps from live.
  Reply beta = AnswerProductRequest(content, {u"Tumbly", u"main", 0}, true, Placement{"beta", "a"});
  const auto ans =
      wire::DecodeProductInfoAns(std::span<const std::uint8_t>(beta.packet).subspan(12));
  EXPECT_EQ(ans.SubProducts[0].szName, u"maps");
  EXPECT_EQ(ans.SubProducts[0].dwVersion, 2u);
  EXPECT_NE(DescribeContent(content).find(
                "channel beta product Tumbly/main version 6, sub-products maps\n"),
            std::string::npos)
      << DescribeContent(content);
}

// The whole message is compared, so a change to its wording or quoting in LoadContent has to be
// made here as well. Rows whose fault lies in a channel section start with `live`, a valid product
// for the section to stand on.
TEST_F(ChannelsTest, BadChannelAndRolloutSectionsAreRefusedWithOneLine) {
  const std::string live = "[product Tumbly/main]\nversion=5\npatch.0=main/full-5.zip\n";
  struct Case {
    std::string manifest;
    std::string error;
  } cases[] = {
      {live + "[channel Beta product Tumbly/main]\nversion=6\npatch.0=main/full-6.zip\n",
       "[channel Beta product Tumbly/main] bad channel name \"Beta\" (1 to 32 of a-z 0-9 - _ .)"},
      {live + "[channel live product Tumbly/main]\nversion=6\npatch.0=main/full-6.zip\n",
       "[channel live product Tumbly/main] the live channel's products are [product "
       "PROJECT/NAME]"},
      {live + "[channel beta]\nversion=6\n",
       "[channel beta] expected [channel CHANNEL product PROJECT/NAME]"},
      {live + "[channel beta product Tumbly/main]\nversion=6\nsub_products=maps\n"
              "patch.0=main/full-6.zip\n",
       "[channel beta product Tumbly/main] sub-product \"maps\" has no [product Tumbly/maps]"},
      {"[product Tumbly/main]\nversion=5\npatch.0=main/full-5.zip\nrollout=10%\n",
       "[product Tumbly/main] rollout and previous.version go together"},
      {"[product Tumbly/main]\nversion=5\npatch.0=main/full-5.zip\nprevious.version=4\n"
       "previous.patch.0=main/full-4.zip\n",
       "[product Tumbly/main] rollout and previous.version go together"},
      {"[product "
       "Tumbly/main]\nversion=5\npatch.0=main/full-5.zip\nprevious.patch.0=main/full-4.zip\n",
       "[product Tumbly/main] \"previous.patch.0\" without previous.version"},
      {"[product Tumbly/main]\nversion=5\npatch.0=main/full-5.zip\nrollout=10\n"
       "previous.version=4\n",
       "[product Tumbly/main] bad rollout \"10\" (0% to 100%)"},
      {"[product Tumbly/main]\nversion=5\npatch.0=main/full-5.zip\nrollout=101%\n"
       "previous.version=4\n",
       "[product Tumbly/main] bad rollout \"101%\" (0% to 100%)"},
      {"[product Tumbly/main]\nversion=5\npatch.0=main/full-5.zip\nrollout=10%\n"
       "previous.version=5\n",
       "[product Tumbly/main] previous.version 5 is not below version 5"},
      // The previous version's files are signed as that version.
      {"[product Tumbly/main]\nversion=5\npatch.0=main/full-5.zip\nrollout=10%\n"
       "previous.version=4\nprevious.patch.0=main/full-5.zip\n",
       "[product Tumbly/main] file \"main/full-5.zip\" is signed as \"main\" version 5, expected "
       "\"main\" version 4"},
      {"[product Tumbly/main]\nversion=5\npatch.0=main/full-5.zip\nrollout=10%\n"
       "previous.version=4\nprevious.patch.4=main/full-4.zip\n",
       "[product Tumbly/main] \"previous.patch.4\" is not below version 4"},
  };
  const std::string manifest = m_folder.Path("manifest.ini");
  for (const auto& c : cases) {
    m_folder.WriteManifest(c.manifest);
    // The message is the manifest's path, a colon, then the section and the reason. No key is
    // passed here, yet the version a file is signed as is still compared, as the row with
    // full-5.zip under version 4 needs.
    EXPECT_EQ(LoadContent(m_folder.root()).message(), manifest + ": " + c.error) << c.manifest;
  }
}

// The share is of installations, chosen by their id: about the share of
// them get the new version, and a larger share keeps everyone it had.
TEST_F(ChannelsTest, ARolloutOffersTheNewVersionToAStableShareOfInstallations) {
  std::vector<std::string> ids;
  ids.reserve(1000);
  // Fixed ids (install-0, install-7919, install-15838 and so on) rather than random ones, so the
  // counts below do not depend on chance.
  for (int i = 0; i < 1000; ++i) ids.push_back("install-" + std::to_string(i * 7919));
  auto newer = [&](const Content& content) {
    std::set<std::string> got;
    for (const std::string& id : ids) {
      const std::uint32_t version = Offered(content, id);
      EXPECT_TRUE(version == 4 || version == 5) << version;
      if (version == 5) got.insert(id);
    }
    return got;
  };
  const std::set<std::string> at10 = newer(Load(Manifest("10%")));
  // 10% of 1000 ids is 100. The standard deviation of an even random spread is about 9.5, the
  // square root of 1000 * 0.1 * 0.9, so 70 to 130 leaves some three times that on either side.
  EXPECT_GE(at10.size(), 70u);
  EXPECT_LE(at10.size(), 130u);
  // The reload to 50 %: the same ones again, and new ones.
  const std::set<std::string> at50 = newer(Load(Manifest("50%")));
  EXPECT_GE(at50.size(), 440u);
  EXPECT_LE(at50.size(), 560u);
  // An id stays in because its bucket is fixed and only the limit moves: a bucket of 7 is below
  // both 10 and 50, one of 30 only below 50.
  for (const std::string& id : at10) EXPECT_TRUE(at50.contains(id)) << id;
  EXPECT_TRUE(newer(Load(Manifest("0%"))).empty());
  EXPECT_EQ(newer(Load(Manifest("100%"))).size(), ids.size());
}

TEST_F(ChannelsTest, InstallationsOutsideTheShareGetThePreviousVersionsFiles) {
  // At 0% no installation is in the share, so only the installed version decides the answer.
  const Content content = Load(Manifest("0%"));
  struct Case {
    std::uint32_t installed;
    std::uint32_t version;
    std::string file;  // relative, empty: none
  } cases[] = {
      {0, 4, "main/full-4.zip"},
      {3, 4, "main/full-4.zip"},
      {4, 4, ""},
      // Already in the rollout before it halted: kept, never moved back.
      {5, 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed);
    Reply reply = AnswerProductRequest(content, {u"Tumbly", u"main", c.installed}, true,
                                       Placement{"", "someone"});
    const auto ans =
        wire::DecodeProductInfoAns(std::span<const std::uint8_t>(reply.packet).subspan(12));
    EXPECT_EQ(ans.dwVersion, c.version);
    // The previous release has no patch from version 3, so that row falls back to patch.0 just as
    // version 0 does. It is the only previous file in the manifest, so its size is what each row
    // with a file expects; a row without one expects 0.
    const ServedFile* file = content.Find(u"Tumbly", u"main")->previous->patches.count(0) != 0
                                 ? &content.Find(u"Tumbly", u"main")->previous->patches.at(0)
                                 : nullptr;
    EXPECT_EQ(reply.file_size, c.file.empty() ? 0u : file->size);
  }
}

TEST_F(ChannelsTest, TheHelloPlacesTheClient) {
  const Content content = Load(Manifest("10%"));
  auto hello = [](std::vector<wire::OptionalField> fields) {
    return wire::ExtHello{wire::kExtensionVersion, std::move(fields)};
  };
  const wire::OptionalField beta = wire::TextField(wire::kTagChannel, "beta");
  const wire::OptionalField id = wire::TextField(wire::kTagInstallationId, "abc");
  Placement placed = PlaceClient(content, hello({beta, id}), "10.0.0.1");
  EXPECT_EQ(placed.channel, "beta");
  EXPECT_EQ(placed.installation, "abc");
  // No id: the address; a channel the content lacks: the live one.
  placed = PlaceClient(content, hello({wire::TextField(wire::kTagChannel, "nightly")}), "10.0.0.1");
  // An empty channel stands for live, so a client that asks for an unknown channel is still
  // served.
  EXPECT_EQ(placed.channel, "");
  EXPECT_EQ(placed.installation, "10.0.0.1");
  // The welcome says which channel answers.
  for (const auto& [placement, channel] :
       {std::pair{Placement{"beta", "x"}, "beta"}, std::pair{Placement{"", "x"}, "live"}}) {
    // The hello has no fields here: the channel in the welcome comes from the placement, and an
    // empty one is written out as "live".
    Reply reply = AnswerHello(hello({}), placement);
    const wire::ExtWelcome welcome = wire::DecodeExtWelcome(
        std::span<const std::uint8_t>(reply.packet).subspan(wire::kHeaderSize));
    EXPECT_EQ(wire::FieldText(welcome.fields, wire::kTagChannel), channel);
    EXPECT_EQ(welcome.features & wire::kFeatureRanges, wire::kFeatureRanges);
  }
}

// Over a socket: a plain client is on the live channel and placed by its
// address; a greeting one by what its hello says.
TEST_F(ChannelsTest, ThePlainClientIsLiveAndPlacedByItsAddress) {
  Content content = Load(Manifest("50%"));
  // Which side of the share the loopback address falls on is computed, not assumed, so the
  // versions expected below follow RolloutBucket: a bucket below 50 is offered 5, any other 4.
  const bool address_in = RolloutBucket("127.0.0.1") < 50;
  ServerConfig config;
  // Port 0 lets the system pick a free port, which port() reports once the server is created.
  config.port = 0;
  config.log = [](std::string_view) {};
  config.notice = [](std::string_view) {};
  auto server = UpdateServer::Create(std::move(content), std::move(config));
  ASSERT_TRUE(server.ok()) << server.message();
  // Run occupies its thread until Stop, so the server needs one of its own beside the test's
  // clients.
  std::thread thread([&] { (*server)->Run(); });
  const std::uint16_t port = (*server)->port();

  TestClient plain(port);
  plain.Send(wire::BuildProductUpdate({u"Tumbly", u"main", 0}));
  auto answer = plain.ReadPacket();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(wire::DecodeProductInfoAns(answer->payload).dwVersion, address_in ? 5u : 4u);
  plain.Close();

  // An id on the other side of the share than the address.
  std::string id;
  // Tries id-0, id-1 and so on until one falls on the other side of 50 than the address. With such
  // an id the live answer shows which of the two placed the client.
  for (int i = 0; id.empty(); ++i) {
    std::string candidate = "id-" + std::to_string(i);
    if ((RolloutBucket(candidate) < 50) != address_in) id = candidate;
  }
  for (const std::string& channel : {std::string("live"), std::string("beta")}) {
    TestClient greeted(port);
    // The greeting goes out before the request and its welcome is read first, so the next packet
    // read is the product answer.
    greeted.Send(wire::BuildExtHello({wire::kExtensionVersion,
                                      {wire::TextField(wire::kTagChannel, channel),
                                       wire::TextField(wire::kTagInstallationId, id)}}));
    auto welcome = greeted.ReadPacket();
    ASSERT_TRUE(welcome.has_value());
    ASSERT_EQ(welcome->header.Cmd, wire::US_EXT_WELCOME);
    EXPECT_EQ(wire::FieldText(wire::DecodeExtWelcome(welcome->payload).fields, wire::kTagChannel),
              channel);
    greeted.Send(wire::BuildProductUpdate({u"Tumbly", u"main", 0}));
    answer = greeted.ReadPacket();
    ASSERT_TRUE(answer.has_value());
    // Beta gives 6 whatever the bucket. On live the result is the reverse of the plain client's:
    // if the address got 5, this id gets 4.
    EXPECT_EQ(wire::DecodeProductInfoAns(answer->payload).dwVersion,
              channel == "beta" ? 6u : (address_in ? 4u : 5u));
    greeted.Close();
  }
  (*server)->Stop();
  // Has to follow Stop, or it would wait for a Run that goes on; a std::thread destroyed while
  // still joinable ends the program.
  thread.join();
}

}  // namespace
}  // namespace server
