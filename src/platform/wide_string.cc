/*
 * Converts text between UTF-8, UTF-16 and one process-wide code page, and folds ASCII case. The
 * UTF-8 and UTF-16 conversions are done by hand, one code point at a time, and replace malformed
 * input instead of failing. The code page conversions go through a single CodePage object, created
 * at first use, whose mutex guards its name and both iconv descriptors. Selecting another code
 * page swaps all of them under that lock, so a conversion sees either the old set or the new one.
 */
#include "platform/wide_string.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects a value up to U+10FFFF. U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D and lower
// ten bits 0x200 give the pair D83D DE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// The lead byte tells the length and each later byte carries six bits: U+20AC becomes E2 82 AC.
// Surrogates are not rejected here, so the caller replaces them first.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at text[i], advancing i; rejects overlong
// forms, surrogates and values above U+10FFFF.
char32_t DecodeUtf8(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int extra = 0;
  char32_t cp = 0;
  // The smallest value that needs a sequence of this length. C0 AF decodes to 0x2F, below the 0x80
  // of a two-byte form, and so is rejected as overlong.
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte or an impossible lead byte is skipped alone, so each gives its own
    // U+FFFD.
    ++i;
    return kReplacement;
  }
  std::size_t k = i + 1;
  for (int n = 0; n < extra; ++n, ++k) {
    if (k >= text.size() || (byte(k) & 0xC0) != 0x80) {
      // Stops at the byte that broke the sequence without consuming it: E2 82 41 gives one U+FFFD
      // and then "A".
      i = k;
      return kReplacement;
    }
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  i = k;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

// The code page and a cached pair of iconv descriptors. Conversions are
// short and rare, so one lock is simpler than per-thread descriptors.
class CodePage {
 public:
  static CodePage& Get() {
    static CodePage instance;
    return instance;
  }

  // Both descriptors are opened before anything is replaced, so a failure leaves the current code
  // page in use.
  bool Set(const std::string& name) {
    // Naming the byte order keeps iconv from putting a byte order mark before the text.
    iconv_t to_wide = iconv_open("UTF-16LE", name.c_str());
    if (to_wide == kInvalid) return false;
    iconv_t from_wide = iconv_open(name.c_str(), "UTF-16LE");
    if (from_wide == kInvalid) {
      iconv_close(to_wide);
      return false;
    }
    std::lock_guard lock(m_mutex);
    Close();
    m_name = name;
    m_to_wide = to_wide;
    m_from_wide = from_wide;
    // Must come after the new descriptors are in place, since it tests them by converting with
    // them.
    m_ascii_compatible = ConvertsAsciiAsItIs();
    return true;
  }

  std::string Name() {
    std::lock_guard lock(m_mutex);
    return m_name;
  }

  std::u16string ToWide(std::string_view text) {
    std::lock_guard lock(m_mutex);
    // Most names are plain ASCII: no need to go through iconv for them.
    if (m_ascii_compatible && std::all_of(text.begin(), text.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x80;
        })) {
      return std::u16string(text.begin(), text.end());
    }
    return ToWideLocked(text);
  }

  // The caller holds m_mutex. ConvertsAsciiAsItIs runs inside Set's lock and calls this directly,
  // because ToWide would lock the same non-recursive mutex again.
  std::u16string ToWideLocked(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    // A call without buffers returns the descriptor to its initial state, so nothing left by an
    // earlier text affects this one.
    iconv(m_to_wide, nullptr, nullptr, nullptr, nullptr);
    std::size_t pos = 0;
    while (pos < text.size()) {
      char16_t buffer[256];
      char* in = const_cast<char*>(text.data() + pos);
      std::size_t in_left = text.size() - pos;
      char* out_ptr = reinterpret_cast<char*>(buffer);
      std::size_t out_left = sizeof buffer;
      std::size_t rc = iconv(m_to_wide, &in, &in_left, &out_ptr, &out_left);
      // Saved at once, as the append below may allocate and change errno.
      int err = errno;
      out.append(buffer, (sizeof buffer - out_left) / sizeof(char16_t));
      // The position follows what iconv consumed. When the buffer is full (E2BIG), the next round
      // goes on from there and nothing is lost or repeated.
      pos = text.size() - in_left;
      if (rc == static_cast<std::size_t>(-1) && err != E2BIG) {
        // An undefined or incomplete byte: keep its value, skip it.
        out.push_back(static_cast<unsigned char>(text[pos]));
        ++pos;
        iconv(m_to_wide, nullptr, nullptr, nullptr, nullptr);
      }
    }
    return out;
  }

  std::string FromWide(std::u16string_view text, char default_char) {
    std::lock_guard lock(m_mutex);
    std::string out;
    out.reserve(text.size());
    iconv(m_from_wide, nullptr, nullptr, nullptr, nullptr);
    std::size_t pos = 0;  // in code units
    while (pos < text.size()) {
      char buffer[512];
      char* in = const_cast<char*>(reinterpret_cast<const char*>(text.data() + pos));
      std::size_t in_left = (text.size() - pos) * sizeof(char16_t);
      char* out_ptr = buffer;
      std::size_t out_left = sizeof buffer;
      std::size_t rc = iconv(m_from_wide, &in, &in_left, &out_ptr, &out_left);
      int err = errno;
      out.append(buffer, sizeof buffer - out_left);
      // iconv counts bytes and `pos` counts code units: with 5 units and 6 bytes left, `pos` is 5
      // - 3 = 2.
      pos = text.size() - in_left / sizeof(char16_t);
      if (rc == static_cast<std::size_t>(-1) && err != E2BIG) {
        // Unmappable character (or lone surrogate): one default character
        // for the whole character, as Windows does.
        out.push_back(default_char);
        // A full surrogate pair is skipped as two units, otherwise its second half would fail
        // again and add a second default character.
        bool pair = pos + 1 < text.size() && text[pos] >= 0xD800 && text[pos] <= 0xDBFF &&
                    text[pos + 1] >= 0xDC00 && text[pos + 1] <= 0xDFFF;
        pos += pair ? 2 : 1;
        iconv(m_from_wide, nullptr, nullptr, nullptr, nullptr);
      }
    }
    return out;
  }

 private:
  static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

  CodePage() {
    if (!Set(kDefaultAnsiCodePage)) {
      // Without the default iconv module the process still converts ASCII.
      m_name = "ASCII";
      // m_ascii_compatible stays false on this path, so even plain ASCII goes through iconv.
      m_to_wide = iconv_open("UTF-16LE", "ASCII");
      m_from_wide = iconv_open("ASCII", "UTF-16LE");
    }
  }
  ~CodePage() { Close(); }

  // Whether bytes 1 to 127 mean their ASCII characters in this code page.
  bool ConvertsAsciiAsItIs() {
    std::string ascii;
    for (int c = 1; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
    const std::u16string wide = ToWideLocked(ascii);
    return wide == std::u16string(ascii.begin(), ascii.end());
  }

  // Marks both descriptors as closed, so calling it again, or before any were opened, does
  // nothing.
  void Close() {
    if (m_to_wide != kInvalid) iconv_close(m_to_wide);
    if (m_from_wide != kInvalid) iconv_close(m_from_wide);
    m_to_wide = m_from_wide = kInvalid;
  }

  std::mutex m_mutex;
  std::string m_name;
  iconv_t m_to_wide = kInvalid;
  iconv_t m_from_wide = kInvalid;
  bool m_ascii_compatible = false;
};

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // DecodeUtf8 moves `i` on by at least one byte, even for malformed input, so the loop always
  // ends.
  for (std::size_t i = 0; i < text.size();) AppendUtf16(out, DecodeUtf8(text, i));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Reverses AppendUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

bool SetAnsiCodePage(const std::string& name) { return CodePage::Get().Set(name); }

std::string AnsiCodePage() { return CodePage::Get().Name(); }

std::u16string AnsiToUtf16(std::string_view text) { return CodePage::Get().ToWide(text); }

std::string Utf16ToAnsi(std::u16string_view text, char default_char) {
  return CodePage::Get().FromWide(text, default_char);
}

std::size_t WideLength(const char16_t* text) {
  if (text == nullptr) return 0;
  return std::char_traits<char16_t>::length(text);
}

char16_t AsciiLower(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

char16_t AsciiUpper(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

std::u16string AsciiLower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiLower(std::string_view utf8) {
  std::string out(utf8);
  for (char& c : out) {
    c = static_cast<char>(AsciiLower(static_cast<char16_t>(static_cast<unsigned char>(c))));
  }
  return out;
}

std::u16string AsciiUpper(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = AsciiUpper(c);
  return out;
}

bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
  // Folding never changes the length, so texts of different sizes cannot match, and the loop can
  // index both by the size of one.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace platform
