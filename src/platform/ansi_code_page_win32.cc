// The ANSI code page through the system's own tables. Names are taken in the
// iconv forms the settings use ("WINDOWS-1252", "CP1250") and turned into
// the system's numbers.
#include <array>
#include <charconv>
#include <mutex>
#include <optional>

#include "platform/wide_string.h"
#include "platform/win32.h"

namespace platform {
namespace {

std::optional<UINT> CodePageNumber(const std::string& name) {
  const std::string lower = AsciiLower(name);
  if (lower == "ascii" || lower == "us-ascii") return 20127U;
  if (lower == "utf-8") return static_cast<UINT>(CP_UTF8);
  std::string_view digits = lower;
  for (std::string_view prefix : {"windows-", "cp"}) {
    if (digits.starts_with(prefix)) {
      digits.remove_prefix(prefix.size());
      break;
    }
  }
  UINT number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  if (IsValidCodePage(number) == 0) return std::nullopt;
  return number;
}

class CodePage {
 public:
  static CodePage& Get() {
    static CodePage instance;
    return instance;
  }

  bool Set(const std::string& name) {
    const std::optional<UINT> number = CodePageNumber(name);
    if (!number) return false;
    CPINFO info{};
    if (GetCPInfo(*number, &info) == 0) return false;
    // The stateful encodings (ISO-2022, the ISCII pages...) take no
    // default character and are never a system's ANSI code page.
    const char defaults[2] = {'?', '\0'};
    char probe = 0;
    if (*number != CP_UTF8 && WideCharToMultiByte(*number, WC_NO_BEST_FIT_CHARS, L"a", 1, &probe, 1,
                                                  defaults, nullptr) != 1) {
      return false;
    }
    std::lock_guard lock(m_mutex);
    m_name = name;
    m_number = *number;
    m_single_byte = info.MaxCharSize == 1;
    if (m_single_byte) {
      // One byte at a time, so a byte the code page does not define keeps
      // its value instead of becoming the system's default character.
      for (std::size_t b = 0; b < m_table.size(); ++b) {
        const char byte = static_cast<char>(b);
        wchar_t unit = 0;
        m_table[b] = MultiByteToWideChar(m_number, MB_ERR_INVALID_CHARS, &byte, 1, &unit, 1) == 1
                         ? static_cast<char16_t>(unit)
                         : static_cast<char16_t>(b);
      }
    }
    return true;
  }

  std::string Name() {
    std::lock_guard lock(m_mutex);
    return m_name;
  }

  std::u16string ToWide(std::string_view text) {
    std::lock_guard lock(m_mutex);
    if (m_single_byte) {
      std::u16string out(text.size(), u'\0');
      for (std::size_t i = 0; i < text.size(); ++i) {
        out[i] = m_table[static_cast<unsigned char>(text[i])];
      }
      return out;
    }
    if (m_number == CP_UTF8) return Utf8ToUtf16(text);
    std::u16string out;
    if (AppendWide(out, text)) return out;
    // Something the code page does not define: character by character, a
    // byte that starts none keeping its value, as the single-byte pages do.
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
      const bool lead = IsDBCSLeadByteEx(m_number, static_cast<BYTE>(text[i])) != 0;
      if (lead && i + 1 < text.size() && AppendWide(out, text.substr(i, 2))) {
        i += 2;
        continue;
      }
      if (!AppendWide(out, text.substr(i, 1))) out.push_back(static_cast<unsigned char>(text[i]));
      ++i;
    }
    return out;
  }

  std::string FromWide(std::u16string_view text, char default_char) {
    std::lock_guard lock(m_mutex);
    if (m_number == CP_UTF8) return Utf16ToUtf8(text);
    // The system may give a default character per code unit of a
    // surrogate pair: a pair goes on its own, and one without a mapping
    // becomes one default character, as every other character does.
    std::string out;
    out.reserve(text.size());
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] < 0xD800 || text[i] > 0xDFFF) continue;
      AppendNarrow(out, text.substr(run, i - run), default_char);
      const bool pair = text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                        text[i + 1] <= 0xDFFF;
      if (!pair || !AppendNarrow(out, text.substr(i, 2), default_char)) {
        out.push_back(default_char);
      }
      i += pair ? 1 : 0;
      run = i + 1;
    }
    AppendNarrow(out, text.substr(run), default_char);
    return out;
  }

 private:
  // Appends `text` read in the code page; false (and nothing appended) when
  // it holds bytes the code page does not define.
  bool AppendWide(std::u16string& out, std::string_view text) const {
    if (text.empty()) return true;
    const int size = static_cast<int>(text.size());
    const int wide_size =
        MultiByteToWideChar(m_number, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (wide_size <= 0) return false;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(wide_size));
    MultiByteToWideChar(m_number, MB_ERR_INVALID_CHARS, text.data(), size,
                        reinterpret_cast<wchar_t*>(out.data() + at), wide_size);
    return true;
  }

  // Appends `text` in the code page; false (and nothing appended) when a
  // surrogate pair has no mapping. No best fit: a character without one
  // becomes the default character, never a look-alike.
  bool AppendNarrow(std::string& out, std::u16string_view text, char default_char) const {
    if (text.empty()) return true;
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int size = static_cast<int>(text.size());
    const char defaults[2] = {default_char, '\0'};
    BOOL used_default = FALSE;
    const int narrow_size = WideCharToMultiByte(m_number, WC_NO_BEST_FIT_CHARS, wide, size, nullptr,
                                                0, defaults, &used_default);
    const bool is_pair = text.size() == 2 && text[0] >= 0xD800 && text[0] <= 0xDBFF;
    if (is_pair && used_default != FALSE) return false;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(narrow_size));
    WideCharToMultiByte(m_number, WC_NO_BEST_FIT_CHARS, wide, size, out.data() + at, narrow_size,
                        defaults, nullptr);
    return true;
  }

  CodePage() {
    if (!Set(kDefaultAnsiCodePage)) {
      // Every system has the US-ASCII table; without 1252 the process still
      // converts ASCII.
      (void)Set("ASCII");
    }
  }

  std::mutex m_mutex;
  std::string m_name;
  UINT m_number = 20127;
  bool m_single_byte = true;
  std::array<char16_t, 256> m_table{};
};

}  // namespace

bool SetAnsiCodePage(const std::string& name) { return CodePage::Get().Set(name); }

std::string AnsiCodePage() { return CodePage::Get().Name(); }

std::u16string AnsiToUtf16(std::string_view text) { return CodePage::Get().ToWide(text); }

std::string Utf16ToAnsi(std::u16string_view text, char default_char) {
  return CodePage::Get().FromWide(text, default_char);
}

}  // namespace platform
