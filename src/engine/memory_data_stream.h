// A DataStream over a block of memory. Reading only: Write stores nothing
// and returns 0. Skip and Seek are clamped to the block, so the position
// always stays within start and end.
//
// Ownership: the copying constructors always make an owned copy; with
// free_on_close it is released by Close, else it lives until destruction.
// The (name, data, size, free) constructor uses the caller's block without
// copying; with free_on_close it takes the block over, which must then have
// come from new uint8_t[].
#pragma once

#include <memory>
#include <vector>

#include "engine/data_stream.h"

namespace Vela3D {

class MemoryDataStream : public DataStream {
 public:
  MemoryDataStream(const void* data, uint32_t nSize, bool free_on_close);
  MemoryDataStream(DataStream& source, bool free_on_close);
  MemoryDataStream(uint32_t nSize, bool free_on_close);
  MemoryDataStream(std::u16string tpName, uint8_t* data, uint32_t nSize, bool free_on_close);
  MemoryDataStream(std::u16string tpName, DataStream& source, bool free_on_close);
  MemoryDataStream(std::u16string tpName, uint32_t nSize, bool free_on_close);
  // Takes the bytes over without copying (at most 4 GiB - 1 are seen);
  // released on Close.
  MemoryDataStream(std::u16string tpName, std::vector<uint8_t>&& data);
  ~MemoryDataStream() override;

  uint32_t Read(void* buffer, uint32_t count) override;
  uint32_t Write(const void* buffer, uint32_t count) override;
  // output must not be null. A NUL byte is stored like any other.
  uint32_t ReadLine(char* output, uint32_t max_count, const char* delimiter_chars) override;
  void Skip(int32_t offset) override;
  // Consumes up to and including the first delimiter, without limit;
  // returns the bytes consumed, the delimiter counted.
  uint32_t SkipLine(const char* delimiter_chars) override;
  void Seek(uint32_t position) override;
  uint32_t Tell() override;
  bool Eof() override;
  void Close() override;

  uint8_t* GetDataBuffer() const { return m_start; }

 private:
  void Attach(uint8_t* start, uint32_t nSize);

  std::vector<uint8_t> m_copy;           // our own bytes, when we made them
  std::unique_ptr<uint8_t[]> m_adopted;  // the caller's block, when taken over
  uint8_t* m_start = nullptr;
  uint8_t* m_pos = nullptr;
  uint8_t* m_end = nullptr;
  bool m_free_on_close;
};

}  // namespace Vela3D
