// A view that records what the window shows, for tests. Message boxes and
// shown reports return at once; close requests are counted and still end
// the modal run as in a real window.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/loop_view.h"
#include "diag/report_error.h"

namespace app::testing {

// One progress bar as last set. The defaulted comparison lets a test check range and position in a
// single expectation.
struct BarState {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  std::uint32_t pos = 0;
  bool operator==(const BarState&) const = default;
};

// Registers itself as the process-wide report presenter for its lifetime. The destructor sets that
// to null rather than restoring an earlier one, so two views should not overlap.
class RecordingView : public LoopView, public diag::ReportPresenter {
 public:
  RecordingView() { diag::SetReportPresenter(this); }
  ~RecordingView() override { diag::SetReportPresenter(nullptr); }

  void ShowMessage(std::u16string_view caption, std::u16string_view text) override {
    messages.push_back(std::u16string(caption) + u": " + std::u16string(text));
  }
  // Kept apart from `messages`, so a test can tell an error report from an ordinary message; the
  // icon is not recorded.
  void ShowMessageBox(std::u16string_view caption, std::u16string_view text, Icon) override {
    reports.push_back(std::u16string(caption) + u": " + std::u16string(text));
  }
  void RequestClose() override {
    ++close_requests;
    // The base call is what ends the modal run; with counting alone, a test inside that run would
    // not return.
    LoopView::RequestClose();
  }
  void SetWindowTitle(std::u16string_view text) override { title = text; }
  void SetLabelText(int id, std::u16string_view text) override { labels[id] = text; }
  void ShowLabel(int id, bool shown) override { label_shown[id] = shown; }
  void SetLabelDetail(int id, std::u16string_view detail) override { details[id] = detail; }
  void RefreshControls() override { ++refreshes; }
  void SetBarRange(int id, std::uint32_t min, std::uint32_t max) override {
    // Changes only the range: an earlier position stays as it was and is not clamped.
    bars[id].min = min;
    bars[id].max = max;
  }
  void SetBarPos(int id, std::uint32_t pos) override { bars[id].pos = pos; }
  void EnableButton(int id, bool enabled) override { buttons[id] = enabled; }

  std::vector<std::u16string> messages;  // "caption: text"
  std::vector<std::u16string> reports;
  int close_requests = 0;
  int refreshes = 0;
  std::u16string title;
  std::map<int, std::u16string> labels;
  std::map<int, std::u16string> details;
  // An id is present only after a call for it, so look it up with find; operator[] would add a
  // false entry that reads like a hidden label.
  std::map<int, bool> label_shown;
  std::map<int, BarState> bars;
  std::map<int, bool> buttons;
};

}  // namespace app::testing
