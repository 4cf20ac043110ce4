// TextLineReader: reads a whole text file into memory and hands it out line
// by line. Shared by ProductConfig.dat and _dellist.dat.
//
// Encoding: UTF-16 little-endian after an FF FE mark, else the ANSI code
// page (platform::AnsiToUtf16); the text ends at the end of the file or at
// its first zero character. Lines end at a carriage return; the one
// character after it is skipped unseen (the LF of CR LF). A file whose
// lines end with LF alone is one line.
//
// A line holds at most kMaxLineChars characters. A longer line is passed
// over whole (and counted in SkippedLines): cutting it could turn a path in
// it into another valid path, so it is never handed out in part.
#pragma once

#include <cstddef>
#include <string>

namespace install {

class TextLineReader {
 public:
  static constexpr std::size_t kMaxLineChars = 2047;

  // Reads the file whole; "\" in the path separates folders too. False when
  // it cannot be opened or read in full: then there is no text and no line.
  // The file is closed before Open returns.
  bool Open(const std::u16string& path);
  // The next line, valid until the next call; null once the text is
  // exhausted.
  const std::u16string* ReadLine();
  // Frees the text.
  void Close();

  // Lines passed over because they were longer than kMaxLineChars.
  std::size_t SkippedLines() const { return m_skipped; }

  // Decodes file bytes as Open does; for callers that hold them already.
  static std::u16string Decode(const std::string& bytes);

 private:
  std::u16string m_text;
  std::size_t m_cursor = 0;
  std::u16string m_line;
  std::size_t m_skipped = 0;
};

}  // namespace install
