/*
 * Reads and writes an open C file through its stdio buffer and position, with ReadAt as a separate
 * route through the descriptor. The constructor measures the length once and rewinds, so later
 * writes do not change the reported size. Lines are read in blocks, then the position is moved
 * back to just behind the delimiter. After Close the handle is null, and transfers return 0
 * instead of touching it.
 */
#include "engine/file_data_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/fd_io.h"

namespace Vela3D {

FileDataStream::FileDataStream(std::u16string tpName, std::FILE* file)
    : DataStream(std::move(tpName)), m_file(file) {
  if (!m_file) return;
  fseeko(m_file.get(), 0, SEEK_END);
  const off_t end = ftello(m_file.get());
  fseeko(m_file.get(), 0, SEEK_SET);
  m_nFileSize = end > 0 ? static_cast<uint64_t>(end) : 0;
  m_size =
      static_cast<uint32_t>(std::min<uint64_t>(m_nFileSize, std::numeric_limits<uint32_t>::max()));
}

FileDataStream::~FileDataStream() = default;

uint32_t FileDataStream::Read(void* buffer, uint32_t count) {
  if (!m_file || count == 0) return 0;
  return static_cast<uint32_t>(std::fread(buffer, 1, count, m_file.get()));
}

// On a file open for both reading and writing, C requires a seek or flush between a write and a
// following read, so callers must Seek when they switch.
uint32_t FileDataStream::Write(const void* buffer, uint32_t count) {
  if (!m_file || count == 0) return 0;
  return static_cast<uint32_t>(std::fwrite(buffer, 1, count, m_file.get()));
}

uint32_t FileDataStream::ReadLine(char* output, uint32_t max_count, const char* delimiter_chars) {
  if (output != nullptr) output[0] = '\0';
  if (!m_file || max_count == 0) return 0;
  const char* delimiters = delimiter_chars != nullptr ? delimiter_chars : "";
  const bool drop_cr = std::strchr(delimiters, '\n') != nullptr;
  char piece[kLineBufferSize];
  uint32_t taken = 0;
  bool last_was_cr = false;  // the previous piece ended in a CR
  for (;;) {
    // At most 1023 bytes, which leaves room in piece for the NUL that strcspn needs, and never
    // more than the caller's remaining space.
    const uint32_t want = std::min<uint32_t>(kLineBufferSize - 1, max_count - taken);
    const std::size_t got = std::fread(piece, 1, want, m_file.get());
    if (got == 0) break;
    piece[got] = '\0';
    // A NUL byte ends the line too: it ends the C string that is searched.
    std::size_t length = std::strcspn(piece, delimiters);
    const bool found = length < got;
    if (found) {
      // Gives back what was read past the delimiter: for "ab\ncdef", got is 7 and length 2, so the
      // position moves back 4, to "c". The seek also clears the end-of-file indicator, so after a
      // final line that has its delimiter, Eof stays false until another read finds nothing.
      fseeko(m_file.get(), -static_cast<off_t>(got - length - 1), SEEK_CUR);
    }
    std::size_t keep = length;
    if (found && drop_cr) {
      if (keep > 0 && piece[keep - 1] == '\r') {
        --keep;
      } else if (keep == 0 && last_was_cr) {
        // With 1022 characters, CR and LF, the first piece ends in the CR and the LF opens the
        // second; taken falls from 1023 to 1022 and the NUL below overwrites the CR.
        --taken;  // the CR was stored with the previous piece
      }
    }
    if (output != nullptr) {
      std::memcpy(output + taken, piece, keep);
      output[taken + keep] = '\0';
    }
    taken += static_cast<uint32_t>(keep);
    // A line of exactly max_count characters leaves its delimiter unread, so the next call returns
    // 0.
    if (found || taken >= max_count) break;
    last_was_cr = keep > 0 && piece[keep - 1] == '\r';
  }
  if (output != nullptr) output[taken] = '\0';
  return taken;
}

void FileDataStream::Skip(int32_t offset) {
  if (m_file) fseeko(m_file.get(), offset, SEEK_CUR);
}

uint32_t FileDataStream::SkipLine(const char* delimiter_chars) {
  return ReadLine(nullptr, kLineBufferSize, delimiter_chars);
}

void FileDataStream::Seek(uint32_t position) {
  if (m_file) fseeko(m_file.get(), static_cast<off_t>(position), SEEK_SET);
}

uint32_t FileDataStream::Tell() {
  if (!m_file) return 0;
  const off_t position = ftello(m_file.get());
  return position > 0 ? static_cast<uint32_t>(position) : 0;
}

bool FileDataStream::Eof() { return !m_file || std::feof(m_file.get()) != 0; }

void FileDataStream::Close() { m_file.reset(); }

// Bypasses the stdio buffer, so data from Write that is not yet flushed is not seen. An error
// gives 0, just like the end of the file.
std::size_t FileDataStream::ReadAt(uint64_t offset, void* buffer, std::size_t count) const {
  const int fd = GetDescriptor();
  if (fd < 0) return 0;
  const ssize_t n = platform::PreadAll(fd, buffer, count, offset);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

int FileDataStream::GetDescriptor() const { return m_file ? fileno(m_file.get()) : -1; }

}  // namespace Vela3D
