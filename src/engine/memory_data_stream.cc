/*
 * Presents a block of memory as a readable stream, over either bytes of its own in m_copy or a
 * block passed in by the caller. The constructors put the bytes in place and then call Attach,
 * which sets the start, position and end pointers that the other methods work with. Reading moves
 * only the position, and a null block acts as an empty stream.
 */
#include "engine/memory_data_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Vela3D {
namespace {

// A null pData gives nSize zero bytes.
std::vector<uint8_t> CopyOf(const void* pData, uint32_t nSize) {
  const auto* bytes = static_cast<const uint8_t*>(pData);
  return bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + nSize)
                          : std::vector<uint8_t>(nSize);
}

std::vector<uint8_t> ReadAllOf(DataStream& source) {
  std::vector<uint8_t> bytes(source.GetSize());
  // Reads from the source's current position without rewinding: a 100-byte source standing at 40
  // gives 60 bytes, which the constructor then pads with 40 zeros.
  bytes.resize(source.Read(bytes.data(), static_cast<uint32_t>(bytes.size())));
  return bytes;
}

}  // namespace

MemoryDataStream::MemoryDataStream(const void* pData, uint32_t nSize, bool bFreeOnClose)
    : m_copy(CopyOf(pData, nSize)), m_bFreeOnClose(bFreeOnClose) {
  Attach(m_copy.data(), nSize);
}

MemoryDataStream::MemoryDataStream(DataStream& source, bool bFreeOnClose)
    : MemoryDataStream(std::u16string(), source, bFreeOnClose) {}

MemoryDataStream::MemoryDataStream(uint32_t nSize, bool bFreeOnClose)
    : MemoryDataStream(std::u16string(), nSize, bFreeOnClose) {}

MemoryDataStream::MemoryDataStream(std::u16string tpName, uint8_t* pData, uint32_t nSize,
                                   bool bFreeOnClose)
    : DataStream(std::move(tpName)), m_bFreeOnClose(bFreeOnClose) {
  // Without bFreeOnClose the block stays the caller's and must outlive the stream's use of it.
  if (bFreeOnClose) m_pAdopted.reset(pData);
  Attach(pData, pData != nullptr ? nSize : 0);
}

MemoryDataStream::MemoryDataStream(std::u16string tpName, DataStream& source, bool bFreeOnClose)
    : DataStream(std::move(tpName)), m_copy(ReadAllOf(source)), m_bFreeOnClose(bFreeOnClose) {
  // The source's size, even when it gave fewer bytes; the rest is zero.
  const uint32_t size = source.GetSize();
  m_copy.resize(size);
  Attach(m_copy.data(), size);
}

MemoryDataStream::MemoryDataStream(std::u16string tpName, uint32_t nSize, bool bFreeOnClose)
    : DataStream(std::move(tpName)), m_copy(nSize), m_bFreeOnClose(bFreeOnClose) {
  Attach(m_copy.data(), nSize);
}

MemoryDataStream::MemoryDataStream(std::u16string tpName, std::vector<uint8_t>&& data)
    : DataStream(std::move(tpName)), m_copy(std::move(data)), m_bFreeOnClose(true) {
  Attach(m_copy.data(), static_cast<uint32_t>(std::min<std::size_t>(
                            m_copy.size(), std::numeric_limits<uint32_t>::max())));
}

MemoryDataStream::~MemoryDataStream() = default;

void MemoryDataStream::Attach(uint8_t* pStart, uint32_t nSize) {
  m_pStart = m_pPos = pStart;
  m_pEnd = pStart != nullptr ? pStart + nSize : nullptr;
  m_nSize = pStart != nullptr ? nSize : 0;
}

uint32_t MemoryDataStream::Read(void* pBuffer, uint32_t nCount) {
  // At the end of the block, or after a freeing Close, the remainder is 0 and memcpy is not
  // reached.
  const auto n = static_cast<uint32_t>(std::min<std::ptrdiff_t>(nCount, m_pEnd - m_pPos));
  if (n == 0) return 0;
  std::memcpy(pBuffer, m_pPos, n);
  m_pPos += n;
  return n;
}

uint32_t MemoryDataStream::Write(const void* /*pBuffer*/, uint32_t /*nCount*/) { return 0; }

uint32_t MemoryDataStream::ReadLine(char* pOutput, uint32_t nMaxCount, const char* pDelimiters) {
  const char* delimiters = pDelimiters != nullptr ? pDelimiters : "";
  const bool drop_cr = std::strchr(delimiters, '\n') != nullptr;
  uint32_t stored = 0;
  while (stored < nMaxCount && m_pPos < m_pEnd) {
    const char c = static_cast<char>(*m_pPos++);
    // strchr also matches the string's own terminator, so without the NUL test a zero byte in the
    // data would end the line.
    if (c != '\0' && std::strchr(delimiters, c) != nullptr) {
      // With LF as the delimiter, the bytes a b CR LF c give "ab" and 2, and leave the position at
      // the c.
      if (drop_cr && stored > 0 && pOutput[stored - 1] == '\r') --stored;
      break;
    }
    pOutput[stored++] = c;
  }
  // The index can be nMaxCount itself, so the buffer needs nMaxCount + 1 bytes.
  pOutput[stored] = '\0';
  return stored;
}

void MemoryDataStream::Skip(int32_t nOffset) {
  // Worked out as an offset and clamped before it becomes a pointer: Skip(-20) from position 10
  // gives 0.
  const std::ptrdiff_t position = (m_pPos - m_pStart) + nOffset;
  m_pPos = m_pStart + std::clamp<std::ptrdiff_t>(position, 0, m_pEnd - m_pStart);
}

uint32_t MemoryDataStream::SkipLine(const char* pDelimiters) {
  const char* delimiters = pDelimiters != nullptr ? pDelimiters : "";
  uint32_t consumed = 0;
  while (m_pPos < m_pEnd) {
    const char c = static_cast<char>(*m_pPos++);
    ++consumed;
    if (c != '\0' && std::strchr(delimiters, c) != nullptr) break;
  }
  return consumed;
}

void MemoryDataStream::Seek(uint32_t nPosition) {
  m_pPos = m_pStart + std::min<std::ptrdiff_t>(nPosition, m_pEnd - m_pStart);
}

uint32_t MemoryDataStream::Tell() { return static_cast<uint32_t>(m_pPos - m_pStart); }

bool MemoryDataStream::Eof() { return m_pPos >= m_pEnd; }

void MemoryDataStream::Close() {
  // Without the flag Close changes nothing, and the stream can still be read.
  if (!m_bFreeOnClose) return;
  m_pAdopted.reset();
  m_copy = {};
  m_pStart = m_pPos = m_pEnd = nullptr;
  m_nSize = 0;
}

}  // namespace Vela3D
