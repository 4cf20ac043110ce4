#include "filesys/file_handle.h"

#include <sys/stat.h>

#include <cerrno>

namespace filesys {

CDiskFile::CDiskFile(std::FILE* stream)
    : m_buffer(std::make_unique<char[]>(kStreamBuffer)), m_stream(stream) {
  if (m_stream != nullptr) std::setvbuf(m_stream, m_buffer.get(), _IOFBF, kStreamBuffer);
}

// A handle dropped without Close has no one to tell.
CDiskFile::~CDiskFile() { (void)Close(); }

void CDiskFile::NoteError() {
  if (m_error == 0) m_error = errno != 0 ? errno : EIO;
}

bool CDiskFile::Close() {
  if (m_stream == nullptr) return true;
  // fclose writes out the buffer: a full disk often shows only here.
  errno = 0;
  if (std::fclose(m_stream) != 0) NoteError();
  m_stream = nullptr;
  return m_error == 0;
}

std::size_t CDiskFile::Read(void* pBuf, std::size_t elem_size, std::size_t count) {
  if (m_stream == nullptr || pBuf == nullptr) return 0;
  return std::fread(pBuf, elem_size, count, m_stream);
}

std::size_t CDiskFile::Write(const void* pBuf, std::size_t elem_size, std::size_t count) {
  if (m_stream == nullptr || pBuf == nullptr) return 0;
  errno = 0;
  const std::size_t written = std::fwrite(pBuf, elem_size, count, m_stream);
  // A refused flush of the buffer may still count every element as taken.
  if ((written < count && elem_size != 0) || std::ferror(m_stream) != 0) NoteError();
  return written;
}

int CDiskFile::Seek(std::int32_t offset, int origin) {
  if (m_stream == nullptr) return 0;
  return std::fseek(m_stream, offset, origin);
}

std::int64_t CDiskFile::GetLength() {
  if (m_stream == nullptr) return 0;
  // Bytes still in the stream's buffer belong to the file too.
  errno = 0;
  if (std::fflush(m_stream) != 0) {
    NoteError();
    return 0;
  }
  struct stat st;
  if (::fstat(::fileno(m_stream), &st) != 0) return 0;
  return st.st_size;
}

std::int64_t CDiskFile::Tell() {
  if (m_stream == nullptr) return 0;
  return std::ftell(m_stream);
}

bool CDiskFile::SetTime(const SYSTEMTIME* /*time*/) { return false; }

bool CDiskFile::GetTime(SYSTEMTIME* time) {
  if (m_stream == nullptr || time == nullptr) return false;
  struct stat st;
  if (::fstat(::fileno(m_stream), &st) != 0) return false;
  *time = platform::LocalSystemTime(st.st_mtim.tv_sec);
  return true;
}

}  // namespace filesys
