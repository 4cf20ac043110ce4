// The engine's string conversions: 8-bit (ANSI code page) <-> UTF-16, text
// to integer, number to text and ASCII-only case conversion. Static only;
// no state, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Vela3D {

class StringConverter {
 public:
  StringConverter() = delete;

  // atoi: leading white space, one sign, decimal digits up to the first
  // non-digit; no digits give 0. Overflow wraps, as atoi's usually does.
  // A null text gives 0.
  static int32_t ConvertAnsiStringToInt(const char* text);

  // Converts through the process's ANSI code page into at most count - 1
  // units and terminates; `output` must hold `count` units. A count of -1
  // stands for strlen(input) + 1. Does nothing when a pointer is null or
  // when count is 0 or below -1.
  static void ConvertAnsiStringToWide(char16_t* output, const char* input, int count);
  // The mirror image; unmappable characters become '?'. -1 stands for the
  // input's length in units plus one.
  static void ConvertWideStringToAnsi(char* output, const char16_t* input, int count);

  // Only A-Z and a-z change; every other unit stays as it is.
  static void ToLowerCase(std::u16string& text);
  static void ToUpperCase(std::u16string& text);
  static std::u16string ToLowerCase(const std::u16string& text);
  static std::u16string ToUpperCase(const std::u16string& text);

  // "%d" of the value read as signed 32-bit (4294967295 gives "-1"). The
  // size only sized a scratch buffer once; it neither pads nor cuts.
  static std::u16string ToString(uint32_t value, uint16_t size = 16);
  // "%f": six digits after the point, no exponent. The size is ignored.
  static std::u16string ToString(double value, uint16_t size = 16);
};

}  // namespace Vela3D
