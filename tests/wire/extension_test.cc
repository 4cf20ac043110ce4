/*
 * Pins the byte layout of the extension packets and how their decoders treat damaged input.
 * Packets are built with the Build functions, stripped of the packet header and decoded again, so
 * a field must survive the round trip. Literal bytes and fixed offsets are compared too, since a
 * builder and decoder that changed together would still agree with each other. The remaining tests
 * feed in truncated payloads, fields too large for a packet and a mirror list cut short.
 */
#include "wire/extension.h"

#include <gtest/gtest.h>

#include <vector>

namespace wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads eight bytes, lowest first: 89 67 45 23 01 00 00 00 gives 0x123456789. The index is
// unchecked, so at + 8 must not exceed b.size().
std::uint64_t U64At(const Bytes& b, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return value;
}

// The result is a view into the packet, so the packet must outlive it and hold at least
// kHeaderSize bytes.
std::span<const std::uint8_t> Payload(const Bytes& packet) {
  return std::span<const std::uint8_t>(packet).subspan(kHeaderSize);
}

TEST(ExtensionTest, HelloIsVersionThenFields) {
  ExtHello hello;
  hello.fields.push_back({7, {0xAA, 0xBB}});
  Bytes packet = BuildExtHello(hello);
  // The first byte, 22, is the size of the whole packet, header included. The last six bytes are
  // the field: tag 7 and length 2 as 16-bit little-endian numbers, then the two value bytes.
  EXPECT_EQ(packet, (Bytes{22, 0, 0, 0, 10, 0, 11, 0, 1,    0,   0, 0,  //
                           1,  0, 0, 0, 7,  0, 2,  0, 0xAA, 0xBB}));
  ExtHello back = DecodeExtHello(Payload(packet));
  EXPECT_EQ(back.version, kExtensionVersion);
  EXPECT_EQ(back.fields, hello.fields);
}

TEST(ExtensionTest, RangeRequestKeepsTheProductRequestAndAddsSixtyFourBitRange) {
  RangeRequest request;
  request.product = {u"Tumbly", u"main", 3};
  request.offset = 0x1'2345'6789ULL;  // above 4 GiB
  request.length = 0x10;
  // Cut to 32 bits this would read back as 1, so the comparisons below catch a narrowed field.
  request.if_size = 0x2'0000'0001ULL;
  request.if_version = 5;
  request.fields.push_back({1, {'b', 0, 'e', 0}});
  Bytes packet = BuildRangeRequest(request);
  // The one field adds four bytes of tag and length and four of value. This must be an ASSERT
  // because U64At reads at fixed offsets below.
  ASSERT_EQ(packet.size(), kHeaderSize + kRangeRequestFixedSize + 4 + 4);
  // The first 260 payload bytes are exactly a US_PRODUCT_UPDATE's.
  Bytes plain = BuildProductUpdate(request.product);
  // Headers are left out of the comparison, as the two packets differ in size.
  EXPECT_TRUE(std::equal(plain.begin() + kHeaderSize, plain.end(), packet.begin() + kHeaderSize));
  EXPECT_EQ(U64At(packet, kHeaderSize + 260), request.offset);
  EXPECT_EQ(U64At(packet, kHeaderSize + 268), request.length);
  EXPECT_EQ(U64At(packet, kHeaderSize + 276), request.if_size);

  RangeRequest back = DecodeRangeRequest(Payload(packet));
  EXPECT_EQ(back.product.tpProductName, u"main");
  EXPECT_EQ(back.product.dwVersion, 3u);
  EXPECT_EQ(back.offset, request.offset);
  EXPECT_EQ(back.length, request.length);
  EXPECT_EQ(back.if_size, request.if_size);
  EXPECT_EQ(back.if_version, 5u);
  EXPECT_EQ(back.fields, request.fields);
}

TEST(ExtensionTest, RangeInfoCarriesTheAnswerAndTheRange) {
  RangeInfo info;
  info.info.szFileName = u"main";
  info.info.dwVersion = 9;
  info.info.dwFileSize = 1234;  // never sent: the range fields say it
  info.info.SubProducts[0] = {u"music", 4};
  info.file_size = 5ULL << 30;
  // Offset and length add up to file_size, 4 GiB + 1 GiB = 5 GiB, and neither the offset nor the
  // file size fits in 32 bits.
  info.offset = 4ULL << 30;
  info.length = 1ULL << 30;
  Bytes packet = BuildRangeInfo(info);
  ASSERT_EQ(packet.size(), kHeaderSize + kRangeInfoFixedSize);
  RangeInfo back = DecodeRangeInfo(Payload(packet));
  EXPECT_EQ(back.info.szFileName, u"main");
  EXPECT_EQ(back.info.dwVersion, 9u);
  EXPECT_EQ(back.info.dwFileSize, 0u);
  EXPECT_EQ(back.info.SubProducts[0].szName, u"music");
  EXPECT_EQ(back.file_size, info.file_size);
  EXPECT_EQ(back.offset, info.offset);
  EXPECT_EQ(back.length, info.length);
  EXPECT_TRUE(back.fields.empty());
}

// What a peer may send: cut short, a field running past the end, unknown
// tags. Nothing is read beyond the payload, and a short fixed part reads
// as zeros.
TEST(ExtensionTest, ShortAndRaggedPayloadsDecodeWithoutReadingPastThem) {
  struct Case {
    const char* what;
    Bytes payload;
    std::uint32_t features;
    std::size_t fields;
    std::size_t first_size;
  };
  // A field needs its full four-byte header to count, so two leftover bytes give none. A length
  // beyond the end is clamped: 200 announced with one byte left yields a one-byte value.
  const Case cases[] = {
      {"empty", {}, 0, 0, 0},
      {"version only", {1, 0, 0, 0}, 0, 0, 0},
      {"field header cut", {1, 0, 0, 0, 1, 0, 0, 0, 9, 0}, 1, 0, 0},
      {"field longer than the payload", {1, 0, 0, 0, 1, 0, 0, 0, 9, 0, 200, 0, 5}, 1, 1, 1},
      {"two fields", {1, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 7}, 3, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExtWelcome welcome = DecodeExtWelcome(c.payload);
    EXPECT_EQ(welcome.features, c.features);
    ASSERT_EQ(welcome.fields.size(), c.fields);
    if (c.fields > 0) {
      EXPECT_EQ(welcome.fields[0].value.size(), c.first_size);
    }
  }
  // 270 bytes cover the 260-byte product part, the whole offset (260 to 267) and just two bytes of
  // the length, which then decodes as kToTheEnd.
  RangeRequest request = DecodeRangeRequest(Bytes(270, 0));
  EXPECT_EQ(request.offset, 0u);
  EXPECT_EQ(request.length, kToTheEnd);
}

TEST(ExtensionTest, FieldsThatWouldOverflowThePacketAreLeftOff) {
  ExtHello hello;
  hello.fields.push_back({1, Bytes(3000, 1)});
  hello.fields.push_back({2, Bytes(3000, 2)});
  hello.fields.push_back({3, Bytes(10, 3)});
  Bytes packet = BuildExtHello(hello);
  EXPECT_LE(packet.size(), kMaxPacketSize);
  ExtHello back = DecodeExtHello(Payload(packet));
  // The second field no longer fits beside the first, but skipping it does not end the list: the
  // ten-byte third one is still sent.
  ASSERT_EQ(back.fields.size(), 2u);
  EXPECT_EQ(back.fields[0].tag, 1);
  EXPECT_EQ(back.fields[1].tag, 3);
  EXPECT_NE(FindField(back.fields, 3), nullptr);
  EXPECT_EQ(FindField(back.fields, 2), nullptr);
}

}  // namespace
}  // namespace wire

namespace wire {
namespace {

TEST(MirrorsFieldTest, RoundTripsAndDropsAStringCutShort) {
  const MirrorList list{"main/full-5.zip", {"http://a.example/c/", "https://b.example/"}};
  OptionalField field = BuildMirrorsField(list);
  EXPECT_EQ(field.tag, kTagMirrors);
  EXPECT_EQ(DecodeMirrorsField(field), list);
  // Through a whole packet, as the client reads it.
  RangeInfo info;
  info.fields.push_back(field);
  const std::vector<std::uint8_t> packet = BuildRangeInfo(info);
  const RangeInfo back =
      DecodeRangeInfo(std::span<const std::uint8_t>(packet).subspan(kHeaderSize));
  ASSERT_NE(FindField(back.fields, kTagMirrors), nullptr);
  EXPECT_EQ(DecodeMirrorsField(*FindField(back.fields, kTagMirrors)), list);
  // Losing one byte damages just the last URL, so the path and the first mirror remain usable.
  field.value.resize(field.value.size() - 1);
  EXPECT_EQ(DecodeMirrorsField(field), (MirrorList{"main/full-5.zip", {"http://a.example/c/"}}));
}

}  // namespace
}  // namespace wire
