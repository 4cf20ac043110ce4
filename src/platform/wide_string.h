// Wide strings are UTF-16 code units (std::u16string), as on the system the
// updater was first written for. Every conversion between UTF-16, UTF-8 and
// the process-wide "ANSI" code page happens here.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// UTF-8 -> UTF-16. A malformed sequence becomes U+FFFD; never fails.
std::u16string Utf8ToUtf16(std::string_view text);

// UTF-16 -> UTF-8. A lone surrogate becomes U+FFFD; never fails.
std::string Utf16ToUtf8(std::u16string_view text);

// The ANSI code page: one per process, Windows-1252 unless a setting says
// otherwise. Names are iconv names ("WINDOWS-1252", "CP1250", ...).
inline constexpr const char* kDefaultAnsiCodePage = "WINDOWS-1252";

// Selects the code page for every later conversion. Returns false (and keeps
// the current one) when iconv does not know the name. Call it at start-up,
// before other threads convert.
bool SetAnsiCodePage(const std::string& name);
std::string AnsiCodePage();

// ANSI -> UTF-16. A byte the code page does not define becomes the code unit
// of the same value, which is what Windows does for the holes of 1252.
std::u16string AnsiToUtf16(std::string_view text);

// UTF-16 -> ANSI. A character without a mapping becomes `default_char`
// (the code page's default character, '?').
std::string Utf16ToAnsi(std::u16string_view text, char default_char = '?');

// Length of a NUL-terminated UTF-16 buffer; 0 for null.
std::size_t WideLength(const char16_t* text);

// ASCII-only case mapping of single code units (A-Z, a-z); every other unit
// is unchanged, as the "C" locale's tolower/toupper do.
char16_t AsciiLower(char16_t c);
char16_t AsciiUpper(char16_t c);
std::u16string AsciiLower(std::u16string_view text);
std::u16string AsciiUpper(std::u16string_view text);
// The same mapping on UTF-8 text: ASCII letters are single bytes there and
// no byte of a longer sequence is one, so folding the bytes folds the
// characters, and a name that is not valid UTF-8 folds without loss.
std::string AsciiLower(std::string_view utf8);

// Case-insensitive comparison in that same ASCII sense.
bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace platform
