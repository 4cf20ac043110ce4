/*
 * Builds crash-report text without allocating, in two independent parts. One appends characters,
 * strings and numbers to a caller's buffer, and every append ends in the same bounded character
 * write. The other decodes UTF-8 into UTF-16 code units and gathers their bytes in a staging
 * array, which goes to a callback when full and at the end if anything is left.
 */
#include "diag/crash_text.h"

namespace diag {

CrashText::CrashText(char* buffer, std::size_t capacity) : m_buffer(buffer), m_capacity(capacity) {
  if (m_capacity > 0) m_buffer[0] = '\0';
}

CrashText& CrashText::Append(const char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) AppendChar(text[i]);
  return *this;
}

CrashText& CrashText::Append(const char* text) { return Append(text, TextLength(text)); }

CrashText& CrashText::Append(const char16_t* text) {
  // Each unit outside ASCII becomes one question mark, so a surrogate pair gives two.
  for (; *text != 0; ++text) AppendChar(*text < 0x80 ? static_cast<char>(*text) : '?');
  return *this;
}

CrashText& CrashText::AppendChar(char c) {
  // One byte is held back for the terminator, so a capacity of 4 takes three characters. Adding on
  // the left, not subtracting from the capacity, keeps a zero capacity from wrapping.
  if (m_size + 1 < m_capacity) {
    m_buffer[m_size++] = c;
    m_buffer[m_size] = '\0';
  }
  return *this;
}

CrashText& CrashText::AppendHex(std::uint64_t value, int width, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Sixteen digits cover 64 bits. They come out lowest first, and the do loop gives zero its one
  // digit.
  char reversed[16];
  int n = 0;
  do {
    reversed[n++] = digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  for (int i = n; i < width; ++i) AppendChar('0');
  while (n > 0) AppendChar(reversed[--n]);
  return *this;
}

CrashText& CrashText::AppendDec(std::int64_t value, int width) {
  // Through the unsigned magnitude, so the smallest value does not overflow.
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  if (value < 0) AppendChar('-');
  char reversed[20];
  int n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  // The sign is not counted in the width: -5 with width 3 gives -005.
  for (int i = n; i < width; ++i) AppendChar('0');
  while (n > 0) AppendChar(reversed[--n]);
  return *this;
}

CrashText& CrashText::Clear() {
  m_size = 0;
  if (m_capacity > 0) m_buffer[0] = '\0';
  return *this;
}

std::size_t TextLength(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

void Utf16LeEncoder::PutUnit(std::uint16_t unit) {
  // The staging size is even and units take two bytes, so a flush never splits a unit.
  if (m_used + 2 > sizeof m_staging) {
    m_flush(m_staging, m_used, m_arg);
    m_used = 0;
  }
  m_staging[m_used++] = static_cast<unsigned char>(unit & 0xFF);
  m_staging[m_used++] = static_cast<unsigned char>(unit >> 8);
}

void Utf16LeEncoder::PutCodePoint(std::uint32_t cp) {
  if (cp < 0x10000) {
    PutUnit(static_cast<std::uint16_t>(cp));
    return;
  }
  // U+1F600 leaves 0xF600, whose upper bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
  cp -= 0x10000;
  PutUnit(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
  PutUnit(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
}

void Utf16LeEncoder::Put(const char* utf8, std::size_t size) {
  const auto* in = reinterpret_cast<const unsigned char*>(utf8);
  std::size_t i = 0;
  while (i < size) {
    unsigned char lead = in[i];
    int extra = lead < 0x80           ? 0
                : (lead >> 5) == 0x6  ? 1
                : (lead >> 4) == 0xE  ? 2
                : (lead >> 3) == 0x1E ? 3
                                      : -1;
    std::uint32_t cp = extra == 0   ? lead
                       : extra == 1 ? lead & 0x1Fu
                       : extra == 2 ? lead & 0x0Fu
                                    : lead & 0x07u;
    bool valid = extra >= 0;
    for (int k = 1; valid && k <= extra; ++k) {
      // No partial sequence is carried to the next call, so a character cut off by the end of the
      // input counts as malformed.
      if (i + static_cast<std::size_t>(k) >= size || (in[i + k] & 0xC0) != 0x80) {
        valid = false;
      } else {
        cp = (cp << 6) | (in[i + k] & 0x3Fu);
      }
    }
    static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, such as C0 80 decoding to 0, which is below the two-byte minimum
    // 0x80. Testing valid first keeps an extra of -1 from indexing the table.
    if (valid && (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      valid = false;
    }
    if (!valid) {
      PutCodePoint(0xFFFD);
      // Only the lead byte is skipped, so a good character right after a broken sequence is still
      // decoded.
      ++i;
      continue;
    }
    PutCodePoint(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
}

void Utf16LeEncoder::Finish() {
  if (m_used > 0) m_flush(m_staging, m_used, m_arg);
  // Emptying the count makes a second call, such as the destructor's, send nothing twice.
  m_used = 0;
}

}  // namespace diag
