// A DataStream over an open C file, which it owns: closed by Close and by
// the destructor. Its size is the file's length when the stream was made
// (capped at 4 GiB - 1 for GetSize; GetFileSize gives the real one).
#pragma once

#include <cstdio>
#include <memory>

#include "engine/data_stream.h"

namespace Vela3D {

class FileDataStream : public DataStream {
 public:
  FileDataStream(std::u16string tpName, std::FILE* file);
  ~FileDataStream() override;

  uint32_t Read(void* buffer, uint32_t count) override;
  uint32_t Write(const void* buffer, uint32_t count) override;
  // Reads pieces of at most 1023 bytes; a NUL byte in the data also ends
  // the line. output may be null: the line is then counted and consumed.
  uint32_t ReadLine(char* output, uint32_t max_count, const char* delimiter_chars) override;
  void Skip(int32_t offset) override;
  // ReadLine(null, 1024, ...): never more than 1024 characters go.
  uint32_t SkipLine(const char* delimiter_chars) override;
  void Seek(uint32_t position) override;
  uint32_t Tell() override;
  // The file's end-of-file indicator: set only after a read hit the end.
  bool Eof() override;
  void Close() override;

  // For random access beyond 32-bit positions: pread at an absolute offset,
  // independent of the stream position. Returns the bytes read.
  std::size_t ReadAt(uint64_t offset, void* buffer, std::size_t count) const;
  uint64_t GetFileSize() const { return m_nFileSize; }
  // The descriptor, or -1 when closed.
  int GetDescriptor() const;

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, Closer> m_file;
  uint64_t m_nFileSize = 0;
};

}  // namespace Vela3D
