// FilePack: the system's own archive, a plain sequence of records (16-byte
// header, stored name, data) that is read and extended in place. A file is
// replaced by marking its old record deleted and appending a new one; space
// is never reclaimed. The byte format: doc/formats/filepack.md.
//
// Names are relative paths; "\" becomes "/" (at most 1023 units), and names
// compare code unit by code unit. Stored names are in the ANSI code page; a
// name that the code page cannot hold is refused for writing, because it
// would come back as another name.
//
// Failures are written to the debugger output (platform::DebugOutput) and
// make the operation fail (false / null); LastError() keeps the last one.
// Nothing is shown to the player.
//
// Threads: every operation on an archive or on one of its entries takes the
// archive's own lock, so operations on one archive never overlap.
//
// Writing: the bytes of the entry in writing are gathered (256 KiB) and go
// to the file in large writes; its Close, or the archive's, writes the rest.
// While an entry is written its header states the in-writing size
// (kFilePackSizeInWriting); the exact size goes in after the last data byte.
// A crash therefore leaves at worst a last record with the in-writing size
// that reaches past the end of the file (or a cut-off header). Open drops
// such a crash tail; the next record takes its place, once the tail's
// bytes are saved beside the archive (SavedTail). Any other record that
// reaches past the end is damage, and so is one with the in-writing size
// that has complete records behind it: nothing is ever cut away for them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filesys/file_handle.h"

namespace filesys {

struct FilePackState;

// One live entry, as listed by FilePack::Entries().
struct FilePackEntryInfo {
  std::u16string name;
  std::uint32_t size = 0;
  std::uint16_t date = 0;  // as stored (filesys::DecodeDosDateTime)
  std::uint16_t time = 0;
  std::uint64_t header_offset = 0;
  std::uint64_t data_offset = 0;
};

// Bytes cut away from the end of an archive, and where they were kept.
struct FilePackSavedTail {
  std::u16string path;  // native, as the archive's path was given
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The handle of one entry, open for reading or for writing. The caller owns
// the handle; the archive owns the entry. Close (or destruction) ends the use.
//
// A handle whose entry is removed or replaced meanwhile, or whose archive is
// closed, is dead: Read, Write and SetTime do nothing and fail, Seek gives
// 1, GetLength 0, Tell -1. It never reaches another entry's bytes.
class CPackedFile final : public CFileHandle {
 public:
  CPackedFile(std::shared_ptr<FilePackState> state, std::u16string tpName,
              std::uint64_t header_offset, std::uint64_t serial);
  ~CPackedFile() override;

  // Clears the open flags; for the entry in writing, the rest of its bytes
  // go out, the archive's end moves behind its data and another entry may
  // be written. False when a write of the entry failed (LastError says
  // why): it then holds less than was written to it.
  bool Close() override;
  // Only when open for reading; never past the entry's data.
  std::size_t Read(void* pBuf, std::size_t elem_size, std::size_t count) override;
  // Only for the entry in writing; its header states the in-writing size
  // until Close makes it exact.
  std::size_t Write(const void* pBuf, std::size_t elem_size, std::size_t count) override;
  // Sets the position. 0 for an entry open for writing; otherwise 0 when the
  // new position lies in [0, size), else 1 (the position is set all the same).
  int Seek(std::int32_t offset, int origin) override;
  std::int64_t GetLength() override;
  std::int64_t Tell() override;
  // Only for the entry in writing: stores the time in its header.
  bool SetTime(const SYSTEMTIME* time) override;
  // The stored time, normalised as local time.
  bool GetTime(SYSTEMTIME* time) override;
  // The errno of the first write that failed since the entry in writing
  // (or the last one) was opened; 0 when none did.
  int GetError() const override;

  const std::u16string& name() const { return m_name; }

 private:
  std::shared_ptr<FilePackState> m_state;
  std::u16string m_name;
  std::uint64_t m_header_offset;
  std::uint64_t m_serial;
};

class FilePack {
 public:
  FilePack();
  ~FilePack();  // closes the archive
  FilePack(const FilePack&) = delete;
  FilePack& operator=(const FilePack&) = delete;

  // Opens the archive for update, creating an empty one when the file does
  // not exist; falls back to read-only when it cannot be written. Reads the
  // records: deleted ones are skipped, of two with one name the earlier
  // counts, a crash tail is dropped. False when the file cannot be opened,
  // or at damage (a record without the signature, a record other than a
  // crash tail that reaches past the end, a record in writing with
  // complete records behind it, stray bytes after the last record;
  // LastError names it): the records before it stay readable and the
  // archive stays open read-only, so nothing after it is overwritten.
  bool Open(const char16_t* path);
  // Cuts the crash tail away without saving it when its record is one of
  // the named entries: for a caller that writes those entries again from
  // files it still holds, so the tail is a copy of nothing lost. Any other
  // tail stays for OpenEntry to save. False when the cut failed.
  bool DropCrashTailOf(const std::vector<std::u16string>& names);
  // Closes the file and forgets every entry; handles still out go dead.
  // False when the entry still in writing could not be finished or the
  // file could not be closed (LastError says why).
  bool Close();

  // Marks the entry's record deleted. False when there is no such entry.
  bool RemoveEntry(const char16_t* tpName);
  // Opens an entry. The mode's letters count case-insensitively: b
  // (required, else null without a message), r (read an existing entry
  // that is not open), w (replace or create: the old record is marked
  // deleted and a new one appended, dated now; one entry in writing at a
  // time; not on a read-only archive). The first w after Open saves a
  // crash tail beside the archive before cutting it away; when it cannot
  // be saved, nothing changes and the result is null.
  std::unique_ptr<CPackedFile> OpenEntry(const char16_t* tpName, const char16_t* mode);

  bool IsOpen() const;
  bool IsReadOnly() const;
  // Live entries in key order (folder, then name).
  std::vector<FilePackEntryInfo> Entries() const;
  // The crash tail that the first new record of this Open took the place
  // of, and the file beside the archive it was saved to; an empty path
  // when there was none.
  FilePackSavedTail SavedTail() const;
  // The last failure message, without its line feed.
  std::u16string LastError() const;

 private:
  std::shared_ptr<FilePackState> m_state;
};

}  // namespace filesys
