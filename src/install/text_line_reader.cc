#include "install/text_line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/file.h"
#include "platform/fd_io.h"
#include "platform/unique_fd.h"
#include "platform/wide_string.h"

namespace install {
namespace {

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  bytes.resize(static_cast<std::size_t>(info.st_size));
  // A short file (changed meanwhile) fails.
  return platform::ReadAll(fd.get(), bytes.data(), bytes.size()) ==
         static_cast<ssize_t>(bytes.size());
}

}  // namespace

std::u16string TextLineReader::Decode(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string text;
    text.reserve((bytes.size() - 2) / 2);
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

bool TextLineReader::Open(const std::u16string& tpPath) {
  Close();
  std::string bytes;
  if (!ReadWholeFile(Vela3D::File::ToNativePath(tpPath), bytes)) return false;
  m_Text = Decode(bytes);
  return true;
}

const std::u16string* TextLineReader::ReadLine() {
  while (m_nCursor < m_Text.size()) {
    std::size_t end = m_Text.find(u'\r', m_nCursor);
    std::size_t next;
    if (end == std::u16string::npos) {
      end = m_Text.size();
      next = end;
    } else {
      next = std::min(end + 2, m_Text.size());
    }
    std::size_t start = m_nCursor;
    m_nCursor = next;
    if (end - start > kMaxLineChars) {
      ++m_nSkipped;
      continue;
    }
    m_Line.assign(m_Text, start, end - start);
    return &m_Line;
  }
  return nullptr;
}

void TextLineReader::Close() {
  m_Text.clear();
  m_Text.shrink_to_fit();
  m_nCursor = 0;
  m_Line.clear();
}

}  // namespace install
