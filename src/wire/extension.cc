#include "wire/extension.h"

#include <algorithm>
#include <array>

#include "platform/byte_order.h"

namespace wire {
namespace {

// Offsets in the fixed parts.
constexpr std::size_t kReqOffset = kProductUpdateReqSize;
constexpr std::size_t kReqLength = kReqOffset + 8;
constexpr std::size_t kReqIfSize = kReqLength + 8;
constexpr std::size_t kReqIfVersion = kReqIfSize + 8;
constexpr std::size_t kInfoWholeSize = kProductInfoAnsSize;
constexpr std::size_t kInfoOffset = kInfoWholeSize + 8;
constexpr std::size_t kInfoLength = kInfoOffset + 8;
constexpr std::size_t kFieldHeaderSize = 4;

std::uint64_t Read64(std::span<const std::uint8_t> in, std::size_t at) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = at + i < in.size() ? in[at + i] : 0;
  }
  return platform::LoadLe64(bytes);
}

std::uint32_t Read32(std::span<const std::uint8_t> in, std::size_t at) {
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = at + i < in.size() ? in[at + i] : 0;
  }
  return platform::LoadLe32(bytes);
}

void Append64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  platform::StoreLe64(bytes, value);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void Append32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::array<std::uint8_t, 4> bytes{};
  platform::StoreLe32(bytes, value);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Fields that would take the packet past its limit are left off: they are
// optional by definition.
void AppendFields(std::vector<std::uint8_t>& out, const std::vector<OptionalField>& fields) {
  for (const OptionalField& field : fields) {
    const std::size_t size = std::min<std::size_t>(field.value.size(), 0xFFFF);
    if (out.size() + kFieldHeaderSize + size > kMaxDataSize) continue;
    std::array<std::uint8_t, 4> head{};
    platform::StoreLe16(std::span<std::uint8_t>(head).subspan(0, 2), field.tag);
    platform::StoreLe16(std::span<std::uint8_t>(head).subspan(2, 2),
                        static_cast<std::uint16_t>(size));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), field.value.begin(), field.value.begin() + static_cast<long>(size));
  }
}

std::vector<OptionalField> ReadFields(std::span<const std::uint8_t> payload, std::size_t at) {
  std::vector<OptionalField> fields;
  while (at + kFieldHeaderSize <= payload.size()) {
    OptionalField field;
    field.tag = platform::LoadLe16(payload.subspan(at, 2));
    const std::size_t size = platform::LoadLe16(payload.subspan(at + 2, 2));
    at += kFieldHeaderSize;
    const std::size_t kept = std::min(size, payload.size() - at);
    field.value.assign(payload.begin() + static_cast<long>(at),
                       payload.begin() + static_cast<long>(at + kept));
    at += kept;
    fields.push_back(std::move(field));
  }
  return fields;
}

}  // namespace

std::vector<std::uint8_t> BuildExtHello(const ExtHello& hello) {
  std::vector<std::uint8_t> payload;
  Append32(payload, hello.version);
  AppendFields(payload, hello.fields);
  return BuildPacket(US_EXT_HELLO, payload);
}

std::vector<std::uint8_t> BuildExtWelcome(const ExtWelcome& welcome) {
  std::vector<std::uint8_t> payload;
  Append32(payload, welcome.version);
  Append32(payload, welcome.features);
  AppendFields(payload, welcome.fields);
  return BuildPacket(US_EXT_WELCOME, payload);
}

std::vector<std::uint8_t> BuildRangeRequest(const RangeRequest& request) {
  auto fixed = EncodeProductUpdateReq(request.product);
  std::vector<std::uint8_t> payload(fixed.begin(), fixed.end());
  Append64(payload, request.offset);
  Append64(payload, request.length);
  Append64(payload, request.if_size);
  Append32(payload, request.if_version);
  AppendFields(payload, request.fields);
  return BuildPacket(US_RANGE_REQUEST, payload);
}

std::vector<std::uint8_t> BuildRangeInfo(const RangeInfo& info) {
  ProductInfoAns ans = info.info;
  ans.dwFileSize = 0;
  auto fixed = EncodeProductInfoAns(ans);
  std::vector<std::uint8_t> payload(fixed.begin(), fixed.end());
  Append64(payload, info.file_size);
  Append64(payload, info.offset);
  Append64(payload, info.length);
  AppendFields(payload, info.fields);
  return BuildPacket(US_RANGE_INFO, payload);
}

ExtHello DecodeExtHello(std::span<const std::uint8_t> payload) {
  return ExtHello{Read32(payload, 0), ReadFields(payload, kHelloFixedSize)};
}

ExtWelcome DecodeExtWelcome(std::span<const std::uint8_t> payload) {
  return ExtWelcome{Read32(payload, 0), Read32(payload, 4), ReadFields(payload, kWelcomeFixedSize)};
}

RangeRequest DecodeRangeRequest(std::span<const std::uint8_t> payload) {
  RangeRequest request;
  request.product = DecodeProductUpdateReq(payload);
  request.offset = Read64(payload, kReqOffset);
  request.length = Read64(payload, kReqLength);
  request.if_size = Read64(payload, kReqIfSize);
  request.if_version = Read32(payload, kReqIfVersion);
  request.fields = ReadFields(payload, kRangeRequestFixedSize);
  return request;
}

RangeInfo DecodeRangeInfo(std::span<const std::uint8_t> payload) {
  RangeInfo info;
  info.info = DecodeProductInfoAns(payload);
  info.file_size = Read64(payload, kInfoWholeSize);
  info.offset = Read64(payload, kInfoOffset);
  info.length = Read64(payload, kInfoLength);
  info.fields = ReadFields(payload, kRangeInfoFixedSize);
  return info;
}

const OptionalField* FindField(const std::vector<OptionalField>& fields, std::uint16_t tag) {
  auto it = std::find_if(fields.begin(), fields.end(),
                         [tag](const OptionalField& f) { return f.tag == tag; });
  return it == fields.end() ? nullptr : &*it;
}

bool IsChannelName(std::string_view name) {
  if (name.empty() || name.size() > kMaxChannelBytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

std::string FieldText(const std::vector<OptionalField>& fields, std::uint16_t tag) {
  const OptionalField* field = FindField(fields, tag);
  if (field == nullptr) return {};
  return std::string(field->value.begin(), field->value.end());
}

OptionalField TextField(std::uint16_t tag, std::string_view text) {
  return OptionalField{tag, std::vector<std::uint8_t>(text.begin(), text.end())};
}

}  // namespace wire

namespace wire {

OptionalField BuildMirrorsField(const MirrorList& list) {
  OptionalField field{kTagMirrors, {}};
  auto add = [&field](const std::string& text) {
    const auto size = static_cast<std::uint16_t>(std::min<std::size_t>(text.size(), 0xffff));
    field.value.push_back(static_cast<std::uint8_t>(size & 0xff));
    field.value.push_back(static_cast<std::uint8_t>(size >> 8));
    field.value.insert(field.value.end(), text.begin(), text.begin() + size);
  };
  add(list.relative);
  for (const std::string& base : list.bases) add(base);
  return field;
}

MirrorList DecodeMirrorsField(const OptionalField& field) {
  MirrorList list;
  const std::vector<std::uint8_t>& in = field.value;
  std::size_t at = 0;
  bool first = true;
  while (at + 2 <= in.size()) {
    const std::size_t size = in[at] | (static_cast<std::size_t>(in[at + 1]) << 8);
    at += 2;
    if (at + size > in.size()) break;
    std::string text(in.begin() + static_cast<std::ptrdiff_t>(at),
                     in.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
    if (first) {
      list.relative = std::move(text);
      first = false;
    } else {
      list.bases.push_back(std::move(text));
    }
  }
  return list;
}

}  // namespace wire
