// Verify: checks an installed product against its content manifest,
// through the same routing as the install - a name whose folder a game
// archive under <install>/resource holds is checked as that archive's
// member, any other name as the file under the product folder. Symbolic
// links are followed as the install follows them; one the install refuses
// (under <install>/resource: game_archive_index.h; on the way to a file:
// one that leads out of the product folder or to nothing; a product folder
// that leads out of the installation folder) is a fault, and nothing
// behind it is read. Hashing
// (BLAKE2b-256) runs on a worker pool, with streaming reads for disk files
// and one member decoded at a time per thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filesys/case_resolver.h"
#include "install/content_manifest.h"
#include "install/game_archive_index.h"
#include "install/install_path.h"

namespace Vela3D {
class WorkerPool;
}

namespace install {

enum class FaultKind {
  kMissing,
  kWrongSize,
  kWrongContent,
  kArchiveUnreadable,
  kMemberUnreadable,
  kRefusedLink,
};

struct VerifyFault {
  FaultKind kind = FaultKind::kMissing;
  // The logical name; for kArchiveUnreadable the archive file; for
  // kRefusedLink the link.
  std::string name;
  std::string archive;  // the archive file the name is a member of; empty for a disk file
  // kArchiveUnreadable: why it cannot be read; kRefusedLink: the link and
  // where it leads ("the symbolic link L leads ...").
  std::string reason;
};

struct VerifyReport {
  // Refused links and unreadable archives first, then by name.
  std::vector<VerifyFault> faults;
  // Files that belong to the player and differ from the publisher's: not
  // faults, and never repaired.
  std::vector<std::string> player_changed;
  std::size_t files = 0;    // names checked on disk
  std::size_t members = 0;  // names checked inside game archives
  std::uint64_t bytes = 0;  // content hashed
  bool Whole() const { return faults.empty(); }
};

// Where the names of one product go. The archives are scanned (tables read,
// unreadable ones kept aside) when it is built; folders and files are found
// in whatever case the disk holds them. Find is not thread-safe.
class InstallRouting {
 public:
  InstallRouting(std::string install_folder, std::string product_folder);

  struct Route {
    ArchiveRecord* record = nullptr;                           // a member of this archive
    const GameArchiveIndex::Unreadable* unreadable = nullptr;  // or of this broken one
    const GameArchiveIndex::Refused* refused = nullptr;        // or behind this refused link
    std::u16string key;                                        // the member key
    std::string disk_path;                                     // otherwise this file,
    std::optional<LinkLeadingOut> link;  // unless its way leads out through this link
    std::string link_base;               // of this folder, as a message names it
  };
  Route Find(const std::string& name);
  GameArchiveIndex& Index() { return *m_pIndex; }
  const std::string& InstallFolder() const { return m_install; }
  const std::string& ProductFolder() const { return m_product; }
  // <install>/resource, in the case it has on disk.
  const std::string& ResourceFolder() const { return m_resource; }

 private:
  std::string m_install;
  std::string m_product;
  filesys::CaseResolver m_resolver;  // names come in the publisher's case
  std::string m_resource;
  std::unique_ptr<GameArchiveIndex> m_pIndex;
  std::optional<LinkLeadingOut> m_ProductLink;  // the product folder's, leading out
  std::map<std::string, std::optional<LinkLeadingOut>> m_FolderLinks;  // by folder
};

VerifyReport VerifyInstallation(const ContentManifest& manifest, InstallRouting& routing,
                                Vela3D::WorkerPool& pool);

// One line: "missing: NAME", "wrong size: NAME (in ARCHIVE)", ...,
// "refused: the symbolic link L leads ...".
std::string DescribeFault(const VerifyFault& fault);

}  // namespace install
