// ReportError: the one way the updater's own code reports a failure or an
// impossible state. A report names a kind, says whether the player sees a
// message box (show mode) and whether the program ends afterwards (quit
// mode), and carries a printf-style wide format with typed arguments.
//
// Message boxes go to the presenter the front end installs; without one, a
// shown report is one line on stderr with the caption. A quit request posts
// the quit message (exit code 0) to the calling thread's event loop.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/wide_format.h"

enum ErrorKind {
  ekError = 0,
  ekInvalidArguments = 1,
  ekInvalidValue = 2,
  ekFunctionFailed = 3,
};

// Show mode: 1 shows a message box; any other value is silent.
inline constexpr int esShow = 1;
inline constexpr int esSilent = 0;
// Quit mode: 0 ends the program after the report; any other value goes on.
inline constexpr int eqQuit = 0;
inline constexpr int eqContinue = 1;

void ReportErrorArgs(ErrorKind kind, int show_mode, int quit_mode, const char16_t* format,
                     std::span<const platform::FormatArg> args);

template <typename... Args>
void ReportError(ErrorKind kind, int show_mode, int quit_mode, const char16_t* format,
                 const Args&... args) {
  const platform::FormatArg list[] = {platform::FormatArg(args)..., platform::FormatArg(0)};
  ReportErrorArgs(kind, show_mode, quit_mode, format,
                  std::span<const platform::FormatArg>(list, sizeof...(Args)));
}

namespace diag {

// Shows a modal message box and returns when the player has dismissed it.
// Runs on the GUI thread; the event loop keeps dispatching meanwhile.
class ReportPresenter {
 public:
  enum class Icon { kInformation, kExclamation };
  virtual ~ReportPresenter() = default;
  virtual void ShowMessageBox(std::u16string_view caption, std::u16string_view text, Icon icon) = 0;
};

// Installs the presenter (not owned; null restores the stderr fallback).
void SetReportPresenter(ReportPresenter* presenter);
ReportPresenter* GetReportPresenter();

}  // namespace diag
