// The protocol's extension: a hello that tells the client whether the
// server speaks it, and range requests with 64-bit offsets and sizes. A
// client that sends none of these speaks the plain protocol byte for byte;
// a server without the extension closes the connection on the hello,
// which is how the client tells. Layout in doc/formats/update_protocol.md.
//
// Both the hello and the range request end in a list of optional fields
// (u16 tag, u16 length, the value), which a peer skips when it does not
// know the tag; later fields ride there without a new command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/protocol.h"

namespace wire {

inline constexpr std::uint16_t US_EXT_HELLO = 11;      // client -> server
inline constexpr std::uint16_t US_EXT_WELCOME = 12;    // server -> client
inline constexpr std::uint16_t US_RANGE_REQUEST = 13;  // client -> server
inline constexpr std::uint16_t US_RANGE_INFO = 14;     // server -> client, may carry bytes

inline constexpr std::uint32_t kExtensionVersion = 1;
// Bits of the welcome's Features.
inline constexpr std::uint32_t kFeatureRanges = 1;

inline constexpr std::size_t kHelloFixedSize = 4;
inline constexpr std::size_t kWelcomeFixedSize = 8;
inline constexpr std::size_t kRangeRequestFixedSize = kProductUpdateReqSize + 28;  // 288
inline constexpr std::size_t kRangeInfoFixedSize = kProductInfoAnsSize + 24;       // 1344

// Tags of the optional fields.
// In the hello: the channel the client wants (UTF-8 text); in the welcome:
// the channel the server answers this connection from.
inline constexpr std::uint16_t kTagChannel = 1;
// In the hello: the installation's own random id (bytes), by which the
// server places it in a staged rollout.
inline constexpr std::uint16_t kTagInstallationId = 2;
inline constexpr std::size_t kMaxChannelBytes = 32;
inline constexpr std::size_t kMaxInstallationIdBytes = 64;
// The channel of a client that names none, and of a server without channels.
inline constexpr std::string_view kLiveChannel = "live";

// Whether `name` may name a channel: 1 to 32 of a-z, 0-9, '-', '_', '.'.
bool IsChannelName(std::string_view name);

// Length 0 in a request: to the end of the file.
inline constexpr std::uint64_t kToTheEnd = 0;

struct OptionalField {
  std::uint16_t tag = 0;
  std::vector<std::uint8_t> value;

  bool operator==(const OptionalField&) const = default;
};

struct ExtHello {
  std::uint32_t version = kExtensionVersion;
  std::vector<OptionalField> fields;
};

struct ExtWelcome {
  std::uint32_t version = kExtensionVersion;
  std::uint32_t features = 0;
  std::vector<OptionalField> fields;
};

// The file is chosen exactly as for US_PRODUCT_UPDATE; the request names
// only which of its bytes. With if_size set, the bytes from `offset` are
// wanted only while the chosen file is still the one of that size and
// version (a resume): otherwise the server sends the whole file.
struct RangeRequest {
  ProductUpdateReq product;
  std::uint64_t offset = 0;
  std::uint64_t length = kToTheEnd;
  std::uint64_t if_size = 0;  // 0: no condition
  std::uint32_t if_version = 0;
  std::vector<OptionalField> fields;
};

// `info` is the answer US_PRODUCT_INFO would carry, with dwFileSize 0;
// `length` raw bytes of the file, from `offset`, follow the packet.
struct RangeInfo {
  ProductInfoAns info;
  std::uint64_t file_size = 0;  // the whole file; 0: no file (current)
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::vector<OptionalField> fields;
};

std::vector<std::uint8_t> BuildExtHello(const ExtHello& hello);
std::vector<std::uint8_t> BuildExtWelcome(const ExtWelcome& welcome);
std::vector<std::uint8_t> BuildRangeRequest(const RangeRequest& request);
std::vector<std::uint8_t> BuildRangeInfo(const RangeInfo& info);

// Decoders never fail on short payloads (missing bytes read as zero); a
// field list that runs past the payload ends where the payload does.
ExtHello DecodeExtHello(std::span<const std::uint8_t> payload);
ExtWelcome DecodeExtWelcome(std::span<const std::uint8_t> payload);
RangeRequest DecodeRangeRequest(std::span<const std::uint8_t> payload);
RangeInfo DecodeRangeInfo(std::span<const std::uint8_t> payload);

// Mirrors. A range request with kTagMirrorsWelcome (empty value) says the
// client can fetch over HTTP; a server whose file has mirrors then answers
// with Length 0 and kTagMirrors: where the file's bytes are, which the
// client fetches itself and checks as always.
inline constexpr std::uint16_t kTagMirrorsWelcome = 0x0100;
inline constexpr std::uint16_t kTagMirrors = 0x0101;

struct MirrorList {
  std::string relative;            // the file's path under each base URL, '/'-separated
  std::vector<std::string> bases;  // base URLs ending in '/'

  bool operator==(const MirrorList&) const = default;
};

// Each string as u16 length and UTF-8 bytes: the path, then every base.
OptionalField BuildMirrorsField(const MirrorList& list);
// Strings cut short by the field's end are dropped.
MirrorList DecodeMirrorsField(const OptionalField& field);

// The first field with `tag`, or null.
const OptionalField* FindField(const std::vector<OptionalField>& fields, std::uint16_t tag);

// The value of the first field with `tag` as text; empty when there is none.
std::string FieldText(const std::vector<OptionalField>& fields, std::uint16_t tag);
OptionalField TextField(std::uint16_t tag, std::string_view text);

}  // namespace wire
