// Repair: writes back from a full package (a patch ZIP of the whole product,
// signature block stripped) exactly what verify found wrong - disk files,
// archive members - and rebuilds each unreadable game archive from the
// package's entries routed to it. Files of the player are left alone (they
// are never faults). Every write is crash-safe (beside, then renamed), so a
// repair stopped anywhere and run again ends whole; an unreadable archive
// is kept beside as "NAME.damaged" until its rebuilt file is in place.
// Archives reached through symbolic links are rewritten at the file the
// links lead to; a link verify refused (kRefusedLink) refuses the repair,
// with nothing changed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "install/verify.h"
#include "platform/status.h"

namespace install {

struct RepairSummary {
  std::size_t files = 0;     // disk files written
  std::size_t members = 0;   // archive members written
  std::size_t archives = 0;  // archives rebuilt
};

// `partial`: the ZIP is a PartialPackage's, in which only the entries
// EntriesToRepair names hold their bytes; it is read without the checks of
// the whole file's local headers (the entries are checked by their hashes).
platform::Result<RepairSummary> RepairInstallation(const std::string& zip_path,
                                                   const ContentManifest& manifest,
                                                   InstallRouting& routing,
                                                   const VerifyReport& report,
                                                   bool partial = false);

// The manifest names whose bytes RepairInstallation reads for `report`:
// the files and members found wrong and every name of an unreadable
// archive.
std::vector<std::string> EntriesToRepair(const ContentManifest& manifest, InstallRouting& routing,
                                         const VerifyReport& report);

// Called after each repaired item is in place; for tests that stop a
// repair half-way. Null clears it.
void SetRepairHookForTesting(void (*hook)(std::size_t items_done));

}  // namespace install
