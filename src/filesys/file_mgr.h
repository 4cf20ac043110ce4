// The file manager: turns a path and an open mode into a file handle by
// searching, in this order, the disk, the registered archives and a map from
// bare file names to paths; plus the folder utilities of the system.
//
// Paths are UTF-16; "\" and "/" both separate folders (a "\" becomes "/"
// before the path reaches the file system). Where the system treats a
// drive as a path's first component, the root "/" takes its place.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "filesys/file_handle.h"

namespace filesys {

class FilePack;

// Sources that CFileMgr::Open searches.
inline constexpr std::uint32_t FM_DISK = 1;
inline constexpr std::uint32_t FM_PACK = 2;
inline constexpr std::uint32_t FM_NAMEMAP = 4;

class CFileMgr {
 public:
  // Longest path Open takes, in UTF-16 code units.
  static constexpr std::size_t kMaxOpenPath = 1023;
  // Longest path the folder tests take (a 260-unit buffer).
  static constexpr std::size_t kMaxFolderPath = 259;

  CFileMgr();
  // Closes and destroys every registered archive in registration order.
  virtual ~CFileMgr();
  CFileMgr(const CFileMgr&) = delete;
  CFileMgr& operator=(const CFileMgr&) = delete;

  // Replaces the set of sources; FM_DISK | FM_PACK after construction.
  void SetFlags(std::uint32_t flags) { m_dwFlags = flags; }
  std::uint32_t GetFlags() const { return m_dwFlags; }

  // Opens `path` with a standard-library mode ("rb", "wb+", ...). The path
  // loses trailing white space; an empty path or one longer than
  // kMaxOpenPath opens nothing. Sources in order: the disk (FM_DISK), each
  // archive in registration order (FM_PACK), then the name map
  // (FM_NAMEMAP): the path's file name, looked up there, is opened in its
  // place with the same mode and sources. A name is looked up at most once
  // per call, so a map that leads back to a name cannot loop.
  // Folders are never opened as files. Reports nothing; null on failure.
  // Not thread-safe.
  virtual std::unique_ptr<CFileHandle> Open(const char16_t* path, const char16_t* mode);

  // Registers an archive that Open searches with FM_PACK; the manager owns
  // it from now on.
  void AddPack(std::unique_ptr<FilePack> pack);
  // Maps a bare file name (no folder, no separator) to a path.
  void AddNameMapping(const std::u16string& tpName, const std::u16string& path);

  // Closes a disk handle and destroys it; null is ignored (true). False
  // when what was written could not all be stored; *error, when given,
  // then gets the errno (0 when the handle cannot tell).
  static bool CloseDiskFile(std::unique_ptr<CFileHandle> file, int* error = nullptr);

  // Creates every missing folder of a path. The first component (the root
  // "/" of an absolute path, else the first name of a relative one) is
  // taken as existing. True when the whole path is a folder afterwards.
  static bool MakeFolder(const char16_t* path);
  // Whether the path (at most kMaxFolderPath units; one trailing separator
  // ignored) names a folder / anything at all.
  static bool IsFolder(const char16_t* path);
  static bool PathExists(const char16_t* path);
  // Removes the folder tree below and including `path` as far as no file
  // is left in it; files (and symbolic links, which are never followed)
  // stay. False only when the folder or a sub-folder cannot be listed.
  static bool DeleteFolder(const char16_t* path);

  // Every "\" of `source` turned into "/". False (destination untouched)
  // when the result would not fit in capacity - 1 units: a name is never
  // cut into another name.
  static bool ToSlashPath(std::u16string_view source, std::u16string& dest, std::size_t capacity);
  // The part of a "/" path up to and including its last "/"; "/" when it
  // holds none. False (destination untouched) when it would not fit.
  static bool FolderOf(std::u16string_view path, std::u16string& dest, std::size_t capacity);

 private:
  std::unique_ptr<CFileHandle> OpenOnDisk(const std::u16string& path, const std::u16string& mode);

  std::uint32_t m_dwFlags = FM_DISK | FM_PACK;
  std::vector<std::unique_ptr<FilePack>> m_Packs;
  std::map<std::u16string, std::u16string> m_NameMap;
  std::mutex m_lock;  // guards the manager's own state while it is built and torn down
};

}  // namespace filesys
