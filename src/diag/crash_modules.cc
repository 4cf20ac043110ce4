/*
 * Turns a run-time address into a file path, a section number and an offset. The process's memory
 * map gives the path and the place where the file begins in memory. That base and the first
 * loadable segment turn the address into a link-time one, which is then looked up in the section
 * headers, or in the program headers when there are no sections. A static path buffer limits the
 * lookup to one caller at a time.
 */
#include "diag/crash_modules.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace diag {
namespace {

constexpr std::size_t kLineMax = 4096 + 256;

using Fd = platform::UniqueFd;

// Reads a file line by line through a fixed buffer.
class LineReader {
 public:
  // Borrows the descriptor; the caller keeps it open while reading and closes it.
  explicit LineReader(int fd) : m_fd(fd) {}
  // The next line without its line feed, NUL-terminated; null at the end.
  // Over-long lines are cut.
  const char* Next() {
    // The length outlives a refill, so a line split between two chunks is joined in m_line. The
    // returned pointer is good until the next call overwrites that buffer.
    std::size_t length = 0;
    for (;;) {
      if (m_pos == m_end) {
        ssize_t n = platform::ReadAll(m_fd, m_chunk, sizeof m_chunk);
        if (n <= 0) {
          // Text without a final line feed is still returned as a line; the call after it gives
          // null.
          if (length == 0) return nullptr;
          break;
        }
        m_pos = 0;
        m_end = static_cast<std::size_t>(n);
      }
      char c = m_chunk[m_pos++];
      if (c == '\n') break;
      // One byte is kept for the NUL. The rest of an over-long line is still consumed, so the next
      // call starts on a new line.
      if (length + 1 < kLineMax) m_line[length++] = c;
    }
    m_line[length] = '\0';
    return m_line;
  }

 private:
  int m_fd;
  char m_chunk[4096];
  std::size_t m_pos = 0;
  std::size_t m_end = 0;
  char m_line[kLineMax];
};

struct MapsLine {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::uintptr_t offset = 0;
  // Points into the parsed text, so it must be copied before the reader moves on.
  const char* path = "";
};

// Moves `p` to the first character that is not a lowercase hex digit: "7f10-" gives 0x7f10 and
// leaves `p` on the dash. No digits give 0.
std::uintptr_t ParseHex(const char*& p) {
  std::uintptr_t value = 0;
  for (;; ++p) {
    char c = *p;
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (digit < 0) return value;
    value = value * 16 + static_cast<std::uintptr_t>(digit);
  }
}

const char* SkipField(const char* p) {
  while (*p != ' ' && *p != '\0') ++p;
  while (*p == ' ') ++p;
  return p;
}

// "start-end perms offset dev inode path"
MapsLine ParseMapsLine(const char* p) {
  MapsLine line;
  line.start = ParseHex(p);
  if (*p == '-') ++p;
  line.end = ParseHex(p);
  // `p` already stands on the space after the end address, so this skip only crosses blanks.
  p = SkipField(p);  // to perms
  p = SkipField(p);  // to offset
  line.offset = ParseHex(p);
  p = SkipField(p);  // to dev
  p = SkipField(p);  // to inode
  p = SkipField(p);  // to path
  line.path = p;
  return line;
}

void CopyText(char* out, std::size_t size, const char* text) {
  if (size == 0) return;
  std::size_t i = 0;
  for (; text[i] != '\0' && i + 1 < size; ++i) out[i] = text[i];
  out[i] = '\0';
}

struct Mapping {
  std::uintptr_t base = 0;  // where the file's offset 0 is mapped
  bool found = false;
};

// Finds the mapping holding `address`; copies its path into `module`.
Mapping FindMapping(std::uintptr_t address, char* module, std::size_t module_size) {
  Mapping result;
  Fd fd(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return result;
  LineReader reader(fd.get());
  static char base_path[kLineMax];
  base_path[0] = '\0';
  std::uintptr_t base_start = 0;
  while (const char* text = reader.Next()) {
    MapsLine line = ParseMapsLine(text);
    // Remembers where the latest file seen at offset 0 starts, because the address often lies in a
    // later mapping of the same file.
    if (line.offset == 0 && line.path[0] == '/') {
      CopyText(base_path, sizeof base_path, line.path);
      base_start = line.start;
    }
    if (address < line.start || address >= line.end) continue;
    if (line.path[0] != '/') return result;  // anonymous, [stack], [vdso]...
    CopyText(module, module_size, line.path);
    // Mappings may lie further apart in memory than in the file. With offset 0 at 0x10000 and
    // offset 0x2000 at 0x13000, the remembered start gives 0x10000, where start minus offset would
    // give 0x11000. The subtraction serves when the remembered path is another file's.
    result.base = std::strcmp(base_path, line.path) == 0 ? base_start : line.start - line.offset;
    result.found = true;
    return result;
  }
  return result;
}

// A short read is a failure, so callers never use a half-filled header.
bool ReadAt(int fd, void* out, std::size_t size, std::uint64_t at) {
  return platform::PreadAll(fd, out, size, at) == static_cast<ssize_t>(size);
}

bool InRange(std::uintptr_t rva, std::uint64_t start, std::uint64_t size) {
  return rva >= start && rva <= start + size;
}

// The link-time address of the first loadable segment, which the mapping at
// file offset 0 carries (rounded down to its page).
bool FirstLoadAddress(int fd, const Elf64_Ehdr& header, std::uint64_t* vaddr) {
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!ReadAt(fd, &ph, sizeof ph, header.e_phoff + std::uint64_t{i} * header.e_phentsize)) {
      return false;
    }
    // Taking off the file offset gives the address of offset 0: a segment at 0x401000 with offset
    // 0x1000 gives 0x400000.
    if (ph.p_type == PT_LOAD) {
      *vaddr = ph.p_vaddr - ph.p_offset;
      return true;
    }
  }
  return false;
}

bool FindSection(int fd, const Elf64_Ehdr& header, std::uintptr_t rva, unsigned* section,
                 std::uintptr_t* offset) {
  // Entry 0 of an ELF section table is the reserved null section.
  for (unsigned i = 1; i < header.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (!ReadAt(fd, &sh, sizeof sh, header.e_shoff + std::uint64_t{i} * header.e_shentsize)) {
      return false;
    }
    // Zero-filled thread-local data has an address range but takes no room in the image, so it can
    // overlap the sections after it.
    bool thread_local_image = (sh.sh_flags & SHF_TLS) != 0 && sh.sh_type == SHT_NOBITS;
    if ((sh.sh_flags & SHF_ALLOC) == 0 || sh.sh_addr == 0 || thread_local_image) continue;
    if (InRange(rva, sh.sh_addr, sh.sh_size)) {
      *section = i;
      *offset = rva - sh.sh_addr;
      return true;
    }
  }
  return false;
}

bool FindSegment(int fd, const Elf64_Ehdr& header, std::uintptr_t rva, unsigned* section,
                 std::uintptr_t* offset) {
  // Counts loadable segments only: with PHDR, INTERP, LOAD, LOAD, an address in the last one gives
  // 2.
  unsigned number = 0;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!ReadAt(fd, &ph, sizeof ph, header.e_phoff + std::uint64_t{i} * header.e_phentsize)) {
      return false;
    }
    if (ph.p_type != PT_LOAD) continue;
    ++number;
    if (InRange(rva, ph.p_vaddr, ph.p_memsz > ph.p_filesz ? ph.p_memsz : ph.p_filesz)) {
      *section = number;
      *offset = rva - ph.p_vaddr;
      return true;
    }
  }
  return false;
}

}  // namespace

bool GetLogicalAddress(std::uintptr_t address, char* module, std::size_t module_size,
                       unsigned* section, std::uintptr_t* offset) {
  // Cleared first, so a false return leaves section and offset at 0. The path stays filled when
  // only a later step fails.
  CopyText(module, module_size, "");
  *section = 0;
  *offset = 0;
  Mapping mapping = FindMapping(address, module, module_size);
  if (!mapping.found) return false;
  Fd fd(::open(module, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  Elf64_Ehdr header;
  if (!ReadAt(fd.get(), &header, sizeof header, 0) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    return false;
  }
  std::uint64_t first_load = 0;
  if (!FirstLoadAddress(fd.get(), header, &first_load)) return false;
  // With base 0x7f0000000000 and first load 0, 0x7f0000001234 becomes 0x1234. A program linked and
  // mapped at 0x400000 keeps 0x401234 unchanged.
  std::uintptr_t rva = address - mapping.base + first_load;
  if (header.e_shnum > 0 && FindSection(fd.get(), header, rva, section, offset)) return true;
  // A miss in a file that has sections is not retried on segments, whose numbers count something
  // else.
  return header.e_shnum == 0 && FindSegment(fd.get(), header, rva, section, offset);
}

}  // namespace diag
