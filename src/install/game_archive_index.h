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
// One archive per base name: where archives differ only in the case of
// their names or folders ("Mesh.PACK" and "mesh.pack"), the one that the
// lower-case name leads to by the case-blind rule of filesys::CaseResolver
// is used (else the first found); each other one is shown and left alone,
// never opened or written.
//
// Opening an archive whose file is missing or malformed throws the engine's
// Vela3D::Exception, which the index does not catch. Folders starting with
// "." are not scanned.
//
// Symbolic links (the resource folder itself, a folder in it, an archive)
// are followed when their chain of links ends inside the installation
// folder: an archive reached through one is read and written back at the
// file the chain ends at (rewritten beside it and renamed over it, so the
// links stay links). A link to a folder that holds it is not followed
// again. A link that ends outside the installation folder or at nothing,
// and a second archive name for a file already entered, are refused: the
// index does not read or write through them, and Build fails (see
// GetRefused).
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

namespace install {

struct ArchiveRecord {
  std::u16string m_base_name;
  Vela3D::PackFile* m_archive = nullptr;  // not owned; cleared by the destructor
};

class GameArchiveIndex {
 public:
  // `resolver`: the install run's view of the folders (not owned); null: the
  // index keeps its own. `install_folder`: what symbolic links must stay
  // inside (native path; the current folder, as Build's ./resource is).
  explicit GameArchiveIndex(filesys::CaseResolver* resolver = nullptr,
                            std::string install_folder = ".");
  virtual ~GameArchiveIndex();
  GameArchiveIndex(const GameArchiveIndex&) = delete;
  GameArchiveIndex& operator=(const GameArchiveIndex&) = delete;

  // AddFolder on ./resource (relative to the current folder) in whatever
  // case it has on disk.
  bool Build();
  // Adds every archive in the tree under `path`; a folder that cannot be
  // listed adds nothing and is no failure. False, with nothing opened, when
  // a link was refused (unless KeepUnreadable).
  virtual bool AddFolder(const std::u16string& path);
  // Opens the archive at `tpFilePath` (as found on disk, or the file a
  // link leads to) and enters it under `tpBaseName` with its folder keys. A
  // base name already entered keeps its archive, which is returned.
  virtual Vela3D::PackFile* AddArchive(const std::u16string& tpBaseName,
                                       const std::u16string& tpFilePath);
  // The record for the folder of a file name (put into standard form
  // first), or null.
  ArchiveRecord* FindArchive(const std::u16string& tpFileName);

  // Readies the archive of a record for members to be put into it. The
  // check that every member it holds now decodes is left to the write-back
  // (WriteBack, StageLoaded), which runs it beside the copy and fails,
  // writing nothing, at a damaged member. False only without an archive.
  bool EnsureLoaded(ArchiveRecord& record);

  // Writes back every loaded archive now, in base-name order; the archives
  // stay open. False when one could not be written. The destructor does the
  // same and ignores the result.
  bool WriteBack();
  // Frees every archive without writing any back (a failed extraction),
  // and removes what StageLoaded wrote.
  void DiscardChanges();

  // Staged write-back, for an extraction that must go in whole: every
  // loaded archive is written beside its file (under a temporary name,
  // platform/temp_file.h) and reopened from there, so the members put into
  // it are no longer held in memory; the archive file itself is untouched. Called as often as
  // memory asks; false, with *reason naming the file, when one cannot be
  // written or read back, or naming the member the check found damaged. The last call passes
  // `reopen` false: nothing is put into the archives after it, so they are not read back.
  bool StageLoaded(std::u16string* reason, bool reopen = true);
  // Renames every staged archive over its file, in base-name order; after
  // each one `hook` (when set) is called. False when one cannot be renamed
  // (the others are still tried).
  bool CommitStaged(void (*hook)(std::size_t renamed) = nullptr);

  // A member was put into the record's archive since it was last staged.
  void NoteChanged(const ArchiveRecord& record);
  // The archive file (as found on disk, or the file a link leads to) of a
  // record.
  std::u16string FilePath(const ArchiveRecord& record) const;
  // After Build threw: the file whose opening threw.
  const std::u16string& FailedArchive() const { return m_failed_archive; }
  // The installation folder as given: the start of every folder key.
  const std::string& InstallFolder() const { return m_install; }

  // For verify and repair: an archive that cannot be opened is listed here
  // instead of the engine's exception being thrown. It stands for its
  // folder and everything below it.
  struct Unreadable {
    std::u16string base_name;
    std::u16string file_path;  // as found on disk, or the file a link leads to
    std::u16string reason;
  };
  void KeepUnreadable() { m_keep_unreadable = true; }
  const std::vector<Unreadable>& GetUnreadable() const { return m_unreadable; }
  // The unreadable archive whose folder holds the file, or null.
  const Unreadable* FindUnreadable(const std::u16string& tpFileName) const;

  // A symbolic link the index refused, standing for its folder and
  // everything below it: nothing there is read or written.
  struct Refused {
    std::u16string link;    // as scanned
    std::u16string folder;  // the folder key
    // "the symbolic link L leads outside the installation folder, to T",
    // "the symbolic link L leads to T, which does not exist", or "the game
    // archives A and B are one file, T".
    std::u16string message;
  };
  const std::vector<Refused>& GetRefused() const { return m_refused; }
  // The refused link whose folder holds the file, or null.
  const Refused* FindRefused(const std::u16string& tpFileName) const;

 private:
  struct Found {
    std::u16string path;  // as scanned
    std::string real;     // the file's real path
    bool linked = false;  // a symbolic link is on the way
  };
  using Candidates = std::map<std::u16string, std::vector<Found>>;
  // Every archive file under `path` (whose real path is `real`) by base
  // name, in the order found. `linked`: a link is on the way; `scanning`:
  // the real paths of the folders being scanned, outermost first.
  void Scan(const std::u16string& path, const std::string& real, bool linked,
            std::vector<std::string>& scanning, Candidates& found);
  // The one of `paths` to use for `base`.
  const Found& Choose(const std::u16string& base, const std::vector<Found>& paths);
  void Refuse(const std::u16string& link, const std::u16string& folder, const std::string& message);
  // Removes what a killed write left beside the file `real` (an archive
  // reached through a link, whose folder the scan may not list).

  struct Archive {
    std::unique_ptr<Vela3D::PackFile> pack;
    std::u16string file_path;             // as found on disk
    std::string staged;                   // native path of the staged copy, or empty
    bool unchanged_since_staged = false;  // the staged copy holds all of it
    bool written = false;
  };
  std::map<std::u16string, Archive> m_Archives;
  std::map<std::u16string, std::unique_ptr<ArchiveRecord>> m_Folders;
  std::unique_ptr<filesys::CaseResolver> m_own_names;
  filesys::CaseResolver* m_names;
  std::string m_install;
  bool m_keep_unreadable = false;
  std::vector<Unreadable> m_unreadable;
  std::vector<Refused> m_refused;
  std::u16string m_failed_archive;
};

}  // namespace install
