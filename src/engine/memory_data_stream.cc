/*
 * Serves reads from one contiguous block of bytes, tracked by start, position and end pointers.
 * Constructors differ only in where the block comes from: a copy, another stream, zeroed memory, a
 * moved vector or the caller's own pointer. Each one that does not delegate ends in Attach, which
 * must run once the storage has its final size, since the pointers go straight into it. Reads and
 * seeks then move only the position.
 */
#include "engine/memory_data_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Vela3D {
namespace {

// Null data is accepted and gives nSize zero bytes, not an empty vector.
std::vector<uint8_t> CopyOf(const void* data, uint32_t nSize) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + nSize)
                          : std::vector<uint8_t>(nSize);
}

std::vector<uint8_t> ReadAllOf(DataStream& source) {
  std::vector<uint8_t> bytes(source.GetSize());
  bytes.resize(source.Read(bytes.data(), static_cast<uint32_t>(bytes.size())));
  return bytes;
}

}  // namespace

MemoryDataStream::MemoryDataStream(const void* data, uint32_t nSize, bool free_on_close)
    : m_copy(CopyOf(data, nSize)), m_free_on_close(free_on_close) {
  Attach(m_copy.data(), nSize);
}

MemoryDataStream::MemoryDataStream(DataStream& source, bool free_on_close)
    : MemoryDataStream(std::u16string(), source, free_on_close) {}

MemoryDataStream::MemoryDataStream(uint32_t nSize, bool free_on_close)
    : MemoryDataStream(std::u16string(), nSize, free_on_close) {}

// Null data gives an empty stream whatever nSize says. Without free_on_close nothing here owns the
// block, so the caller must keep it alive while the stream is in use.
MemoryDataStream::MemoryDataStream(std::u16string tpName, uint8_t* data, uint32_t nSize,
                                   bool free_on_close)
    : DataStream(std::move(tpName)), m_free_on_close(free_on_close) {
  if (free_on_close) m_adopted.reset(data);
  Attach(data, data != nullptr ? nSize : 0);
}

MemoryDataStream::MemoryDataStream(std::u16string tpName, DataStream& source, bool free_on_close)
    : DataStream(std::move(tpName)), m_copy(ReadAllOf(source)), m_free_on_close(free_on_close) {
  // The source's size, even when it gave fewer bytes; the rest is zero.
  const uint32_t size = source.GetSize();
  m_copy.resize(size);
  // Attached only after the resize, which may move the bytes to a new allocation.
  Attach(m_copy.data(), size);
}

MemoryDataStream::MemoryDataStream(std::u16string tpName, uint32_t nSize, bool free_on_close)
    : DataStream(std::move(tpName)), m_copy(nSize), m_free_on_close(free_on_close) {
  Attach(m_copy.data(), nSize);
}

MemoryDataStream::MemoryDataStream(std::u16string tpName, std::vector<uint8_t>&& data)
    : DataStream(std::move(tpName)), m_copy(std::move(data)), m_free_on_close(true) {
  // Capped before the cast, which would otherwise wrap: a vector of exactly 4 GiB would appear to
  // have size 0.
  Attach(m_copy.data(), static_cast<uint32_t>(std::min<std::size_t>(
                            m_copy.size(), std::numeric_limits<uint32_t>::max())));
}

MemoryDataStream::~MemoryDataStream() = default;

// A null start leaves all three pointers null and the size 0, so their differences are 0 and the
// stream reads as being at its end.
void MemoryDataStream::Attach(uint8_t* start, uint32_t nSize) {
  m_start = m_pos = start;
  m_end = start != nullptr ? start + nSize : nullptr;
  m_size = start != nullptr ? nSize : 0;
}

uint32_t MemoryDataStream::Read(void* buffer, uint32_t count) {
  const auto n = static_cast<uint32_t>(std::min<std::ptrdiff_t>(count, m_end - m_pos));
  // Also keeps null pointers of an empty stream away from memcpy.
  if (n == 0) return 0;
  std::memcpy(buffer, m_pos, n);
  m_pos += n;
  return n;
}

uint32_t MemoryDataStream::Write(const void* /*buffer*/, uint32_t /*count*/) { return 0; }

// The terminator comes on top of max_count, so output needs max_count + 1 bytes. When the limit is
// reached first, the delimiter stays unread for the next call.
uint32_t MemoryDataStream::ReadLine(char* output, uint32_t max_count, const char* delimiter_chars) {
  const char* delimiters = delimiter_chars != nullptr ? delimiter_chars : "";
  const bool drop_cr = std::strchr(delimiters, '\n') != nullptr;
  uint32_t stored = 0;
  while (stored < max_count && m_pos < m_end) {
    const char c = static_cast<char>(*m_pos++);
    // strchr also matches the string's own terminator, so without the NUL test a zero byte in the
    // data would end the line.
    if (c != '\0' && std::strchr(delimiters, c) != nullptr) {
      // With "\n" as delimiter, "ab\r\n" stores "ab" and returns 2, while the position moves on by
      // 4.
      if (drop_cr && stored > 0 && output[stored - 1] == '\r') --stored;
      break;
    }
    output[stored++] = c;
  }
  output[stored] = '\0';
  return stored;
}

void MemoryDataStream::Skip(int32_t offset) {
  // Worked out as a distance, so no pointer outside the block is formed: at position 10, an offset
  // of -25 gives -15, clamped to 0.
  const std::ptrdiff_t position = (m_pos - m_start) + offset;
  m_pos = m_start + std::clamp<std::ptrdiff_t>(position, 0, m_end - m_start);
}

// With null or empty delimiters it consumes all that is left.
uint32_t MemoryDataStream::SkipLine(const char* delimiter_chars) {
  const char* delimiters = delimiter_chars != nullptr ? delimiter_chars : "";
  uint32_t consumed = 0;
  while (m_pos < m_end) {
    const char c = static_cast<char>(*m_pos++);
    ++consumed;
    if (c != '\0' && std::strchr(delimiters, c) != nullptr) break;
  }
  return consumed;
}

void MemoryDataStream::Seek(uint32_t position) {
  m_pos = m_start + std::min<std::ptrdiff_t>(position, m_end - m_start);
}

uint32_t MemoryDataStream::Tell() { return static_cast<uint32_t>(m_pos - m_start); }

bool MemoryDataStream::Eof() { return m_pos >= m_end; }

void MemoryDataStream::Close() {
  // Without the flag the stream stays readable after Close.
  if (!m_free_on_close) return;
  m_adopted.reset();
  m_copy = {};
  // Cleared so that no pointer dangles; later reads return 0 and Eof is true.
  m_start = m_pos = m_end = nullptr;
  m_size = 0;
}

}  // namespace Vela3D
