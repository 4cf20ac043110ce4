/*
 * Pins the wire format from both sides: packets are built, bytes are checked at fixed offsets, and
 * most packets are then decoded and compared with what went in. Packet offsets include the 12-byte
 * header, while the body decoders take a span that starts behind it. The raw byte checks matter
 * because an encoder and a decoder with the same mistake would still agree with each other.
 */
#include "wire/protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads low byte first, so 44 33 22 11 gives 0x11223344. The top byte is made unsigned before the
// shift, since 0x80 or more would otherwise reach the sign bit of an int. The caller must ensure
// that at + 3 lies inside b.
std::uint32_t U32At(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(ProtocolTest, UpdaterCheckIsSixteenLittleEndianBytes) {
  EXPECT_EQ(BuildUpdaterCheck(0x0A0B0C0D), (Bytes{16, 0, 0, 0, 4, 0, 1, 0, 1, 0, 0, 0,  //
                                                  0x0D, 0x0C, 0x0B, 0x0A}));
}

TEST(ProtocolTest, ProductUpdateLaysOutNamesAndVersion) {
  ProductUpdateReq req{u"Tumbly", std::u16string(70, u'x'), 0x11223344};
  Bytes packet = BuildProductUpdate(req);
  // 12 header bytes, two names of 128 bytes (64 two-byte units) and a 4-byte version. DataSize
  // leaves out the header, hence 260.
  ASSERT_EQ(packet.size(), 272u);
  USHeader header = DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(packet.data(), 12));
  EXPECT_EQ(header.TotalSize, 272);
  EXPECT_EQ(header.Reserved, 0);
  EXPECT_EQ(header.DataSize, 260);
  EXPECT_EQ(header.Cmd, US_PRODUCT_UPDATE);
  EXPECT_EQ(header.Param, 1u);
  const std::uint8_t* p = packet.data() + 12;
  EXPECT_EQ(p[0], 'T');
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[10], 'y');
  EXPECT_EQ(p[12], 0);  // NUL behind "Tumbly"
  // The long product name is cut to 62 units; the 63rd and 64th are zero.
  EXPECT_EQ(p[128 + 2 * 61], 'x');
  EXPECT_EQ(p[128 + 2 * 62], 0);
  EXPECT_EQ(p[128 + 2 * 63], 0);
  EXPECT_EQ(U32At(packet, 12 + 256), 0x11223344u);

  ProductUpdateReq back = DecodeProductUpdateReq(std::span(packet).subspan(12));
  EXPECT_EQ(back.tpProjectName, u"Tumbly");
  EXPECT_EQ(back.tpProductName, std::u16string(62, u'x'));
  EXPECT_EQ(back.dwVersion, 0x11223344u);
}

TEST(ProtocolTest, ProductInfoFieldsSitAtTheirOffsets) {
  ProductInfoAns ans;
  ans.szFileName = u"main";
  ans.dwVersion = 7;
  ans.dwFileSize = 0x01020304;
  ans.SubProducts[0] = {u"maps", 3};
  ans.SubProducts[7] = {std::u16string(80, u'z'), 9};
  Bytes packet = BuildProductInfo(ans);
  // The body is 128 zero bytes, a 128-byte file name, version and size of 4 each, then 8
  // sub-products of 132 bytes: 264 + 8 * 132 = 1320.
  ASSERT_EQ(packet.size(), 12u + 1320u);
  EXPECT_EQ(packet[6], US_PRODUCT_INFO);
  Bytes body(packet.begin() + 12, packet.end());
  for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(body[i], 0) << i;
  EXPECT_EQ(body[128], 'm');
  EXPECT_EQ(U32At(body, 256), 7u);
  EXPECT_EQ(U32At(body, 260), 0x01020304u);
  EXPECT_EQ(body[264], 'm');
  EXPECT_EQ(U32At(body, 264 + 128), 3u);
  EXPECT_EQ(U32At(body, 264 + 7 * 132 + 128), 9u);
  EXPECT_EQ(body[264 + 7 * 132 + 2 * 63], 0);  // 63 units at most, then the NUL

  ProductInfoAns back = DecodeProductInfoAns(body);
  EXPECT_EQ(back.szFileName, u"main");
  EXPECT_EQ(back.dwFileSize, 0x01020304u);
  EXPECT_EQ(back.SubProducts[0].szName, u"maps");
  EXPECT_EQ(back.SubProducts[1].szName, u"");
  EXPECT_EQ(back.SubProducts[7].szName, std::u16string(63, u'z'));
  EXPECT_EQ(back.SubProducts[7].dwVersion, 9u);

  // Fields that fill all 64 units without a NUL still read as 63.
  for (std::size_t i = 0; i < 128; i += 2) {
    // Low bytes are enough, as the high ones were encoded as zero. The last i is 126, so the
    // version at 264 + 128 stays 3.
    body[128 + i] = 'f';
    body[264 + i] = 's';
  }
  back = DecodeProductInfoAns(body);
  EXPECT_EQ(back.szFileName, std::u16string(63, u'f'));
  EXPECT_EQ(back.SubProducts[0].szName, std::u16string(63, u's'));
  EXPECT_EQ(back.SubProducts[0].dwVersion, 3u);
}

TEST(ProtocolTest, ShortPayloadsReadAsZeroPadded) {
  auto encoded = EncodeProductInfoAns({u"main", 5, 100, {}});
  Bytes body(encoded.begin(), encoded.end());
  // Cut inside dwFileSize: its missing high bytes are zero.
  ProductInfoAns ans = DecodeProductInfoAns(std::span(body).first(262));
  // The size fills bytes 260 to 263, so a cut at 262 keeps its low half and 100 survives.
  EXPECT_EQ(ans.szFileName, u"main");
  EXPECT_EQ(ans.dwVersion, 5u);
  EXPECT_EQ(ans.dwFileSize, 100u);
  EXPECT_EQ(DecodeProductInfoAns(std::span(body).first(200)).dwVersion, 0u);
  EXPECT_EQ(DecodeUpdaterCheck({}), 0u);
  // A name field without a NUL reads as the bytes that are there.
  Bytes name = {'a', 0, 'b', 0, 'c'};
  // Five bytes hold two whole units; the odd last byte is dropped.
  EXPECT_EQ(ReadNameField(name), u"ab");
}

TEST(ProtocolTest, FailureDescriptionIsCutToThePacketLimit) {
  Bytes small = BuildFailure(US_PRODUCT_FAIL, {2, u"unknown product"});
  // A 4-byte reason, then 15 characters and a NUL as two-byte units.
  EXPECT_EQ(small.size(), 12u + 4u + 2u * 16u);
  FailureBody back = DecodeFailureBody(std::span(small).subspan(12));
  EXPECT_EQ(back.FailReason, 2u);
  EXPECT_EQ(back.des, u"unknown product");

  Bytes big = BuildFailure(US_UPDATER_FAIL, {1, std::u16string(5000, u'e')});
  EXPECT_LE(big.size(), kMaxPacketSize);
  EXPECT_EQ(big[big.size() - 1], 0);  // still NUL-terminated
  EXPECT_EQ(big[big.size() - 2], 0);
  // The reason takes 4 bytes and the NUL one unit of what is left.
  EXPECT_EQ(DecodeFailureBody(std::span(big).subspan(12)).des.size(), (kMaxDataSize - 4) / 2 - 1);
}

TEST(ProtocolTest, UpdaterNewCarriesVersionAndSize) {
  Bytes packet = BuildUpdaterNew({9, 1234});
  EXPECT_EQ(packet.size(), 20u);
  UpdaterNew back = DecodeUpdaterNew(std::span(packet).subspan(12));
  EXPECT_EQ(back.dwVersion, 9u);
  EXPECT_EQ(back.dwFileSize, 1234u);
  EXPECT_EQ(CommandName(8), "US_PRODUCT_INFO");
  EXPECT_EQ(CommandName(42), "(unknown)");
}

}  // namespace
}  // namespace wire
