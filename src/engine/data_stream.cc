/*
 * Supplies the line fetching and white-space trimming that streams share, on top of the ReadLine
 * of each concrete stream.
 */
#include "engine/data_stream.h"

#include <cstring>

namespace Vela3D {

char* DataStream::GetLine(bool trim) {
  constexpr uint32_t kPiece = kLineBufferSize - 1;
  // A full piece means the line may go on, so the next piece overwrites it: of 1500 characters the
  // last 477 remain.
  while (ReadLine(m_line, kPiece, "\n") == kPiece) {
  }
  if (trim) Trim(m_line, true, true);
  return m_line;
}

void DataStream::Trim(char* text, bool left, bool right) {
  if (text == nullptr) return;
  auto is_white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t end = std::strlen(text);
  if (right) {
    while (end > 0 && is_white(text[end - 1])) --end;
  }
  std::size_t begin = 0;
  if (left) {
    while (begin < end && is_white(text[begin])) ++begin;
  }
  std::memmove(text, text + begin, end - begin);
  text[end - begin] = '\0';
}

}  // namespace Vela3D
