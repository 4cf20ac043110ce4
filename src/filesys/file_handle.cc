/*
 * Wraps a C stream as a file handle. A null m_pStream is the closed state: Close sets it, and the
 * operations that use the stream test for it first.
 */
#include "filesys/file_handle.h"

#include <sys/stat.h>

namespace filesys {

CDiskFile::CDiskFile(std::FILE* pStream)
    : m_Buffer(std::make_unique<char[]>(kStreamBuffer)), m_pStream(pStream) {
  // setvbuf has to come before the first read or write on the stream, so the buffer is handed over
  // here.
  if (m_pStream != nullptr) std::setvbuf(m_pStream, m_Buffer.get(), _IOFBF, kStreamBuffer);
}

CDiskFile::~CDiskFile() { Close(); }

void CDiskFile::Close() {
  // fclose writes out what is still in m_Buffer, so it has to run while that buffer exists; the
  // destructor calls Close before the members go.
  if (m_pStream != nullptr) std::fclose(m_pStream);
  m_pStream = nullptr;
}

std::size_t CDiskFile::Read(void* pBuf, std::size_t nElemSize, std::size_t nCount) {
  if (m_pStream == nullptr || pBuf == nullptr) return 0;
  return std::fread(pBuf, nElemSize, nCount, m_pStream);
}

std::size_t CDiskFile::Write(const void* pBuf, std::size_t nElemSize, std::size_t nCount) {
  if (m_pStream == nullptr || pBuf == nullptr) return 0;
  return std::fwrite(pBuf, nElemSize, nCount, m_pStream);
}

int CDiskFile::Seek(std::int32_t nOffset, int nOrigin) {
  if (m_pStream == nullptr) return 0;
  return std::fseek(m_pStream, nOffset, nOrigin);
}

std::int64_t CDiskFile::GetLength() {
  if (m_pStream == nullptr) return 0;
  // Bytes still in the stream's buffer belong to the file too.
  std::fflush(m_pStream);
  struct stat st;
  if (::fstat(::fileno(m_pStream), &st) != 0) return 0;
  return st.st_size;
}

std::int64_t CDiskFile::Tell() {
  if (m_pStream == nullptr) return 0;
  return std::ftell(m_pStream);
}

bool CDiskFile::SetTime(const SYSTEMTIME* /*pTime*/) { return false; }

bool CDiskFile::GetTime(SYSTEMTIME* pTime) {
  if (m_pStream == nullptr || pTime == nullptr) return false;
  struct stat st;
  // Asks the open descriptor, not a path, so a rename since the opening makes no difference.
  if (::fstat(::fileno(m_pStream), &st) != 0) return false;
  *pTime = platform::LocalSystemTime(st.st_mtim.tv_sec);
  return true;
}

}  // namespace filesys
