// printf-style formatting of UTF-16 texts, for the error reporter and the
// window's status texts. Arguments are typed values rather than C varargs,
// so a wrong argument can never read past the stack.
//
// Conversions: %s (wide text; a narrow argument is read as UTF-8),
// %d %i %u %x %X %c %f %%, with the flags '-' and '0', a width and a
// precision ('*' not supported). Length modifiers (l, ll, h, I64) are
// accepted and ignored. A 32-bit argument keeps printf's reading: %d of
// 4294967295u gives "-1". A conversion without an argument prints nothing;
// an argument of the wrong kind is converted as printf would read its bits.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

class FormatArg {
 public:
  enum class Kind { kInt, kDouble, kWide, kNarrow };

  template <typename T>
  requires std::is_integral_v<T> FormatArg(T v)  // NOLINT(google-explicit-constructor)
      : m_kind(Kind::kInt),
        m_int(static_cast<std::int64_t>(v)),
        m_wide64(sizeof(T) > 4),
        m_unsigned(std::is_unsigned_v<T>) {}
  FormatArg(double v) : m_kind(Kind::kDouble), m_double(v) {}                      // NOLINT
  FormatArg(const char16_t* s) : m_kind(Kind::kWide), m_wide(s) {}                 // NOLINT
  FormatArg(const std::u16string& s) : m_kind(Kind::kWide), m_wide(s.c_str()) {}   // NOLINT
  FormatArg(const char* s) : m_kind(Kind::kNarrow), m_narrow(s) {}                 // NOLINT
  FormatArg(const std::string& s) : m_kind(Kind::kNarrow), m_narrow(s.c_str()) {}  // NOLINT
  FormatArg(const void* p)                                                         // NOLINT
      : m_kind(Kind::kInt),
        m_int(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p))),
        m_wide64(true),
        m_unsigned(true) {}

  Kind kind() const { return m_kind; }
  std::int64_t AsSigned() const;     // as %d reads it
  std::uint64_t AsUnsigned() const;  // as %u, %x read it
  double AsDouble() const;
  const char16_t* wide() const { return m_wide; }
  const char* narrow() const { return m_narrow; }

 private:
  Kind m_kind;
  std::int64_t m_int = 0;
  bool m_wide64 = false;
  bool m_unsigned = false;
  double m_double = 0;
  const char16_t* m_wide = nullptr;
  const char* m_narrow = nullptr;
};

// Formats `format` with `args`. A null format gives the empty text.
std::u16string FormatWideArgs(const char16_t* format, std::span<const FormatArg> args);

template <typename... Args>
std::u16string FormatWide(const char16_t* format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  return FormatWideArgs(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

}  // namespace platform
