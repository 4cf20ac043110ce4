// GameArchiveIndex: which of the game's archive files (PackFile, "*.pack"
// under ./resource) holds a folder, so that extraction can put a patched
// file into its archive instead of onto disk.
//
// Keys are lower case with "/" separators: an archive's base name is its
// path as scanned, lower-cased, without the extension ("./resource/mesh"
// for ./resource/Mesh.PACK); its folder keys are the base name and the base
// name + "/" + each directory of its table. The file itself is always
// opened and written back by the name found on disk.
//
// Archives are opened (tables read) while the folder is scanned and loaded
// only when a file is put into them; the destructor writes back every
// loaded archive (crash-safely, by PackFile::WriteFile) and frees them all.
//
// The scan also removes what a killed archive write left beside an archive
// (".<name>.pack.tmp.<pid>.<n>" of a process that no longer runs).
//
// One archive per base name: where archives differ only in the case of
// their names or folders ("Mesh.PACK" and "mesh.pack"), the one that the
// lower-case name leads to by the case-blind rule of filesys::CaseResolver
// is used (else the first found); each other one is shown and left alone,
// never opened or written.
//
// Opening an archive whose file is missing or malformed throws the engine's
// Vela3D::Exception, which the index does not catch. Folders starting with
// "." and symbolic links are not scanned.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <vector>

namespace Vela3D {
class PackFile;
}
namespace filesys {
class CaseResolver;
}

struct ArchiveRecord {
  std::u16string m_szBaseName;
  Vela3D::PackFile* m_pArchive = nullptr;  // not owned; cleared by the destructor
};

class GameArchiveIndex {
 public:
  // `pNames`: the install run's view of the folders (not owned); null: the
  // index keeps its own.
  explicit GameArchiveIndex(filesys::CaseResolver* pNames = nullptr);
  virtual ~GameArchiveIndex();
  GameArchiveIndex(const GameArchiveIndex&) = delete;
  GameArchiveIndex& operator=(const GameArchiveIndex&) = delete;

  // AddFolder on ./resource (relative to the current folder) in whatever
  // case it has on disk.
  bool Build();
  // Adds every archive in the tree under `path`; a folder that cannot be
  // listed adds nothing and is no failure.
  virtual bool AddFolder(const std::u16string& path);
  // Opens the archive found at `tpFilePath` (as found on disk) and enters
  // it under `tpBaseName` with its folder keys. A base name already entered
  // keeps its archive, which is returned.
  virtual Vela3D::PackFile* AddArchive(const std::u16string& tpBaseName,
                                       const std::u16string& tpFilePath);
  // The record for the folder of a file name (put into standard form
  // first), or null.
  ArchiveRecord* FindArchive(const std::u16string& tpFileName);

  // Loads the archive of a record when it is not loaded yet. False when it
  // does not load.
  bool EnsureLoaded(ArchiveRecord& record);

  // Writes back every loaded archive now, in base-name order; the archives
  // stay open. False when one could not be written. The destructor does the
  // same and ignores the result.
  bool WriteBack();
  // Frees every archive without writing any back (a failed extraction).
  void DiscardChanges();

 private:
  using Candidates = std::map<std::u16string, std::vector<std::u16string>>;
  // Every archive file under `path` by base name, in the order found.
  void Scan(const std::u16string& path, Candidates& found);
  // The one of `paths` to use for `base`.
  const std::u16string& Choose(const std::u16string& base,
                               const std::vector<std::u16string>& paths);

  struct Archive {
    std::unique_ptr<Vela3D::PackFile> pack;
    std::u16string file_path;  // as found on disk
    bool written = false;
  };
  std::map<std::u16string, Archive> m_Archives;
  std::map<std::u16string, std::unique_ptr<ArchiveRecord>> m_Folders;
  std::unique_ptr<filesys::CaseResolver> m_pOwnNames;
  filesys::CaseResolver* m_pNames;
};
