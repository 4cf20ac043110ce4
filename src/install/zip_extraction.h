// Extraction of downloaded patch archives (ZIP, read with libzip) into the
// installation: each entry goes into the game archive that holds its
// folder (GameArchiveIndex) or onto disk under its target folder.
// CFileWriter::ExtractZips runs it; the header of file_writer.h states the
// outcome rules.
//
// A patch goes in whole or not at all: every entry of every archive is
// checked (checksum, declared size) and staged before the first file of
// the installation changes: a disk file is written beside its target
// (under a temporary name, platform/temp_file.h), game archives beside
// themselves. The commit then renames everything into place; the file
// system is flushed before the first archive file is deleted (and the
// versions are recorded). A run killed at any point and run again with the
// same archives ends in the same state, once the sweep at the start of the
// next run (install/leftovers.h) has removed what the killed one staged.
#pragma once

#include <cstdint>
#include <string>

namespace filesys {
class CaseResolver;
}

namespace install {

class UninstallLog;

class ExtractProgress {
 public:
  virtual ~ExtractProgress() = default;
  // Before each entry: the archive, the stored name, the percentage of this
  // archive's entries before it and of all entries with it.
  virtual void OnExtractEntry(const std::u16string& tpZipPath, const std::u16string& tpName,
                              int nFilePercent, int nTotalPercent) = 0;
};

// Runs the counting pass and the extraction pass over nCnt archives (a
// missing archive is skipped). True when every existing archive was gone
// through and deleted. Reports as CFileWriter::ExtractZips documents. Disk
// paths and ./resource are found in any case through `names`, which learns
// what the extraction creates.
//
// A patch may carry deltas (doc/formats/content_manifest.md, "Deltas"):
// each is applied to its file or member while it is staged, its base
// checked first. When a base is missing or not the delta's, nothing goes
// in and *stale_patch (when given) names that patch: its full package
// goes in where the delta cannot. Otherwise it is -1.
bool ExtractArchives(const std::u16string* tpZipPath, const std::u16string* tpTargetPath,
                     UninstallLog* paUninstallLogs, int nCnt, ExtractProgress* progress,
                     filesys::CaseResolver& names, int* stale_patch = nullptr);

// Called once per entry after its bytes are staged (checked and written
// beside their target or put into the archive in memory); for tests that
// stop a run half-way. Null clears it.
void SetExtractHookForTesting(void (*hook)(std::size_t entries_done));
// Called after each file or game archive the commit renamed into place.
void SetCommitHookForTesting(void (*hook)(std::size_t renamed));

}  // namespace install
