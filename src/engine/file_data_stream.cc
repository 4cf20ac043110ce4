/*
 * Serves sequential reads, writes and line reads from an owned C FILE, relying on stdio's buffer
 * and position. ReadAt goes to the file descriptor instead, so it leaves that position alone and
 * suits readers that work by absolute offset. The file pointer is tested first, so on a stream
 * built on null or already closed, reads give 0 and seeks do nothing.
 */
#include "engine/file_data_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/fd_io.h"

namespace Vela3D {

FileDataStream::FileDataStream(std::u16string tpName, std::FILE* pFile)
    : DataStream(std::move(tpName)), m_pFile(pFile) {
  if (!m_pFile) return;
  fseeko(m_pFile.get(), 0, SEEK_END);
  const off_t end = ftello(m_pFile.get());
  fseeko(m_pFile.get(), 0, SEEK_SET);
  m_nFileSize = end > 0 ? static_cast<uint64_t>(end) : 0;
  m_nSize =
      static_cast<uint32_t>(std::min<uint64_t>(m_nFileSize, std::numeric_limits<uint32_t>::max()));
}

FileDataStream::~FileDataStream() = default;

uint32_t FileDataStream::Read(void* pBuffer, uint32_t nCount) {
  if (!m_pFile || nCount == 0) return 0;
  return static_cast<uint32_t>(std::fread(pBuffer, 1, nCount, m_pFile.get()));
}

uint32_t FileDataStream::Write(const void* pBuffer, uint32_t nCount) {
  if (!m_pFile || nCount == 0) return 0;
  return static_cast<uint32_t>(std::fwrite(pBuffer, 1, nCount, m_pFile.get()));
}

// pOutput needs room for nMaxCount + 1 bytes, as the terminator follows the stored characters. The
// rest of a longer line is left for the next call.
uint32_t FileDataStream::ReadLine(char* pOutput, uint32_t nMaxCount, const char* pDelimiters) {
  if (pOutput != nullptr) pOutput[0] = '\0';
  if (!m_pFile || nMaxCount == 0) return 0;
  const char* delimiters = pDelimiters != nullptr ? pDelimiters : "";
  const bool drop_cr = std::strchr(delimiters, '\n') != nullptr;
  char piece[kLineBufferSize];
  uint32_t taken = 0;
  bool last_was_cr = false;  // the previous piece ended in a CR
  for (;;) {
    const uint32_t want = std::min<uint32_t>(kLineBufferSize - 1, nMaxCount - taken);
    const std::size_t got = std::fread(piece, 1, want, m_pFile.get());
    if (got == 0) break;
    piece[got] = '\0';
    // A NUL byte ends the line too: it ends the C string that is searched.
    std::size_t length = std::strcspn(piece, delimiters);
    const bool found = length < got;
    if (found) {
      // Gives back what was read past the delimiter: with 1023 bytes read and the delimiter at
      // index 10 it steps back 1012, so the next read starts at index 11. The seek also clears the
      // end-of-file indicator.
      fseeko(m_pFile.get(), -static_cast<off_t>(got - length - 1), SEEK_CUR);
    }
    std::size_t keep = length;
    if (found && drop_cr) {
      if (keep > 0 && piece[keep - 1] == '\r') {
        --keep;
      } else if (keep == 0 && last_was_cr) {
        // With the CR as byte 1023 and its LF first in the next piece, taken goes from 1023 to
        // 1022 and the terminator overwrites the CR.
        --taken;  // the CR was stored with the previous piece
      }
    }
    if (pOutput != nullptr) {
      std::memcpy(pOutput + taken, piece, keep);
      pOutput[taken + keep] = '\0';
    }
    taken += static_cast<uint32_t>(keep);
    if (found || taken >= nMaxCount) break;
    last_was_cr = keep > 0 && piece[keep - 1] == '\r';
  }
  if (pOutput != nullptr) pOutput[taken] = '\0';
  return taken;
}

void FileDataStream::Skip(int32_t nOffset) {
  if (m_pFile) fseeko(m_pFile.get(), nOffset, SEEK_CUR);
}

uint32_t FileDataStream::SkipLine(const char* pDelimiters) {
  // The count leaves out the delimiter and a dropped CR, though both are consumed.
  return ReadLine(nullptr, kLineBufferSize, pDelimiters);
}

void FileDataStream::Seek(uint32_t nPosition) {
  if (m_pFile) fseeko(m_pFile.get(), static_cast<off_t>(nPosition), SEEK_SET);
}

uint32_t FileDataStream::Tell() {
  if (!m_pFile) return 0;
  const off_t position = ftello(m_pFile.get());
  return position > 0 ? static_cast<uint32_t>(position) : 0;
}

bool FileDataStream::Eof() { return !m_pFile || std::feof(m_pFile.get()) != 0; }

void FileDataStream::Close() { m_pFile.reset(); }

std::size_t FileDataStream::ReadAt(uint64_t nOffset, void* pBuffer, std::size_t nCount) const {
  const int fd = GetDescriptor();
  if (fd < 0) return 0;
  const ssize_t n = platform::PreadAll(fd, pBuffer, nCount, nOffset);
  // An error gives 0, so callers comparing the result with nCount see a short read.
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

int FileDataStream::GetDescriptor() const { return m_pFile ? fileno(m_pFile.get()) : -1; }

}  // namespace Vela3D
