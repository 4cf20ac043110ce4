/*
 * Parses decimal integers, moves text between 8-bit and UTF-16 buffers, formats numbers and
 * changes ASCII case. The two buffer converters work alike: they measure the input, convert all of
 * it into a temporary string, then copy what fits and terminate. The number formatters print into
 * a local 8-bit buffer and widen the result.
 */
#include "engine/string_converter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/wide_string.h"

namespace Vela3D {

int32_t StringConverter::ConvertAnsiStringToInt(const char* text) {
  if (text == nullptr) return 0;
  // '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return; testing the
  // codes directly keeps the result independent of the locale.
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // Unsigned arithmetic: overflow wraps instead of being undefined.
  uint32_t value = 0;
  while (*text >= '0' && *text <= '9') value = value * 10u + static_cast<uint32_t>(*text++ - '0');
  // Negation modulo 2^32: "-5" becomes 4294967291 here, which the cast below reads as -5.
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

void StringConverter::ConvertAnsiStringToWide(char16_t* output, const char* input, int count) {
  if (output == nullptr || input == nullptr) return;
  const std::size_t length = std::strlen(input);
  // The cap keeps the cast to int from overflowing on huge inputs.
  if (count == -1) count = static_cast<int>(std::min<std::size_t>(length + 1, INT32_MAX));
  if (count <= 0) return;
  const std::u16string wide = platform::AnsiToUtf16(std::string_view(input, length));
  // One unit is held back for the terminator: "abc" with a count of 3 copies two units and ends at
  // index 2.
  const std::size_t n = std::min(wide.size(), static_cast<std::size_t>(count - 1));
  std::copy_n(wide.data(), n, output);
  output[n] = u'\0';
}

void StringConverter::ConvertWideStringToAnsi(char* output, const char16_t* input, int count) {
  if (output == nullptr || input == nullptr) return;
  const std::size_t length = platform::WideLength(input);
  if (count == -1) count = static_cast<int>(std::min<std::size_t>(length + 1, INT32_MAX));
  if (count <= 0) return;
  const std::string ansi = platform::Utf16ToAnsi(std::u16string_view(input, length));
  const std::size_t n = std::min(ansi.size(), static_cast<std::size_t>(count - 1));
  std::copy_n(ansi.data(), n, output);
  output[n] = '\0';
}

void StringConverter::ToLowerCase(std::u16string& text) {
  for (char16_t& c : text) c = platform::AsciiLower(c);
}

void StringConverter::ToUpperCase(std::u16string& text) {
  for (char16_t& c : text) c = platform::AsciiUpper(c);
}

std::u16string StringConverter::ToLowerCase(const std::u16string& text) {
  return platform::AsciiLower(text);
}

std::u16string StringConverter::ToUpperCase(const std::u16string& text) {
  return platform::AsciiUpper(text);
}

std::u16string StringConverter::ToString(uint32_t value, uint16_t /*size*/) {
  char buffer[16];
  // The longest result, "-2147483648", takes 12 bytes with its terminator.
  std::snprintf(buffer, sizeof buffer, "%d", static_cast<int32_t>(value));
  return platform::AnsiToUtf16(buffer);
}

std::u16string StringConverter::ToString(double value, uint16_t /*size*/) {
  // %f of a huge double needs up to 309 digits before the point.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%f", value);
  return platform::AnsiToUtf16(buffer);
}

}  // namespace Vela3D
