// Byte streams of the engine: an abstract DataStream with line reading,
// implemented over an open file (FileDataStream) and over a block of
// memory (MemoryDataStream). Sizes and positions are unsigned 32-bit.
// A stream is used from one thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace Vela3D {

class DataStream {
 public:
  static constexpr uint32_t kLineBufferSize = 1024;

  explicit DataStream(std::u16string tpName = {}) : m_name(std::move(tpName)) {}
  virtual ~DataStream() = default;
  DataStream(const DataStream&) = delete;
  DataStream& operator=(const DataStream&) = delete;

  // Returns the bytes transferred; fewer than asked is the only sign of a
  // short stream.
  virtual uint32_t Read(void* buffer, uint32_t count) = 0;
  virtual uint32_t Write(const void* buffer, uint32_t count) = 0;
  // Reads a line ended by any byte of the NUL-terminated set `delimiter_chars`
  // into output (room for max_count + 1 bytes), NUL-terminated; a CR just
  // before the delimiter is dropped when the set holds a line feed. Returns
  // the characters stored. A longer line leaves its rest unread.
  virtual uint32_t ReadLine(char* output, uint32_t max_count, const char* delimiter_chars) = 0;
  // The next line ("\n"-delimited) in the stream's own buffer, overwritten
  // by the next call. Of a line of 1023 characters or more only the last
  // piece (possibly empty) remains.
  virtual char* GetLine(bool trim = true);
  virtual void Skip(int32_t offset) = 0;
  virtual uint32_t SkipLine(const char* delimiter_chars) = 0;
  virtual void Seek(uint32_t position) = 0;
  virtual uint32_t Tell() = 0;
  virtual bool Eof() = 0;
  virtual void Close() = 0;

  uint32_t GetSize() const { return m_size; }
  const std::u16string& GetName() const { return m_name; }

  // Strips space, tab, CR and LF in place: trailing when right, then
  // leading when left.
  static void Trim(char* text, bool left, bool right);

 protected:
  std::u16string m_name;
  uint32_t m_size = 0;
  char m_line[kLineBufferSize] = {};
};

}  // namespace Vela3D
