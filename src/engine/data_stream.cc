/*
 * Reads whole lines into the stream's own buffer and strips white space in place.
 */
#include "engine/data_stream.h"

#include <cstring>

namespace Vela3D {

char* DataStream::GetLine(bool bTrim) {
  constexpr uint32_t kPiece = kLineBufferSize - 1;
  // A full piece means the line may go on, so the next read overwrites it: 2000 characters leave
  // the last 977.
  while (ReadLine(m_line, kPiece, "\n") == kPiece) {
  }
  if (bTrim) Trim(m_line, true, true);
  return m_line;
}

void DataStream::Trim(char* pText, bool bLeft, bool bRight) {
  if (pText == nullptr) return;
  auto is_white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t end = std::strlen(pText);
  if (bRight) {
    while (end > 0 && is_white(pText[end - 1])) --end;
  }
  std::size_t begin = 0;
  if (bLeft) {
    while (begin < end && is_white(pText[begin])) ++begin;
  }
  // The ranges can overlap, which memmove allows.
  std::memmove(pText, pText + begin, end - begin);
  pText[end - begin] = '\0';
}

}  // namespace Vela3D
