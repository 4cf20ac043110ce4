/*
 * Runs archive extraction for the writer and translates its progress into CFileProcEvent calls.
 * ExtractZips lends ExtractArchives the writer's own resolver, so names found or changed there are
 * shared with the other install steps.
 */
#include "install/file_writer.h"
#include "install/zip_extraction.h"

namespace install {
namespace {

class ExtractProgressToEvent : public ExtractProgress {
 public:
  explicit ExtractProgressToEvent(CFileProcEvent* pEvent) : m_pEvent(pEvent) {}
  void OnExtractEntry(const std::u16string& tpZipPath, const std::u16string& tpName,
                      int nFilePercent, int nTotalPercent) override {
    m_pEvent->NotifyExtract(tpZipPath.c_str(), tpName.c_str(),
                            static_cast<std::uint32_t>(nFilePercent),
                            static_cast<std::uint32_t>(nTotalPercent));
  }

 private:
  CFileProcEvent* m_pEvent;
};

}  // namespace

bool CFileWriter::ExtractZips(const std::u16string* tpZipPath, const std::u16string* tpTargetPath,
                              UninstallLog* paUninstallLogs, int nCnt, int* stale_patch,
                              const std::vector<std::optional<ContentManifest>>* kept) {
  // Lives on the stack for this one call. With no sink the adapter still exists but is not passed
  // on, because OnExtractEntry calls the sink without a check.
  ExtractProgressToEvent progress(progress_sink());
  return ExtractArchives(tpZipPath, tpTargetPath, paUninstallLogs, nCnt,
                         progress_sink() != nullptr ? &progress : nullptr, Names(), stale_patch,
                         kept);
}

}  // namespace install
