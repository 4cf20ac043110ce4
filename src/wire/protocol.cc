#include "wire/protocol.h"

#include <algorithm>
#include <cassert>

#include "platform/byte_order.h"

namespace wire {
namespace {

// Bytes past the end of a short payload read as zero.
std::uint8_t ByteAt(std::span<const std::uint8_t> in, std::size_t offset) {
  return offset < in.size() ? in[offset] : 0;
}

std::uint16_t ReadU16(std::span<const std::uint8_t> in, std::size_t offset) {
  const std::array<std::uint8_t, 2> bytes{ByteAt(in, offset), ByteAt(in, offset + 1)};
  return platform::LoadLe16(bytes);
}

std::uint32_t ReadU32(std::span<const std::uint8_t> in, std::size_t offset) {
  const std::array<std::uint8_t, 4> bytes{ByteAt(in, offset), ByteAt(in, offset + 1),
                                          ByteAt(in, offset + 2), ByteAt(in, offset + 3)};
  return platform::LoadLe32(bytes);
}

void WriteU16(std::span<std::uint8_t> out, std::size_t offset, std::uint16_t value) {
  platform::StoreLe16(out.subspan(offset, 2), value);
}

void WriteU32(std::span<std::uint8_t> out, std::size_t offset, std::uint32_t value) {
  platform::StoreLe32(out.subspan(offset, 4), value);
}

// A sub-range of a payload that may be shorter than the layout; what is
// missing reads as zero through ByteAt.
std::span<const std::uint8_t> Field(std::span<const std::uint8_t> in, std::size_t offset,
                                    std::size_t size) {
  if (offset >= in.size()) return {};
  return in.subspan(offset, std::min(size, in.size() - offset));
}

}  // namespace

std::string_view CommandName(std::uint16_t cmd) {
  switch (cmd) {
    case US_UPDATER_CHECK:
      return "US_UPDATER_CHECK";
    case US_UPDATER_CURRENT:
      return "US_UPDATER_CURRENT";
    case US_UPDATER_NEW:
      return "US_UPDATER_NEW";
    case US_UPDATER_FAIL:
      return "US_UPDATER_FAIL";
    case US_PRODUCT_UPDATE:
      return "US_PRODUCT_UPDATE";
    case US_PRODUCT_INFO:
    case kProductInfoAlternate:
      return "US_PRODUCT_INFO";
    case US_PRODUCT_FAIL:
      return "US_PRODUCT_FAIL";
    case kUpdaterIgnored:
    case kProductIgnored:
      return "(ignored)";
    default:
      return "(unknown)";
  }
}

void EncodeHeader(const USHeader& header, std::span<std::uint8_t, kHeaderSize> out) {
  WriteU16(out, 0, header.TotalSize);
  WriteU16(out, 2, header.Reserved);
  WriteU16(out, 4, header.DataSize);
  WriteU16(out, 6, header.Cmd);
  WriteU32(out, 8, header.Param);
}

USHeader DecodeHeader(std::span<const std::uint8_t, kHeaderSize> in) {
  USHeader header;
  header.TotalSize = ReadU16(in, 0);
  header.Reserved = ReadU16(in, 2);
  header.DataSize = ReadU16(in, 4);
  header.Cmd = ReadU16(in, 6);
  header.Param = ReadU32(in, 8);
  return header;
}

void WriteNameField(std::span<std::uint8_t> field, std::u16string_view text,
                    std::size_t max_chars) {
  std::fill(field.begin(), field.end(), std::uint8_t{0});
  // Always leave room for the terminating NUL inside the field.
  std::size_t count = std::min({text.size(), max_chars, field.size() / 2 - 1});
  for (std::size_t i = 0; i < count; ++i) WriteU16(field, 2 * i, text[i]);
}

std::u16string ReadNameField(std::span<const std::uint8_t> field, std::size_t max_chars) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < field.size() && text.size() < max_chars; i += 2) {
    char16_t c = ReadU16(field, i);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

std::array<std::uint8_t, kProductUpdateReqSize> EncodeProductUpdateReq(
    const ProductUpdateReq& req) {
  std::array<std::uint8_t, kProductUpdateReqSize> out{};
  std::span<std::uint8_t> bytes(out);
  WriteNameField(bytes.subspan(0, kNameFieldBytes), req.tpProjectName, kMaxRequestNameChars);
  WriteNameField(bytes.subspan(kNameFieldBytes, kNameFieldBytes), req.tpProductName,
                 kMaxRequestNameChars);
  WriteU32(bytes, 2 * kNameFieldBytes, req.dwVersion);
  return out;
}

ProductUpdateReq DecodeProductUpdateReq(std::span<const std::uint8_t> payload) {
  ProductUpdateReq req;
  req.tpProjectName = ReadNameField(Field(payload, 0, kNameFieldBytes));
  req.tpProductName = ReadNameField(Field(payload, kNameFieldBytes, kNameFieldBytes));
  req.dwVersion = ReadU32(payload, 2 * kNameFieldBytes);
  return req;
}

std::array<std::uint8_t, kProductInfoAnsSize> EncodeProductInfoAns(const ProductInfoAns& ans) {
  std::array<std::uint8_t, kProductInfoAnsSize> out{};
  std::span<std::uint8_t> bytes(out);
  WriteNameField(bytes.subspan(kInfoFileNameOffset, kNameFieldBytes), ans.szFileName,
                 kMaxAnswerNameChars);
  WriteU32(bytes, kInfoVersionOffset, ans.dwVersion);
  WriteU32(bytes, kInfoFileSizeOffset, ans.dwFileSize);
  for (std::size_t i = 0; i < kMaxSubProducts; ++i) {
    std::size_t at = kInfoSubProductsOffset + i * kSubProductEntrySize;
    WriteNameField(bytes.subspan(at, kNameFieldBytes), ans.SubProducts[i].szName,
                   kMaxAnswerNameChars);
    WriteU32(bytes, at + kNameFieldBytes, ans.SubProducts[i].dwVersion);
  }
  return out;
}

ProductInfoAns DecodeProductInfoAns(std::span<const std::uint8_t> payload) {
  ProductInfoAns ans;
  ans.szFileName =
      ReadNameField(Field(payload, kInfoFileNameOffset, kNameFieldBytes), kMaxAnswerNameChars);
  ans.dwVersion = ReadU32(payload, kInfoVersionOffset);
  ans.dwFileSize = ReadU32(payload, kInfoFileSizeOffset);
  for (std::size_t i = 0; i < kMaxSubProducts; ++i) {
    std::size_t at = kInfoSubProductsOffset + i * kSubProductEntrySize;
    ans.SubProducts[i].szName =
        ReadNameField(Field(payload, at, kNameFieldBytes), kMaxAnswerNameChars);
    ans.SubProducts[i].dwVersion = ReadU32(payload, at + kNameFieldBytes);
  }
  return ans;
}

std::vector<std::uint8_t> EncodeFailureBody(const FailureBody& body) {
  constexpr std::size_t kMaxChars = (kMaxDataSize - kFailureFixedSize) / 2 - 1;
  std::size_t chars = std::min(body.des.size(), kMaxChars);
  std::vector<std::uint8_t> out(kFailureFixedSize + 2 * (chars + 1), 0);
  WriteU32(out, 0, body.FailReason);
  for (std::size_t i = 0; i < chars; ++i) WriteU16(out, kFailureFixedSize + 2 * i, body.des[i]);
  return out;
}

FailureBody DecodeFailureBody(std::span<const std::uint8_t> payload) {
  FailureBody body;
  body.FailReason = ReadU32(payload, 0);
  body.des = ReadNameField(Field(payload, kFailureFixedSize, payload.size()));
  return body;
}

std::vector<std::uint8_t> BuildPacket(std::uint16_t cmd, std::span<const std::uint8_t> payload) {
  assert(payload.size() <= kMaxDataSize);
  std::vector<std::uint8_t> packet(kHeaderSize + payload.size());
  USHeader header;
  header.TotalSize = static_cast<std::uint16_t>(packet.size());
  header.DataSize = static_cast<std::uint16_t>(payload.size());
  header.Cmd = cmd;
  EncodeHeader(header, std::span<std::uint8_t, kHeaderSize>(packet.data(), kHeaderSize));
  std::copy(payload.begin(), payload.end(), packet.begin() + kHeaderSize);
  return packet;
}

std::vector<std::uint8_t> BuildUpdaterCheck(std::uint32_t dwVersion) {
  std::array<std::uint8_t, kUpdaterCheckSize> payload{};
  WriteU32(payload, 0, dwVersion);
  return BuildPacket(US_UPDATER_CHECK, payload);
}

std::vector<std::uint8_t> BuildUpdaterCurrent() { return BuildPacket(US_UPDATER_CURRENT, {}); }

std::vector<std::uint8_t> BuildUpdaterNew(const UpdaterNew& body) {
  std::array<std::uint8_t, kUpdaterNewSize> payload{};
  WriteU32(payload, 0, body.dwVersion);
  WriteU32(payload, 4, body.dwFileSize);
  return BuildPacket(US_UPDATER_NEW, payload);
}

std::vector<std::uint8_t> BuildProductUpdate(const ProductUpdateReq& req) {
  return BuildPacket(US_PRODUCT_UPDATE, EncodeProductUpdateReq(req));
}

std::vector<std::uint8_t> BuildProductInfo(const ProductInfoAns& ans) {
  return BuildPacket(US_PRODUCT_INFO, EncodeProductInfoAns(ans));
}

std::vector<std::uint8_t> BuildFailure(std::uint16_t cmd, const FailureBody& body) {
  return BuildPacket(cmd, EncodeFailureBody(body));
}

std::uint32_t DecodeUpdaterCheck(std::span<const std::uint8_t> payload) {
  return ReadU32(payload, 0);
}

UpdaterNew DecodeUpdaterNew(std::span<const std::uint8_t> payload) {
  return UpdaterNew{ReadU32(payload, 0), ReadU32(payload, 4)};
}

}  // namespace wire
