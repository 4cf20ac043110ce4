// Verify: checks an installed product against its content manifest,
// through the routing the install uses (routing.h) - a name whose folder a
// game archive under <install>/resource holds is checked as that archive's
// member, any other name as the file under the product folder. Symbolic
// links are followed as the install follows them; one the install refuses
// (under <install>/resource: game_archive_index.h; on the way to a file:
// InstallRouting::LinkOnTheWay) is a fault, and nothing behind it is read.
// Hashing (BLAKE2b-256) runs on a worker pool, with streaming reads for
// disk files and one member decoded at a time per thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "install/content_manifest.h"
#include "install/routing.h"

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
  // A file of the publisher that an earlier version had and this one does
  // not list (RetiredNames): repair takes it out.
  kNotInVersion,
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

// `retired`: the publisher's names no longer in this version; each that is
// still there is a fault.
VerifyReport VerifyInstallation(const ContentManifest& manifest, InstallRouting& routing,
                                Vela3D::WorkerPool& pool,
                                const std::vector<std::string>& retired = {});

// One line: "missing: NAME", "wrong size: NAME (in ARCHIVE)", ...,
// "refused: the symbolic link L leads ...".
std::string DescribeFault(const VerifyFault& fault);

}  // namespace install
