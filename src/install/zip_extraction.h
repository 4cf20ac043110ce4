// Extraction of downloaded patch archives (ZIP, read with libzip) into the
// installation: each entry goes into the game archive that holds its
// folder (GameArchiveIndex) or onto disk under its target folder.
// CFileWriter::ExtractZips runs it; the header of file_writer.h states the
// outcome rules.
//
// Crash safety: a file is written beside its target (".<name>.tmp.install")
// and renamed over it; game archives are written back crash-safely by the
// index; the file system is flushed before the first archive file is
// deleted, and archives are deleted only after everything of every archive
// is in place. A run killed at any point and run again with the same
// archives ends in the same state.
#pragma once

#include <cstdint>
#include <string>

class UninstallLog;
namespace filesys {
class CaseResolver;
}

namespace install {

inline constexpr std::size_t kExtractBufferBytes = 65536;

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
bool ExtractArchives(const std::u16string* tpZipPath, const std::u16string* tpTargetPath,
                     UninstallLog* paUninstallLogs, int nCnt, ExtractProgress* pProgress,
                     filesys::CaseResolver& names);

// Called once per extracted entry after its bytes are in place; for tests
// that stop a run half-way. Null clears it.
void SetExtractHookForTesting(void (*hook)(std::size_t entries_done));

}  // namespace install
