// The server's answer to a product request, without sockets: each case
// checks the whole packet, the file that follows it and the access-log note.
#include "server/exchange.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/wide_string.h"

namespace server {
namespace {

// The exchange only hands the descriptor on, so any open file serves, with
// the size the content recorded for it.
ServedFile Served(const std::string& relative, std::uint64_t size) {
  // Each call opens its own descriptor. Copies of the returned ServedFile share it through the
  // shared_ptr, so the pointer identifies the file even though they all open /dev/null.
  ServedFile file;
  file.path = "/dev/null";
  file.relative = relative;
  file.size = size;
  file.fd = std::make_shared<const platform::UniqueFd>(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return file;
}

// Builds the expected packet with the wire encoder itself, so these tests check what the server
// puts into an answer and not how it is laid out. A null file stands for "nothing to send" and
// gives a file size of 0.
std::vector<std::uint8_t> Info(const std::u16string& name, std::uint32_t version,
                               const ServedFile* file,
                               const std::vector<wire::SubProductEntry>& subs = {}) {
  wire::ProductInfoAns ans;
  ans.szFileName = name;
  ans.dwVersion = version;
  ans.dwFileSize = file != nullptr ? static_cast<std::uint32_t>(file->size) : 0;
  // Entries fill the slots from the front and the others keep their default, an empty name. The
  // list may not be longer than SubProducts; the longest one used here has two entries.
  for (std::size_t i = 0; i < subs.size(); ++i) ans.SubProducts[i] = subs[i];
  return wire::BuildProductInfo(ans);
}

// The text is handed over whole, even the one with a 3000-character name. BuildFailure produces
// the expected packet, so the expected text is cut in the same place as in a reply from that
// builder.
std::vector<std::uint8_t> Fail(std::uint32_t reason, const std::u16string& text) {
  return wire::BuildFailure(wire::US_PRODUCT_FAIL, {reason, text});
}

// The packet must hold at least kHeaderSize bytes: a span of fixed extent over a shorter one is
// undefined behaviour.
wire::USHeader HeaderOf(const std::vector<std::uint8_t>& packet) {
  return wire::DecodeHeader(
      std::span<const std::uint8_t, wire::kHeaderSize>(packet.data(), wire::kHeaderSize));
}

// A packet in words, so that a wrong answer reads as such.
std::string Describe(const std::vector<std::uint8_t>& packet) {
  // Checked before HeaderOf, which needs a complete header; an empty reply is thus reported in
  // words instead of being read out of bounds.
  if (packet.size() < wire::kHeaderSize) return "(short packet)";
  const wire::USHeader header = HeaderOf(packet);
  const std::span<const std::uint8_t> payload(packet.begin() + wire::kHeaderSize, packet.end());
  std::ostringstream out;
  out << wire::CommandName(header.Cmd) << " size " << header.TotalSize;
  // Only the two answers to a product request are decoded further; any other command shows just
  // its name and size. The answer for an up-to-date main ends in "file main version 5 bytes 0 subs
  // maps:2 sounds:7".
  if (header.Cmd == wire::US_PRODUCT_INFO) {
    const wire::ProductInfoAns ans = wire::DecodeProductInfoAns(payload);
    out << " file " << platform::Utf16ToUtf8(ans.szFileName) << " version " << ans.dwVersion
        << " bytes " << ans.dwFileSize << " subs";
    for (const wire::SubProductEntry& sub : ans.SubProducts) {
      // An empty name marks an unused slot.
      if (!sub.szName.empty())
        out << ' ' << platform::Utf16ToUtf8(sub.szName) << ':' << sub.dwVersion;
    }
  } else if (header.Cmd == wire::US_PRODUCT_FAIL) {
    const wire::FailureBody body = wire::DecodeFailureBody(payload);
    out << " reason " << body.FailReason << " " << platform::Utf16ToUtf8(body.des);
  }
  return out.str();
}

// Builds a Content in memory, with no folder, manifest or signature, so that the tests can hold
// states such as a product whose file has no descriptor.
class ProductRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two packages give every branch of the choice: version 4 has its own patch, 3 and 0 fall back
    // to the full package, and 5 or more needs no file. Each package in this fixture has a
    // different size, so a wrong pick also shows in the packet.
    Add("Tumbly", "main", 5, {"maps", "sounds"},
        {{0, Served("main/full.zip", 5000)}, {4, Served("main/from4.zip", 900)}});
    Add("Tumbly", "maps", 2, {}, {{0, Served("maps/full.zip", 7000)}});
    Add("Tumbly", "sounds", 7, {}, {{0, Served("sounds/full.zip", 100)}});
    // No full package: only version 1 can be brought up to date.
    Add("Tumbly", "island", 2, {}, {{1, Served("island/from1.zip", 300)}});
    // A file the content could not open.
    ServedFile gone = Served("broken/full.zip", 400);
    // The entry keeps its name and size and loses only the descriptor. That separates "no package
    // for this version" from "package listed but unavailable".
    gone.fd.reset();
    Add("Tumbly", "broken", 3, {}, {{0, gone}});
    // The longest name a request carries.
    Add("Tumbly", std::string(wire::kMaxRequestNameChars, 'l'), 1, {},
        {{0, Served("long/full.zip", 10)}});
    // The same product names in another project, other versions.
    Add("Extra", "main", 1, {"maps"}, {{0, Served("extra/main.zip", 20)}});
    // Version 9 here against 2 in Tumbly: a sub-product looked up in the wrong project would give
    // the wrong number.
    Add("Extra", "maps", 9, {}, {{0, Served("extra/maps.zip", 30)}});
  }

  void Add(const std::string& project, const std::string& name, std::uint32_t version,
           std::vector<std::string> subs, std::map<std::uint32_t, ServedFile> patches) {
    // The braces fill Product by position, so a change to the order of its fields has to be
    // followed here and in the mirror test below.
    Product product{project, name, version, std::move(subs), std::move(patches), 100, {}, {}};
    // The key is the UTF-16 form, as names arrive in a request, while the product itself keeps
    // UTF-8. Adding the same pair twice replaces the first product.
    m_content.products[{platform::Utf8ToUtf16(project), platform::Utf8ToUtf16(name)}] =
        std::move(product);
  }

  // For products SetUp has added: Find's result is dereferenced unchecked, and at() throws when
  // there is no patch from that version. The pointer leads into m_content, so the product must
  // stay in place while it is used.
  const ServedFile* Patch(const std::u16string& project, const std::u16string& name,
                          std::uint32_t from) const {
    return &m_content.Find(project, name)->patches.at(from);
  }

  Content m_content;
};

// The table follows the order of the decisions: project, product, installed version, then the
// file. The notes show how far a request came: one that fails on an unknown name has no versions
// in it, one that fails later does, as in "Tumbly/island 0->2 failed".
TEST_F(ProductRequestTest, AnswersEachRequestWithTheExactPacketFileAndNote) {
  const std::u16string longest(wire::kMaxRequestNameChars, u'l');
  const std::string longest8(wire::kMaxRequestNameChars, 'l');
  const std::u16string too_long(3000, u'x');
  // Needed in 8-bit form for the note, which keeps all 3000 characters although the packet's text
  // is cut.
  const std::string too_long8(3000, 'x');
  const ServedFile* main_full = Patch(u"Tumbly", u"main", 0);
  const ServedFile* main_from4 = Patch(u"Tumbly", u"main", 4);
  // The versions come from the entries of maps and sounds themselves; main stores only their
  // names.
  const std::vector<wire::SubProductEntry> main_subs = {{u"maps", 2}, {u"sounds", 7}};
  struct Case {
    const char* what;
    wire::ProductUpdateReq request;
    // True for the first request of a connection, the only one whose answer lists the
    // sub-products.
    bool first;
    std::vector<std::uint8_t> packet;
    const ServedFile* file;  // null: none follows
    // Written as installed->served version. A client ahead of the server reads "9->5 current",
    // while its packet carries its own 9 back.
    std::string note;
  } cases[] = {
      {"current",
       {u"Tumbly", u"main", 5},
       true,
       Info(u"main", 5, nullptr, main_subs),
       nullptr,
       "Tumbly/main 5->5 current"},
      {"ahead of the server: the version is not moved back",
       {u"Tumbly", u"main", 9},
       true,
       Info(u"main", 9, nullptr, main_subs),
       nullptr,
       "Tumbly/main 9->5 current"},
      {"the patch made for the installed version",
       {u"Tumbly", u"main", 4},
       true,
       Info(u"main", 5, main_from4, main_subs),
       main_from4,
       "Tumbly/main 4->5"},
      {"an older version without its own patch: the full package",
       {u"Tumbly", u"main", 3},
       true,
       Info(u"main", 5, main_full, main_subs),
       main_full,
       "Tumbly/main 3->5"},
      {"nothing installed: the full package",
       {u"Tumbly", u"main", 0},
       true,
       Info(u"main", 5, main_full, main_subs),
       main_full,
       "Tumbly/main 0->5"},
      {"a later request of the connection lists no sub-products",
       {u"Tumbly", u"main", 4},
       false,
       Info(u"main", 5, main_from4),
       main_from4,
       "Tumbly/main 4->5"},
      {"a sub-product",
       {u"Tumbly", u"maps", 0},
       false,
       Info(u"maps", 2, Patch(u"Tumbly", u"maps", 0)),
       Patch(u"Tumbly", u"maps", 0),
       "Tumbly/maps 0->2"},
      {"a product without sub-products, first",
       {u"Tumbly", u"sounds", 7},
       true,
       Info(u"sounds", 7, nullptr),
       nullptr,
       "Tumbly/sounds 7->7 current"},
      {"sub-products are those of the product's own project",
       {u"Extra", u"main", 0},
       true,
       Info(u"main", 1, Patch(u"Extra", u"main", 0), {{u"maps", 9}}),
       Patch(u"Extra", u"main", 0),
       "Extra/main 0->1"},
      {"unknown project",
       {u"Other", u"main", 0},
       true,
       Fail(kFailUnknownProject, u"unknown project \"Other\""),
       nullptr,
       "Other/main failed: unknown project \"Other\""},
      {"unknown product",
       {u"Tumbly", u"nosuch", 0},
       true,
       Fail(kFailUnknownProduct, u"unknown product \"nosuch\""),
       nullptr,
       "Tumbly/nosuch failed: unknown product \"nosuch\""},
      {"a product of another project",
       {u"Extra", u"sounds", 0},
       true,
       Fail(kFailUnknownProduct, u"unknown product \"sounds\""),
       nullptr,
       "Extra/sounds failed: unknown product \"sounds\""},
      {"the client gets its own text, the log an escaped one",
       {u"Tumbly", u"kaart \u00e9", 0},
       true,
       Fail(kFailUnknownProduct, u"unknown product \"kaart \u00e9\""),
       nullptr,
       "Tumbly/kaart\\x20\\xc3\\xa9 failed: unknown product \"kaart\\x20\\xc3\\xa9\""},
      {"no patch for the installed version and no full package",
       {u"Tumbly", u"island", 0},
       true,
       Fail(kFailNoUpdatePath, u"no update of \"island\" from version 0"),
       nullptr,
       "Tumbly/island 0->2 failed: no update of \"island\" from version 0"},
      {"the one patch there is",
       {u"Tumbly", u"island", 1},
       true,
       Info(u"island", 2, Patch(u"Tumbly", u"island", 1)),
       Patch(u"Tumbly", u"island", 1),
       "Tumbly/island 1->2"},
      {"a file the content could not open",
       {u"Tumbly", u"broken", 0},
       true,
       Fail(kFailFileUnavailable, u"update file unavailable"),
       nullptr,
       "Tumbly/broken 0->3 failed: update file unavailable"},
      {"current needs no file",
       {u"Tumbly", u"broken", 3},
       true,
       Info(u"broken", 3, nullptr),
       nullptr,
       "Tumbly/broken 3->3 current"},
      {"the longest name a request carries comes back whole",
       {u"Tumbly", longest, 0},
       true,
       Info(longest, 1, Patch(u"Tumbly", longest, 0)),
       Patch(u"Tumbly", longest, 0),
       "Tumbly/" + longest8 + " 0->1"},
      // More than a packet holds: the description is cut to fit.
      {"a name too long",
       {u"Tumbly", too_long, 0},
       true,
       Fail(kFailUnknownProduct, u"unknown product \"" + too_long + u"\""),
       nullptr,
       "Tumbly/" + too_long8 + " failed: unknown product \"" + too_long8 + "\""},
  };
  for (const Case& c : cases) {
    const Reply reply = AnswerProductRequest(m_content, c.request, c.first);
    // Compared in words first, for a readable failure. The next check covers the bytes the words
    // leave out, and uses EXPECT_TRUE so that googletest does not print two whole packets.
    EXPECT_EQ(Describe(reply.packet), Describe(c.packet)) << c.what;
    EXPECT_TRUE(reply.packet == c.packet) << c.what << ": the bytes differ";
    EXPECT_LE(reply.packet.size(), wire::kMaxPacketSize) << c.what;
    // Whether a failure is expected follows from the command of the expected packet, so the table
    // needs no column for it.
    EXPECT_EQ(reply.failed, HeaderOf(c.packet).Cmd == wire::US_PRODUCT_FAIL) << c.what;
    EXPECT_EQ(reply.file_size, c.file != nullptr ? c.file->size : 0) << c.what;
    // Compares the shared pointers, not file numbers: this is what proves that the right one of
    // several /dev/null files was chosen.
    EXPECT_EQ(reply.file, c.file != nullptr ? c.file->fd : nullptr) << c.what;
    EXPECT_EQ(reply.note, c.note) << c.what;
  }
}

}  // namespace
}  // namespace server

namespace server {
namespace {

// Mirrors are named only to a client that welcomes them, only for a file it
// would be sent, and never in place of the server's own answer otherwise.
TEST(MirrorAnswerTest, NamesTheMirrorsOnlyToAClientThatWelcomesThem) {
  Content content;
  content.root = "/srv/content";
  content.mirrors = {"http://a.example/tumbly/", "https://b.example/"};
  // Gives each product a single package, for any installed version, so that installed 4 of main
  // leads to the full file of 5000 bytes.
  auto add = [&content](const std::string& name, std::uint32_t version, ServedFile file,
                        std::vector<std::string> mirrors) {
    Product product{"Tumbly", name, version,           {}, {{0, std::move(file)}},
                    100,      {},   std::move(mirrors)};
    content.products[{u"Tumbly", platform::Utf8ToUtf16(name)}] = std::move(product);
  };
  // The relative name has dot segments, yet the mirror list is expected to say plain
  // "main/full.zip", since a mirror is asked for that name below its base.
  ServedFile main = Served("./main/../main/full.zip", 5000);
  main.path = "/srv/content/main/full.zip";
  add("main", 5, main, {});
  add("maps", 2, Served("maps/full.zip", 70), {"http://own.example/"});

  struct Case {
    std::u16string product;
    std::uint32_t installed;
    bool welcome;
    std::uint64_t offset;
    // Zero when the mirrors are named. Otherwise it is what remains after the offset: 5000 - 1000
    // = 4000 for the client that does not welcome mirrors.
    std::uint64_t want_length;  // bytes the server sends itself
    wire::MirrorList want;      // empty: no mirror field
  };
  const Case cases[] = {
      {u"main", 4, true, 0, 0, {"main/full.zip", content.mirrors}},
      {u"main", 4, true, 1000, 0, {"main/full.zip", content.mirrors}},
      {u"main", 4, false, 1000, 4000, {}},
      {u"maps", 0, true, 0, 0, {"maps/full.zip", {"http://own.example/"}}},
      {u"main", 5, true, 0, 0, {}},  // current: nothing to fetch anywhere
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.product) + " offset " + std::to_string(c.offset) +
                 (c.welcome ? " welcome" : ""));
    wire::RangeRequest request;
    request.product = {u"Tumbly", c.product, c.installed};
    request.offset = c.offset;
    // The field has no value; its presence alone is the signal.
    if (c.welcome) request.fields.push_back({wire::kTagMirrorsWelcome, {}});
    const Reply reply = AnswerRangeRequest(content, request, true);
    // Stops the test here, because the packet of a failure cannot be read as a RangeInfo below.
    ASSERT_FALSE(reply.failed) << reply.note;
    const std::span<const std::uint8_t> payload(reply.packet.begin() + wire::kHeaderSize,
                                                reply.packet.end());
    const wire::RangeInfo info = wire::DecodeRangeInfo(payload);
    EXPECT_EQ(info.length, c.want_length);
    // The length announced in the packet and the size handed on for sending must agree, or the
    // client would wait for bytes that never come.
    EXPECT_EQ(reply.file_size, c.want_length);
    const wire::OptionalField* field = wire::FindField(info.fields, wire::kTagMirrors);
    // Empty bases mean that no field may be there at all, not one with an empty list. The checks
    // after this need a field, so such a case ends here.
    if (c.want.bases.empty()) {
      EXPECT_EQ(field, nullptr);
      continue;
    }
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(wire::DecodeMirrorsField(*field), c.want);
    // The offset asked for comes back even though the server sends no bytes itself, as with 1000
    // in the second case.
    EXPECT_EQ(info.offset, c.offset);
    EXPECT_NE(reply.note.find(" mirrors"), std::string::npos) << reply.note;
  }
}

}  // namespace
}  // namespace server
