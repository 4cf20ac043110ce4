// InstallRouting: where a logical name of a product lives in the
// installation. The install (zip_extraction.h), verify and repair all ask
// it, and so does anything that needs a name's current bytes.
//
// A logical name is a relative path under the product folder, "/" between
// its parts, as a patch entry (once normalised) or a content manifest
// gives it; a folder is named without its trailing "/". Its key is the name
// under the installation folder as the game archive index spells that
// folder (GameArchiveIndex::InstallFolder: "." for an install run, which
// works in the installation folder; the folder itself for verify), in
// standard form (File::GetStandardFileName): "./resource/mesh/a.x". A
// sub-product's names take their keys the same way, so they route into the
// installation's archives like the main product's.
//
// The route, in this order:
//   - a member: a game archive holds the name's folder (a folder entry: the
//     folder itself); the member's key in that archive is the key;
//   - unreadable: an archive that cannot be read holds the folder, or one
//     above it (only an index that keeps them, GameArchiveIndex::
//     KeepUnreadable); nothing there is read or written;
//   - refused: a symbolic link the index refused stands for the folder or
//     one above it; nothing there is read or written;
//   - disk: the file under the product folder, each part found in the case
//     the disk holds it (filesys::CaseResolver; parts that do not exist
//     keep the case given).
//
// Symbolic links on the way to a disk name are followed while they stay
// inside: LinkOnTheWay names the first that leads out of the product
// folder or to nothing (or the product folder's own, leading out of the
// installation folder), and whoever reads must not read behind it.
// Whoever writes asks StaysInside before it makes the name's folders and
// again after. The name itself may be a link: it is replaced, never
// written through.
//
// The current bytes of a name: for a member, the archive's
// (record->m_archive) member `key`; for a disk name, the file at
// disk_path, unless LinkOnTheWay names a link; for the others, none.
//
// Not thread-safe. Routes point into the index: they are valid while the
// index is unchanged (no AddFolder, StageLoaded or DiscardChanges).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "filesys/case_resolver.h"
#include "install/game_archive_index.h"
#include "install/install_path.h"

namespace install {

enum class NameKind { kFile, kFolder };

struct Route {
  enum class Place { kMember, kUnreadable, kRefused, kDisk };
  Place place = Place::kDisk;
  NameKind kind = NameKind::kFile;
  std::u16string key;
  ArchiveRecord* record = nullptr;                           // kMember
  const GameArchiveIndex::Unreadable* unreadable = nullptr;  // kUnreadable
  const GameArchiveIndex::Refused* refused = nullptr;        // kRefused
  // kDisk: the name on disk, native; kMember: where a loose copy of it
  // lies (the install makes it writable); empty for the others.
  std::string disk_path;
};

// The disk half of the routing: names under one folder, each part found in
// the case the folder holds it. The delete list, which removes disk files
// only, names its paths through it too. Neither owns the resolver.
class DiskRouting {
 public:
  DiskRouting(filesys::CaseResolver& names, std::string folder)
      : m_names(&names), m_folder(std::move(folder)) {}

  // `name` ("\" or "/" between parts) under the folder, native; parts that
  // do not exist keep the case given, a trailing separator is kept.
  std::string Resolve(std::u16string_view name) const { return m_names->Resolve(m_folder, name); }
  // Whether the folder that holds `path` resolves inside the folder now:
  // asked before a write makes the folders on its way, and after.
  bool StaysInside(const std::string& path) const { return StaysInsideFolder(m_folder, path); }
  const std::string& Folder() const { return m_folder; }

 private:
  filesys::CaseResolver* m_names;
  std::string m_folder;
};

// A symbolic link on the way to a disk name that leads out or to nothing.
struct LinkOnWay {
  LinkLeadingOut link;
  std::string base_name;  // what it leads out of, as a message names it
  // "the symbolic link L leads outside B, to T", or "... to T, which does
  // not exist".
  std::string Describe() const { return "the " + DescribeLink(link, base_name); }
};

class InstallRouting {
 public:
  // An install run's: names route through `index` and find their disk case
  // through `names` (neither owned; both outlive the routing).
  // `install_folder` and `product_folder` are native paths; the product
  // folder is the installation folder or lies in it.
  InstallRouting(GameArchiveIndex& index, filesys::CaseResolver& names, std::string install_folder,
                 std::string product_folder);
  // An installed product's, for verify and repair: a resolver of its own
  // and an index of <install>/resource scanned here, archives that cannot
  // be read and refused links kept aside (never thrown).
  InstallRouting(std::string install_folder, std::string product_folder);
  ~InstallRouting();
  InstallRouting(const InstallRouting&) = delete;
  InstallRouting& operator=(const InstallRouting&) = delete;

  // The route of a logical name, in the order the top of this file gives.
  Route Find(std::u16string_view name, NameKind kind = NameKind::kFile);

  // For a route with a disk_path (any other has none): the product
  // folder's link when it leads out of the installation folder, else the
  // first link from the product folder down to the name's folder (a
  // folder: itself) that leads out of it or to nothing. Looked at once per
  // folder; the install asks only once a folder failed (StaysInside).
  std::optional<LinkOnWay> LinkOnTheWay(const Route& route);
  // The product folder's link leading out of the installation folder, as
  // it was when the routing was made.
  const std::optional<LinkLeadingOut>& ProductFolderLink() const { return m_product_link; }
  // Whether the folder that holds disk_path resolves inside the product
  // folder now (DiskRouting::StaysInside).
  bool StaysInside(const Route& route) const { return m_disk.StaysInside(route.disk_path); }

  GameArchiveIndex& Index() { return *m_index; }
  const std::string& InstallFolder() const { return m_install; }
  const std::string& ProductFolder() const { return m_disk.Folder(); }
  // <install>/resource, in the case it has on disk.
  const std::string& ResourceFolder();

 private:
  std::unique_ptr<filesys::CaseResolver> m_own_names;
  std::unique_ptr<GameArchiveIndex> m_own_index;
  filesys::CaseResolver* m_names = nullptr;
  GameArchiveIndex* m_index = nullptr;
  std::string m_install;
  DiskRouting m_disk;         // the product folder's
  std::u16string m_key_root;  // the index's spelling of the installation folder
  std::optional<std::string> m_resource;
  std::optional<LinkLeadingOut> m_product_link;
  std::map<std::string, std::optional<LinkLeadingOut>> m_folder_links;  // by folder
};

}  // namespace install
