#include "filesys/file_handle.h"

#include <sys/stat.h>

#include <cerrno>

namespace filesys {

CDiskFile::CDiskFile(std::FILE* pStream)
    : m_Buffer(std::make_unique<char[]>(kStreamBuffer)), m_pStream(pStream) {
  if (m_pStream != nullptr) std::setvbuf(m_pStream, m_Buffer.get(), _IOFBF, kStreamBuffer);
}

// A handle dropped without Close has no one to tell.
CDiskFile::~CDiskFile() { (void)Close(); }

void CDiskFile::NoteError() {
  if (m_nError == 0) m_nError = errno != 0 ? errno : EIO;
}

bool CDiskFile::Close() {
  if (m_pStream == nullptr) return true;
  // fclose writes out the buffer: a full disk often shows only here.
  errno = 0;
  if (std::fclose(m_pStream) != 0) NoteError();
  m_pStream = nullptr;
  return m_nError == 0;
}

std::size_t CDiskFile::Read(void* pBuf, std::size_t nElemSize, std::size_t nCount) {
  if (m_pStream == nullptr || pBuf == nullptr) return 0;
  return std::fread(pBuf, nElemSize, nCount, m_pStream);
}

std::size_t CDiskFile::Write(const void* pBuf, std::size_t nElemSize, std::size_t nCount) {
  if (m_pStream == nullptr || pBuf == nullptr) return 0;
  errno = 0;
  const std::size_t written = std::fwrite(pBuf, nElemSize, nCount, m_pStream);
  // A refused flush of the buffer may still count every element as taken.
  if ((written < nCount && nElemSize != 0) || std::ferror(m_pStream) != 0) NoteError();
  return written;
}

int CDiskFile::Seek(std::int32_t nOffset, int nOrigin) {
  if (m_pStream == nullptr) return 0;
  return std::fseek(m_pStream, nOffset, nOrigin);
}

std::int64_t CDiskFile::GetLength() {
  if (m_pStream == nullptr) return 0;
  // Bytes still in the stream's buffer belong to the file too.
  errno = 0;
  if (std::fflush(m_pStream) != 0) {
    NoteError();
    return 0;
  }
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
  if (::fstat(::fileno(m_pStream), &st) != 0) return false;
  *pTime = platform::LocalSystemTime(st.st_mtim.tv_sec);
  return true;
}

}  // namespace filesys
