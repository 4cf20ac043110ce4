// Game archives: one file holding a small directory tree and its members'
// data, each member passed through the archive's chain of filters (zlib
// chunks in practice). Format: doc/formats/game_archive.md.
//
// An archive behaves like a folder named after the archive file without
// its extension (the root): a member's key is root + "/" + directory path
// + "/" + name. Lookups lower-case the key asked for (ASCII only) and
// compare exactly, so callers build keys with File::GetStandardFileName.
//
// Memory: Load() checks that every member decodes but keeps no decoded
// data; members are decoded on demand (Load(member), GetFileData) and
// WriteFile copies unchanged members' stored bytes as they are. A PackFile
// is used from one thread, with one exception: Load(member) and GetFileData
// may run at the same time on different members (and nothing else on the
// archive meanwhile). Internally chunks are spread over the shared
// WorkerPool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/archive_filter.h"
#include "engine/file.h"

namespace platform {
class AtomicFileWriter;
}

namespace Vela3D {

class FileDataStream;
namespace pack_check {
class Pieces;
}

struct _ArchiveDir {
  std::u16string name;  // full path inside the archive, components joined by "/"
  uint32_t parent = 0;  // record index, or 0xFFFFFFFF under the top
};

struct _ArchiveFileInfo {
  std::u16string name;     // the member's key
  uint32_t dir_index = 0;  // record index, or 0xFFFFFFFF at the top
  uint64_t offset = 0;     // of the stored bytes in the archive file; 0 when held in memory
  uint32_t decoded_size = 0;
  uint32_t stored_size = 0;
  uint32_t replaced = 0;             // set by UpdateFile
  std::unique_ptr<DataStream> data;  // decoded data (a MemoryDataStream), or null
};

struct _PackFileHeader {
  std::vector<ArchiveFilter*> filters;  // the program-wide ZLibFilter, once per filter record
  std::vector<_ArchiveDir> dirs;
  std::map<std::u16string, uint32_t> dir_map;   // root + "/" + full path -> index
  std::deque<_ArchiveFileInfo> files;           // deque: entries never move
  std::map<std::u16string, uint32_t> file_map;  // key -> index
  uint64_t table_size = 0;
  uint64_t data_start = 0;
};

class PackFile : public File {
 public:
  // Opens "name" when it has an extension (root: the name without it),
  // else "name.PACK" (root: the name). Throws Exception: code 4 "File Not
  // Found <name>" when the file cannot be opened; code 0 "Parse Failed"
  // when its tables are malformed (short, bad indices, a parent loop, a
  // name without terminator, data offsets beyond 64 bits).
  explicit PackFile(const std::u16string& archive_name);
  // Opens the same file, but forms keys under `root`. For names found on
  // disk with upper-case letters: pass File::GetStandardFileName of the
  // root so that keys can be found, while the file opens by its real name.
  PackFile(const std::u16string& archive_name, const std::u16string& root);
  ~PackFile() override;
  PackFile(const PackFile&) = delete;
  PackFile& operator=(const PackFile&) = delete;

  // Checks, in record order, that every member's stored bytes are there and
  // decode; sets the loaded flag when all do. At the first that does not it
  // returns false and the flag stays clear. A member whose decoded length
  // differs from its record gets the decoded length as its size. Throws
  // Exception (code 0, "PackFile::Load") when memory runs out.
  bool Load() override;
  // For an archive about to be rewritten: marks it loaded at once and leaves
  // the check to other threads, whose result WriteFile waits for after its
  // copy. A damaged member still stops the write before the target is
  // touched, GetFirstFailedMember naming it.
  //  - kCopiedMembers: WriteFile checks what it copies as stored (also
  //    members decoded before), on the very bytes it reads to write out; a
  //    member replaced in memory needs no check since its old bytes are not
  //    written again.
  //  - kEveryMember: every member now kept on disk is checked, as Load()
  //    would, also those replaced afterwards; the check starts at once and
  //    runs while the caller goes on (UpdateFile and the rest). UnLoad,
  //    Load and the destructor stop it.
  enum class RewriteCheck { kCopiedMembers, kEveryMember };
  void LoadForRewrite(RewriteCheck check = RewriteCheck::kCopiedMembers);
  // Decodes one member into its data stream (releasing what it held).
  // False, and no data, when its bytes are short or do not decode.
  virtual bool Load(_ArchiveFileInfo* pInfo);
  // Releases decoded data that can be read again from the file; data given
  // by UpdateFile/AppendFile stays, since it exists nowhere else.
  void UnLoad() override;
  bool IsLoaded() const { return m_loaded; }
  // The member at which the last Load() stopped, or null.
  _ArchiveFileInfo* GetFirstFailedMember() { return m_first_failed; }

  // Called after each member Load() checked and WriteFile wrote, with the
  // members done and the member count; for progress displays.
  using ProgressHandler = std::function<void(std::size_t done, std::size_t total)>;
  void SetProgressHandler(ProgressHandler handler) { m_progress = std::move(handler); }

  // The member's decoded data, decoding it on first use; null on failure.
  DataStream* GetFileData(_ArchiveFileInfo* pInfo);

  _PackFileHeader& GetHeader() { return m_header; }
  const std::u16string& GetRoot() const { return m_root; }

  // (index, entry), or (0, null) when absent; the root itself is absent.
  std::pair<uint32_t, _ArchiveDir*> IsExistDirectory(const std::u16string& lookup_key);
  _ArchiveFileInfo* IsExistFile(const std::u16string& lookup_key);

  // The filter set is fixed; kept for the interface.
  static void RegisterFilter(ArchiveFilter* /*pFilter*/) {}

  // Replaces the member's data with a copy (AppendFile when absent).
  bool UpdateFile(const std::u16string& lookup_key, const void* data, uint32_t count);
  // The same, taking the bytes over instead of copying them.
  bool UpdateFile(const std::u16string& lookup_key, ByteArray&& data);
  // Adds a member in an existing directory or at the top (the key's folder
  // equal to the root). False, archive unchanged, for a directory the
  // archive lacks or a name above 63 code units.
  bool AppendFile(const std::u16string& lookup_key, const void* data, uint32_t count);
  bool AppendFile(const std::u16string& lookup_key, ByteArray&& data);
  // Writes the whole archive to "name" (or "name.PACK" without extension),
  // crash-safely: beside the target, flushed, renamed over it. Members held
  // in memory are encoded; the others are copied as stored. Afterwards the
  // stored sizes are those written; the object still describes the file it
  // read. False (target untouched) on any failure.
  bool WriteFile(const std::u16string& target_name);
  // Why the last WriteFile failed, for the player: the system's own text
  // (strerror, "No space left on device") when the file system refused,
  // else what was wrong; empty after a success.
  const std::string& GetWriteError() const { return m_write_error; }

  // Called after each member is written, with its index; for tests that
  // stop a writer half-way.
  static void SetWriteHookForTesting(std::function<void(std::size_t)> hook);

 private:
  void OpenArchive(const std::u16string& archive_name);
  bool ReadTables();
  bool ResolveDirectoryPaths();
  FileDataStream* Stream();
  bool ReadStored(const _ArchiveFileInfo& info, ByteArray& stored);
  bool DecodeStored(ByteArray& data);
  // A member's stored bytes in the archive file, as the check sees them.
  struct StoredRange {
    std::size_t index;  // in m_header.files
    uint64_t offset;
    uint32_t size;
  };
  // Members kept on disk, in record order; without decoded_too only those
  // not decoded yet.
  std::vector<StoredRange> StoredMembers(bool decoded_too = false) const;
  bool VerifyAll(bool with_progress);
  // Checks that every range decodes; decoded[r] gets what range r decodes
  // to. False with `failed` the first range that does not.
  // Stops early, false with `failed` SIZE_MAX, when `stop` is requested.
  // Each piece read goes to the writer `pieces` feeds, if any; without
  // decode the chunks are only parsed, for a copy.
  bool VerifyRanges(const std::vector<StoredRange>& ranges, std::vector<uint32_t>& decoded,
                    std::size_t& failed, const std::function<void(std::size_t)>& report,
                    const std::stop_token& stop = {}, pack_check::Pieces* pieces = nullptr,
                    bool decode = true);
  // Ends a check started by LoadForRewrite(kEveryMember) and forgets it.
  void StopEarlyCheck();
  bool VerifyByDecoding(const StoredRange& range, uint32_t& decoded);
  bool IsHeldInMemory(const _ArchiveFileInfo& info) const;
  class PieceReader;
  class PieceCopier;
  // With `pieces`, the members kept on disk come from the pieces read of
  // these ranges instead of being copied from the file.
  bool WriteMembers(platform::AtomicFileWriter& out, uint64_t position,
                    std::vector<uint32_t>& stored, pack_check::Pieces* pieces,
                    const std::vector<StoredRange>& ranges);
  bool EncodeWindow(std::size_t first, std::size_t last, std::vector<ByteArray>& encoded,
                    ByteArray& scratch);
  // Keeps `reason` for GetWriteError, tells the debugger output `detail`;
  // false.
  bool FailWrite(std::string reason, const std::string& detail);

  _PackFileHeader m_header;
  std::u16string m_root;
  bool m_loaded = false;
  bool m_check_on_write = false;  // LoadForRewrite: WriteFile runs the check
  // kEveryMember: what m_checker checks, and its result once joined.
  struct CheckResult {
    bool ok = false;
    std::size_t failed = SIZE_MAX;  // in the ranges; SIZE_MAX: no member to blame
    std::vector<uint32_t> decoded;
  };
  std::vector<StoredRange> m_early_ranges;
  CheckResult m_early_result;
  std::string m_write_error;  // see GetWriteError
  std::jthread m_checker;     // last: stopped and joined before the rest goes
  _ArchiveFileInfo* m_first_failed = nullptr;
  ProgressHandler m_progress;
};

}  // namespace Vela3D
