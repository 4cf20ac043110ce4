// A DataStream over a block of memory. Reading only: Write stores nothing
// and returns 0. Skip and Seek are clamped to the block, so the position
// always stays within start and end.
//
// Ownership: the copying constructors always make an owned copy; with
// bFreeOnClose it is released by Close, else it lives until destruction.
// The (name, data, size, free) constructor uses the caller's block without
// copying; with bFreeOnClose it takes the block over, which must then have
// come from new uint8_t[].
#pragma once

#include <memory>
#include <vector>

#include "engine/data_stream.h"

namespace Vela3D {

class MemoryDataStream : public DataStream {
 public:
  MemoryDataStream(const void* pData, uint32_t nSize, bool bFreeOnClose);
  MemoryDataStream(DataStream& source, bool bFreeOnClose);
  MemoryDataStream(uint32_t nSize, bool bFreeOnClose);
  MemoryDataStream(std::u16string tpName, uint8_t* pData, uint32_t nSize, bool bFreeOnClose);
  MemoryDataStream(std::u16string tpName, DataStream& source, bool bFreeOnClose);
  MemoryDataStream(std::u16string tpName, uint32_t nSize, bool bFreeOnClose);
  // Takes the bytes over without copying (at most 4 GiB - 1 are seen);
  // released on Close.
  MemoryDataStream(std::u16string tpName, std::vector<uint8_t>&& data);
  ~MemoryDataStream() override;

  uint32_t Read(void* pBuffer, uint32_t nCount) override;
  uint32_t Write(const void* pBuffer, uint32_t nCount) override;
  // pOutput must not be null. A NUL byte is stored like any other.
  uint32_t ReadLine(char* pOutput, uint32_t nMaxCount, const char* pDelimiters) override;
  void Skip(int32_t nOffset) override;
  // Consumes up to and including the first delimiter, without limit;
  // returns the bytes consumed, the delimiter counted.
  uint32_t SkipLine(const char* pDelimiters) override;
  void Seek(uint32_t nPosition) override;
  uint32_t Tell() override;
  bool Eof() override;
  void Close() override;

  uint8_t* GetDataBuffer() const { return m_pStart; }

 private:
  void Attach(uint8_t* pStart, uint32_t nSize);

  std::vector<uint8_t> m_copy;            // our own bytes, when we made them
  std::unique_ptr<uint8_t[]> m_pAdopted;  // the caller's block, when taken over
  uint8_t* m_pStart = nullptr;
  uint8_t* m_pPos = nullptr;
  uint8_t* m_pEnd = nullptr;
  bool m_bFreeOnClose;
};

}  // namespace Vela3D
