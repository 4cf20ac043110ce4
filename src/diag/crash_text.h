// Text building for the crash reporter. Everything here is async-signal-safe:
// fixed buffers, no allocation, no locale, no stdio.
#pragma once

#include <cstddef>
#include <cstdint>

namespace diag {

// A fixed-capacity UTF-8 text. Appends past the capacity are cut off (the
// text stays NUL-terminated); a report line that long is already useless.
class CrashText {
 public:
  CrashText(char* buffer, std::size_t capacity);

  CrashText& Append(const char* text);
  CrashText& Append(const char* text, std::size_t size);
  CrashText& Append(const char16_t* text);  // ASCII-only texts such as names
  CrashText& AppendChar(char c);
  // Upper- or lower-case hex, zero-padded to at least `width` digits.
  CrashText& AppendHex(std::uint64_t value, int width, bool upper = true);
  // Decimal, zero-padded to at least `width` digits.
  CrashText& AppendDec(std::int64_t value, int width = 0);
  CrashText& Clear();

  const char* data() const { return m_buffer; }
  std::size_t size() const { return m_size; }

 private:
  char* m_buffer;
  std::size_t m_capacity;
  std::size_t m_size = 0;
};

// Length of a NUL-terminated text.
std::size_t TextLength(const char* text);

// Streams UTF-8 into UTF-16 LE bytes through a small staging buffer and hands
// each full piece to `flush`. Malformed input becomes U+FFFD.
class Utf16LeEncoder {
 public:
  using Flush = void (*)(const unsigned char* bytes, std::size_t size, void* arg);
  Utf16LeEncoder(Flush flush, void* arg) : m_flush(flush), m_arg(arg) {}
  ~Utf16LeEncoder() { Finish(); }
  Utf16LeEncoder(const Utf16LeEncoder&) = delete;
  Utf16LeEncoder& operator=(const Utf16LeEncoder&) = delete;

  void Put(const char* utf8, std::size_t size);
  void Finish();

 private:
  void PutUnit(std::uint16_t unit);
  void PutCodePoint(std::uint32_t cp);

  Flush m_flush;
  void* m_arg;
  unsigned char m_staging[4096];
  std::size_t m_used = 0;
};

}  // namespace diag
