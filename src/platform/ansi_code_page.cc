// The ANSI code page through iconv.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/wide_string.h"

namespace platform {
namespace {

// The code page and a cached pair of iconv descriptors. Conversions are
// short and rare, so one lock is simpler than per-thread descriptors.
class CodePage {
 public:
  static CodePage& Get() {
    static CodePage instance;
    return instance;
  }

  bool Set(const std::string& name) {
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

  std::u16string ToWideLocked(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    iconv(m_to_wide, nullptr, nullptr, nullptr, nullptr);
    std::size_t pos = 0;
    while (pos < text.size()) {
      char16_t buffer[256];
      char* in = const_cast<char*>(text.data() + pos);
      std::size_t in_left = text.size() - pos;
      char* out_ptr = reinterpret_cast<char*>(buffer);
      std::size_t out_left = sizeof buffer;
      std::size_t rc = iconv(m_to_wide, &in, &in_left, &out_ptr, &out_left);
      int err = errno;
      out.append(buffer, (sizeof buffer - out_left) / sizeof(char16_t));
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
      pos = text.size() - in_left / sizeof(char16_t);
      if (rc == static_cast<std::size_t>(-1) && err != E2BIG) {
        // Unmappable character (or lone surrogate): one default character
        // for the whole character, as Windows does.
        out.push_back(default_char);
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

bool SetAnsiCodePage(const std::string& name) { return CodePage::Get().Set(name); }

std::string AnsiCodePage() { return CodePage::Get().Name(); }

std::u16string AnsiToUtf16(std::string_view text) { return CodePage::Get().ToWide(text); }

std::string Utf16ToAnsi(std::u16string_view text, char default_char) {
  return CodePage::Get().FromWide(text, default_char);
}

}  // namespace platform
