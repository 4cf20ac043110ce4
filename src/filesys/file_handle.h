// The file-handle interface of the file access layer: one way to read and
// write a file whether it lies on disk (CDiskFile) or inside the system's own
// archive (CPackedFile, filesys/file_pack.h).
//
// Ownership: whoever opened a handle owns it (std::unique_ptr). Close ends
// the use of the file; destroying a handle that is still open closes it.
// Handles are used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "platform/system_time.h"

namespace filesys {

class CFileHandle {
 public:
  virtual ~CFileHandle() = default;
  CFileHandle(const CFileHandle&) = delete;
  CFileHandle& operator=(const CFileHandle&) = delete;

  // Ends the use of the file; later operations fail. False when what was
  // written could not all be stored (a full disk; GetError says why) - the
  // file is closed all the same. Harmless, and true, when closed already.
  virtual bool Close() = 0;
  // Like fread / fwrite: the number of whole elements transferred.
  virtual std::size_t Read(void* pBuf, std::size_t elem_size, std::size_t count) = 0;
  virtual std::size_t Write(const void* pBuf, std::size_t elem_size, std::size_t count) = 0;
  // Like fseek with SEEK_SET, SEEK_CUR or SEEK_END: 0 on success.
  virtual int Seek(std::int32_t offset, int origin) = 0;
  // Length in bytes; 0 when it cannot be told.
  virtual std::int64_t GetLength() = 0;
  // Like ftell: the position, -1 on failure.
  virtual std::int64_t Tell() = 0;
  // Sets the file's time where the source supports it.
  virtual bool SetTime(const SYSTEMTIME* time) = 0;
  // The file's time in local time, milliseconds 0.
  virtual bool GetTime(SYSTEMTIME* time) = 0;
  // The errno of the first write, flush or close that failed; 0 when none
  // did or the source cannot tell.
  virtual int GetError() const { return 0; }

 protected:
  CFileHandle() = default;
};

// A file on disk over a standard-library stream with a 64 KiB buffer (so
// 8 KiB reads and writes cost one system call in eight). Every operation
// does nothing and fails (0 / false) once the stream is closed. A write
// that the disk refuses may show only when the buffer goes out, at a later
// write or at Close: Close is false whenever any of them failed.
class CDiskFile final : public CFileHandle {
 public:
  // Takes ownership of an open stream.
  explicit CDiskFile(std::FILE* stream);
  ~CDiskFile() override;

  bool Close() override;
  std::size_t Read(void* pBuf, std::size_t elem_size, std::size_t count) override;
  std::size_t Write(const void* pBuf, std::size_t elem_size, std::size_t count) override;
  int Seek(std::int32_t offset, int origin) override;
  // 0 also when the buffered bytes cannot be flushed to the file.
  std::int64_t GetLength() override;
  std::int64_t Tell() override;
  // Not supported on disk files: false.
  bool SetTime(const SYSTEMTIME* time) override;
  // The last-modification time of the file behind the stream.
  bool GetTime(SYSTEMTIME* time) override;
  int GetError() const override { return m_error; }

 private:
  void NoteError();

  static constexpr std::size_t kStreamBuffer = 64 * 1024;

  std::unique_ptr<char[]> m_buffer;  // outlives the stream that uses it
  std::FILE* m_stream;
  int m_error = 0;  // see GetError
};

}  // namespace filesys
