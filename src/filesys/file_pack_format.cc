/*
 * Packs and unpacks the fixed 16-byte record header and the two 16-bit date and time words in it.
 * Nothing is validated here: signature, lengths and calendar ranges pass through as they are, so
 * judging them is up to the caller.
 */
#include "filesys/file_pack_format.h"

#include "platform/byte_order.h"

namespace filesys {

void PutU16(std::uint8_t* out, std::uint16_t value) { platform::StoreLe16(out, value); }

void PutU32(std::uint8_t* out, std::uint32_t value) { platform::StoreLe32(out, value); }

std::array<std::uint8_t, kFilePackHeaderSize> EncodeFilePackHeader(const FilePackHeader& header) {
  std::array<std::uint8_t, kFilePackHeaderSize> bytes{};
  PutU32(&bytes[0], header.signature);
  PutU32(&bytes[kFilePackSizeOffset], header.data_size);
  PutU16(&bytes[kFilePackDateOffset], header.date);
  PutU16(&bytes[kFilePackTimeOffset], header.time);
  PutU16(&bytes[12], header.name_length);
  PutU16(&bytes[14], header.extra_length);
  return bytes;
}

// Reads all 16 bytes without a length check, so the caller must have that many. A wrong signature
// is returned like any other value.
FilePackHeader DecodeFilePackHeader(const std::uint8_t* bytes) {
  FilePackHeader header;
  header.signature = platform::LoadLe32(bytes);
  header.data_size = platform::LoadLe32(bytes + kFilePackSizeOffset);
  header.date = platform::LoadLe16(bytes + kFilePackDateOffset);
  header.time = platform::LoadLe16(bytes + kFilePackTimeOffset);
  header.name_length = platform::LoadLe16(bytes + 12);
  header.extra_length = platform::LoadLe16(bytes + 14);
  return header;
}

std::uint16_t EncodeDosDate(const SYSTEMTIME& time) {
  // The year keeps 7 bits, so 1980 to 2107 fit and 2108 wraps to 1980. For 2024-05-17 the parts
  // are 44 << 9, 5 << 5 and 17, together 0x58B1.
  unsigned year = static_cast<unsigned>(time.year - 1980) & 0x7F;
  return static_cast<std::uint16_t>((year << 9) | ((time.month & 0x0Fu) << 5) | (time.day & 0x1Fu));
}

std::uint16_t EncodeDosTime(const SYSTEMTIME& time) {
  return static_cast<std::uint16_t>(((time.hour & 0x1Fu) << 11) | ((time.minute & 0x3Fu) << 5) |
                                    (time.second & 0x3Fu));
}

SYSTEMTIME DecodeDosDateTime(std::uint16_t date, std::uint16_t time) {
  SYSTEMTIME st;
  // An all-zero date gives 1980 with month 0 and day 0.
  st.year = static_cast<std::uint16_t>((date >> 9) + 1980);
  st.month = static_cast<std::uint16_t>((date >> 5) & 0x0F);
  st.day = static_cast<std::uint16_t>(date & 0x1F);
  st.hour = static_cast<std::uint16_t>(time >> 11);
  st.minute = static_cast<std::uint16_t>((time >> 5) & 0x3F);
  st.second = static_cast<std::uint16_t>(time & 0x1F);
  return st;
}

}  // namespace filesys
