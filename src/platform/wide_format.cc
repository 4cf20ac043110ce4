/*
 * Walks a UTF-16 format once, copying plain text and turning each known conversion into a body
 * that Pad brings to its width. FormatWideArgs collects the flags, width and precision in a
 * Conversion, takes the next argument and hands both to Integer or Text, or to snprintf for a
 * floating value. Arguments are used strictly in order, and the FormatArg accessors decide how a
 * stored value is read when its kind and the conversion differ. No state outlives a call.
 */
#include "platform/wide_format.h"

#include <cstdio>

#include "platform/wide_string.h"

namespace platform {

std::int64_t FormatArg::AsSigned() const {
  if (m_kind == Kind::kDouble) return static_cast<std::int64_t>(m_double);
  if (m_kind != Kind::kInt) return 0;
  // Up to 4 bytes wide, only the low 32 bits count and bit 31 becomes the sign, whatever the
  // argument's own signedness.
  return m_wide64 ? m_int : static_cast<std::int32_t>(static_cast<std::uint32_t>(m_int));
}

std::uint64_t FormatArg::AsUnsigned() const {
  if (m_kind == Kind::kDouble) return static_cast<std::uint64_t>(m_double);
  if (m_kind != Kind::kInt) return 0;
  auto bits = static_cast<std::uint64_t>(m_int);
  // An int of -1 is stored sign-extended, so its upper half is dropped here: %u gives 4294967295,
  // while a 64-bit -1 keeps all its bits and gives 18446744073709551615.
  return m_wide64 ? bits : static_cast<std::uint32_t>(bits);
}

double FormatArg::AsDouble() const {
  if (m_kind == Kind::kDouble) return m_double;
  // An unsigned 64-bit value above the signed range sits in m_int as a negative number; going
  // through AsUnsigned restores it.
  if (m_kind == Kind::kInt)
    return m_unsigned ? static_cast<double>(AsUnsigned()) : static_cast<double>(m_int);
  return 0;
}

namespace {

struct Conversion {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  int width = 0;
  // -1 means none was given, which differs from 0: %.0s prints no text, %s all of it.
  int precision = -1;
};

// Only widens, never cuts. For %05d and -42 the body is 3 long, fill is 2 and the result is -0042;
// with '-' as well, left wins and the fill is spaces on the right.
void Pad(std::u16string& out, std::u16string body, const Conversion& flags, bool numeric) {
  if (static_cast<int>(body.size()) >= flags.width) {
    out += body;
    return;
  }
  std::size_t fill = static_cast<std::size_t>(flags.width) - body.size();
  if (flags.left) {
    out += body;
    out.append(fill, u' ');
  } else if (flags.zero && numeric) {
    // Zeros go after the sign.
    std::size_t sign =
        (!body.empty() && (body[0] == u'-' || body[0] == u'+' || body[0] == u' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, u'0');
    out += body.substr(sign);
  } else {
    out.append(fill, u' ');
    out += body;
  }
}

std::u16string Ascii(const char* s) {
  std::u16string out;
  for (; *s; ++s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
  return out;
}

std::u16string Integer(const FormatArg& arg, char conv, const Conversion& flags) {
  char buffer[64];
  if (conv == 'd' || conv == 'i') {
    std::int64_t v = arg.AsSigned();
    const char* sign = v < 0 ? "-" : (flags.plus ? "+" : (flags.space ? " " : ""));
    // Negating in unsigned arithmetic keeps the lowest 64-bit value defined: it has no positive
    // signed counterpart, but 0 minus its bits is 9223372036854775808.
    unsigned long long magnitude =
        v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    std::snprintf(buffer, sizeof buffer, "%s%.*llu", sign,
                  flags.precision < 0 ? 1 : flags.precision, magnitude);
  } else {
    int digits = flags.precision < 0 ? 1 : flags.precision;
    auto v = static_cast<unsigned long long>(arg.AsUnsigned());
    if (conv == 'x') {
      std::snprintf(buffer, sizeof buffer, "%.*llx", digits, v);
    } else if (conv == 'X') {
      std::snprintf(buffer, sizeof buffer, "%.*llX", digits, v);
    } else {
      std::snprintf(buffer, sizeof buffer, "%.*llu", digits, v);
    }
  }
  return Ascii(buffer);
}

std::u16string Text(const FormatArg& arg, const Conversion& flags) {
  std::u16string s;
  if (arg.kind() == FormatArg::Kind::kWide) {
    s = arg.wide() ? std::u16string(arg.wide()) : u"(null)";
  } else if (arg.kind() == FormatArg::Kind::kNarrow) {
    s = arg.narrow() ? Utf8ToUtf16(arg.narrow()) : u"(null)";
  } else {
    s = Ascii(std::to_string(arg.AsSigned()).c_str());
  }
  // Precision counts UTF-16 units after conversion, not the bytes of a narrow text.
  if (flags.precision >= 0 && s.size() > static_cast<std::size_t>(flags.precision)) {
    s.resize(static_cast<std::size_t>(flags.precision));
  }
  return s;
}

}  // namespace

std::u16string FormatWideArgs(const char16_t* format, std::span<const FormatArg> args) {
  std::u16string out;
  if (format == nullptr) return out;
  std::size_t next = 0;
  for (const char16_t* p = format; *p; ++p) {
    if (*p != u'%') {
      out.push_back(*p);
      continue;
    }
    const char16_t* start = p++;
    if (*p == u'%') {
      out.push_back(u'%');
      continue;
    }
    Conversion flags;
    for (;; ++p) {
      if (*p == u'-')
        flags.left = true;
      else if (*p == u'0')
        flags.zero = true;
      else if (*p == u'+')
        flags.plus = true;
      else if (*p == u' ')
        flags.space = true;
      else if (*p == u'#')
        continue;
      else
        break;
    }
    while (*p >= u'0' && *p <= u'9') flags.width = flags.width * 10 + (*p++ - u'0');
    if (*p == u'.') {
      ++p;
      // A point without digits means precision 0, as in printf.
      flags.precision = 0;
      while (*p >= u'0' && *p <= u'9') flags.precision = flags.precision * 10 + (*p++ - u'0');
    }
    while (*p == u'l' || *p == u'h' || *p == u'I' || *p == u'6' || *p == u'4' || *p == u'z') ++p;
    char16_t conv = *p;
    if (conv == 0) {
      // A lone '%' at the end is printed as it stands.
      out.append(start, p);
      break;
    }
    if (next >= args.size()) continue;  // missing argument: nothing
    const FormatArg& arg = args[next++];
    switch (conv) {
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
        // An explicit precision turns zero padding off: %05d of 7 gives 00007, %05.2d gives three
        // spaces and 07.
        Pad(out, Integer(arg, static_cast<char>(conv), flags), flags, flags.precision < 0);
        break;
      case u'c':
        Pad(out, std::u16string(1, static_cast<char16_t>(arg.AsUnsigned())), flags, false);
        break;
      case u'f': {
        char buffer[512];
        std::snprintf(buffer, sizeof buffer, "%.*f", flags.precision < 0 ? 6 : flags.precision,
                      arg.AsDouble());
        Pad(out, Ascii(buffer), flags, true);
        break;
      }
      case u's':
      case u'S':
        Pad(out, Text(arg, flags), flags, false);
        break;
      default:
        // Unknown conversion: shown as written, its argument unused.
        out.append(start, p + 1);
        // Gives the argument back, so the next conversion takes it.
        --next;
        break;
    }
  }
  return out;
}

}  // namespace platform
