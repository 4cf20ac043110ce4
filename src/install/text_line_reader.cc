/*
 * Decodes the whole file to UTF-16 at Open, after which ReadLine only moves a cursor over that
 * text and copies each line into one reused buffer.
 */
#include "install/text_line_reader.h"

#include "engine/file.h"
#include "platform/fd_io.h"
#include "platform/wide_string.h"

namespace install {

std::u16string TextLineReader::Decode(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string text;
    text.reserve((bytes.size() - 2) / 2);
    // A last odd byte is dropped: FF FE 41 00 42 gives "A".
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8));
      if (unit == 0) break;
      text.push_back(unit);
    }
    return text;
  }
  std::size_t end = bytes.find('\0');
  return platform::AnsiToUtf16(std::string_view(bytes).substr(0, end));
}

bool TextLineReader::Open(const std::u16string& path) {
  // Dropping the old text first means a failed Open leaves no lines of the previous file behind.
  Close();
  auto bytes = platform::ReadWholeFile(Vela3D::File::ToNativePath(path));
  if (!bytes) return false;
  m_text = Decode(*bytes);
  return true;
}

const std::u16string* TextLineReader::ReadLine() {
  while (m_cursor < m_text.size()) {
    std::size_t end = m_text.find(u'\r', m_cursor);
    std::size_t next;
    if (end == std::u16string::npos) {
      end = m_text.size();
      next = end;
    } else {
      // For "a\r\nb" the first line ends at 1 and the next starts at 3; the bound matters when the
      // carriage return is the last character.
      next = std::min(end + 2, m_text.size());
    }
    std::size_t start = m_cursor;
    // Moved on before the length check, so that a line passed over is not met again. 2047
    // characters still pass, 2048 do not.
    m_cursor = next;
    if (end - start > kMaxLineChars) {
      ++m_skipped;
      continue;
    }
    m_line.assign(m_text, start, end - start);
    return &m_line;
  }
  return nullptr;
}

void TextLineReader::Close() {
  m_text.clear();
  m_text.shrink_to_fit();
  m_cursor = 0;
  m_line.clear();
}

}  // namespace install
