/*
 * Keeps one value per path, the latest: a path added and then marked packed ends as 0.
 */
#include "install/uninstall_log.h"

#include "diag/report_error.h"

namespace install {

void UninstallLog::AddFile(const char16_t* tpFileName) { Set(tpFileName, kWritten); }

void UninstallLog::MarkPacked(const char16_t* tpFileName) { Set(tpFileName, kPacked); }

// Both public calls come through here, so the null check guards both.
void UninstallLog::Set(const char16_t* tpFileName, int value) {
  if (tpFileName == nullptr) {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"tpFileName is NULL");
    return;
  }
  m_files[tpFileName] = value;
}

}  // namespace install
