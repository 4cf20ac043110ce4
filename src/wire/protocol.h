// The wire format of the update protocol, shared by the update server and
// the updater's network client. Plain structs with explicit little-endian
// encode and decode functions; nothing here touches a socket. The byte
// layout is written down in doc/formats/update_protocol.md.
//
// Every packet is a 12-byte USHeader followed by DataSize payload bytes; a
// packet is at most kMaxPacketSize bytes. Text is UTF-16LE in fixed-size
// character fields, NUL-terminated inside the field, zero behind the NUL.
//
// Decoders never fail: a payload shorter than its layout reads as if the
// missing bytes were zero, and a name field of an answer without a NUL
// reads as its first 63 units (the client's limit). Encoders cut names to what their field carries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

// Sizes.
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxPacketSize = 4096;
inline constexpr std::size_t kMaxDataSize = kMaxPacketSize - kHeaderSize;  // 4084
inline constexpr std::size_t kNameFieldChars = 64;  // UTF-16 units of a name field
inline constexpr std::size_t kNameFieldBytes = kNameFieldChars * 2;
inline constexpr std::size_t kMaxRequestNameChars = 62;  // names a request carries
inline constexpr std::size_t kMaxAnswerNameChars = 63;   // names an answer carries
inline constexpr std::size_t kMaxSubProducts = 8;
inline constexpr std::size_t kUpdaterCheckSize = 4;  // payload of US_UPDATER_CHECK
inline constexpr std::size_t kUpdaterNewSize = 8;    // payload of US_UPDATER_NEW
inline constexpr std::size_t kProductUpdateReqSize = 260;
inline constexpr std::size_t kSubProductEntrySize = 132;
inline constexpr std::size_t kProductInfoAnsSize = 1320;
inline constexpr std::size_t kFailureFixedSize = 4;  // FailReason before the description

// Offsets inside ProductInfoAns; the first kNameFieldBytes are not read by
// the client and are sent as zeros.
inline constexpr std::size_t kInfoFileNameOffset = 128;
inline constexpr std::size_t kInfoVersionOffset = 256;
inline constexpr std::size_t kInfoFileSizeOffset = 260;
inline constexpr std::size_t kInfoSubProductsOffset = 264;

// Param of every request (and of our answers; the client does not read it).
inline constexpr std::uint32_t kRequestParam = 1;

// Commands. 4 and 9 have no name: the client accepts and ignores them.
// 7 and 8 are both US_PRODUCT_INFO; we send 7.
inline constexpr std::uint16_t US_UPDATER_CHECK = 1;    // client -> server
inline constexpr std::uint16_t US_UPDATER_CURRENT = 2;  // server -> client
inline constexpr std::uint16_t US_UPDATER_NEW = 3;      // server -> client, may carry a file
inline constexpr std::uint16_t kUpdaterIgnored = 4;     // server -> client
inline constexpr std::uint16_t US_UPDATER_FAIL = 5;     // server -> client
inline constexpr std::uint16_t US_PRODUCT_UPDATE = 6;   // client -> server
inline constexpr std::uint16_t US_PRODUCT_INFO = 7;     // server -> client, may carry a file
inline constexpr std::uint16_t kProductInfoAlternate = 8;
inline constexpr std::uint16_t kProductIgnored = 9;
inline constexpr std::uint16_t US_PRODUCT_FAIL = 10;

// "US_UPDATER_CHECK", ... for logs; "(ignored)" for 4 and 9; "(unknown)".
std::string_view CommandName(std::uint16_t cmd);

struct USHeader {
  std::uint16_t TotalSize = 0;  // whole packet, header included
  std::uint16_t Reserved = 0;
  std::uint16_t DataSize = 0;  // payload bytes behind the header
  std::uint16_t Cmd = 0;
  std::uint32_t Param = kRequestParam;
};

void EncodeHeader(const USHeader& header, std::span<std::uint8_t, kHeaderSize> out);
USHeader DecodeHeader(std::span<const std::uint8_t, kHeaderSize> in);

// Body of US_PRODUCT_UPDATE.
struct ProductUpdateReq {
  std::u16string tpProjectName;  // at most 62 units go on the wire
  std::u16string tpProductName;  // at most 62 units go on the wire
  std::uint32_t dwVersion = 0;   // installed version; 0 when none is recorded
};

std::array<std::uint8_t, kProductUpdateReqSize> EncodeProductUpdateReq(const ProductUpdateReq& req);
ProductUpdateReq DecodeProductUpdateReq(std::span<const std::uint8_t> payload);

struct SubProductEntry {
  std::u16string szName;        // empty ends the list; at most 63 units
  std::uint32_t dwVersion = 0;  // 0: the client does not ask for it
};

// Body of US_PRODUCT_INFO.
struct ProductInfoAns {
  std::u16string szFileName;     // name of the file behind the packet; at most 63 units
  std::uint32_t dwVersion = 0;   // version once this update is installed
  std::uint32_t dwFileSize = 0;  // raw file bytes behind the packet; 0: none
  std::array<SubProductEntry, kMaxSubProducts> SubProducts;
};

std::array<std::uint8_t, kProductInfoAnsSize> EncodeProductInfoAns(const ProductInfoAns& ans);
ProductInfoAns DecodeProductInfoAns(std::span<const std::uint8_t> payload);

// Body of US_UPDATER_FAIL and US_PRODUCT_FAIL.
struct FailureBody {
  std::uint32_t FailReason = 0;
  std::u16string des;  // cut so that the packet stays within kMaxPacketSize
};

std::vector<std::uint8_t> EncodeFailureBody(const FailureBody& body);
FailureBody DecodeFailureBody(std::span<const std::uint8_t> payload);

// Body of US_UPDATER_NEW.
struct UpdaterNew {
  std::uint32_t dwVersion = 0;
  std::uint32_t dwFileSize = 0;
};

// Whole packets: header (TotalSize = 12 + payload, Reserved 0, Param 1)
// followed by the payload, which must be at most kMaxDataSize bytes.
std::vector<std::uint8_t> BuildPacket(std::uint16_t cmd, std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> BuildUpdaterCheck(std::uint32_t dwVersion);
std::vector<std::uint8_t> BuildUpdaterCurrent();
std::vector<std::uint8_t> BuildUpdaterNew(const UpdaterNew& body);
std::vector<std::uint8_t> BuildProductUpdate(const ProductUpdateReq& req);
std::vector<std::uint8_t> BuildProductInfo(const ProductInfoAns& ans);
std::vector<std::uint8_t> BuildFailure(std::uint16_t cmd, const FailureBody& body);

std::uint32_t DecodeUpdaterCheck(std::span<const std::uint8_t> payload);
UpdaterNew DecodeUpdaterNew(std::span<const std::uint8_t> payload);

// Name fields: write `text` cut to `max_chars` units, zero-filled to the
// field's width; read up to the first NUL, the end of the field or
// `max_chars` units, whichever comes first.
void WriteNameField(std::span<std::uint8_t> field, std::u16string_view text, std::size_t max_chars);
std::u16string ReadNameField(std::span<const std::uint8_t> field,
                             std::size_t max_chars = std::u16string::npos);

}  // namespace wire
