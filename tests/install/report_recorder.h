// Records the reports the code under test shows, for exact-text checks.
#pragma once

#include <string>
#include <vector>

#include "diag/report_error.h"
#include "platform/wide_string.h"

namespace install_testing {

// Registers its own address, so it cannot be copied and must outlive the code whose reports it
// takes. The destructor sets the presenter to null, not back to an earlier one, so two recorders
// should not overlap in lifetime.
class ReportRecorder : public diag::ReportPresenter {
 public:
  ReportRecorder() { diag::SetReportPresenter(this); }
  ~ReportRecorder() override { diag::SetReportPresenter(nullptr); }
  ReportRecorder(const ReportRecorder&) = delete;
  ReportRecorder& operator=(const ReportRecorder&) = delete;

  void ShowMessageBox(std::u16string_view, std::u16string_view text, Icon) override {
    m_shown.push_back(platform::Utf16ToUtf8(text));
  }
  const std::vector<std::string>& shown() const { return m_shown; }
  void clear() { m_shown.clear(); }

 private:
  std::vector<std::string> m_shown;
};

}  // namespace install_testing
