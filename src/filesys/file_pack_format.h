// The byte layout of a FilePack record (doc/formats/filepack.md): a 16-byte
// header, the stored name, an extra field, the data. Little-endian.
#pragma once

#include <array>
#include <cstdint>

#include "platform/system_time.h"

namespace filesys {

inline constexpr std::uint32_t kFilePackSignature = 0x1A6B6170;  // "pak\x1A"
inline constexpr std::size_t kFilePackHeaderSize = 16;
inline constexpr std::size_t kFilePackSizeOffset = 4;
inline constexpr std::size_t kFilePackDateOffset = 8;
inline constexpr std::size_t kFilePackTimeOffset = 10;
// The data size a record states while it is being written; the exact size
// replaces it once all its data is in the file. A record that reaches past
// the end of the file is a writer's crash tail only with this size.
inline constexpr std::uint32_t kFilePackSizeInWriting = 0xFFFFFFFF;
// The first name byte of a deleted record.
inline constexpr std::uint8_t kFilePackDeletedMark = 0x7C;  // '|'
// Longest stored name the reader takes in, in bytes.
inline constexpr std::size_t kFilePackMaxNameBytes = 8191;
// Longest entry name, in UTF-16 code units.
inline constexpr std::size_t kFilePackMaxNameChars = 1023;

struct FilePackHeader {
  std::uint32_t signature = kFilePackSignature;
  std::uint32_t data_size = 0;
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  std::uint16_t name_length = 0;
  std::uint16_t extra_length = 0;
};

std::array<std::uint8_t, kFilePackHeaderSize> EncodeFilePackHeader(const FilePackHeader& header);
FilePackHeader DecodeFilePackHeader(const std::uint8_t* bytes);

void PutU16(std::uint8_t* out, std::uint16_t value);
void PutU32(std::uint8_t* out, std::uint32_t value);

// MS-DOS date: bits 9-15 year - 1980, bits 5-8 month, bits 0-4 day.
std::uint16_t EncodeDosDate(const SYSTEMTIME& time);
// Hour in bits 11-15, minute in bits 5-10, and the whole second (0-59) ORed
// into the low bits, so seconds 32-59 also set the minute's lowest bit.
std::uint16_t EncodeDosTime(const SYSTEMTIME& time);
// The fields as stored: the second is the low 5 bits, the minute bits 5-10.
// Not normalised; day_of_week and milliseconds 0.
SYSTEMTIME DecodeDosDateTime(std::uint16_t date, std::uint16_t time);

}  // namespace filesys
