#include "diag/report_error.h"

#include <unistd.h>

#include <string>

#include "platform/debug_output.h"
#include "platform/event_loop.h"
#include "platform/fd_io.h"
#include "platform/wide_string.h"

namespace diag {
namespace {

constexpr std::size_t kMessageBufferChars = 1024;
constexpr std::size_t kDisplayBufferChars = 16384;
constexpr char16_t kCaption[] = u"Updater";
constexpr char16_t kSilentQuitText[] = u"can't use esSilent with eqQuit";

// Three sets of four kind texts, in kind order.
const char16_t* const kKindTexts[12] = {
    u"에러발생",
    u"함수 인자가 비정상 입니다.",
    u"변수가 상황에 맞지 않는 비정상적인 값입니다.",
    u"함수가 실패 했습니다.",
    u"jpn-error",
    u"jpn-Invalid Arguments",
    u"jpn-Invalid Value",
    u"jpn-Function Failed",
    u"Error",
    u"Invalid Arguments",
    u"Invalid Value",
    u"Function Failed",
};

// The active set: the first entry of one set. Nothing changes it.
const char16_t* const* g_active_kind_texts = &kKindTexts[0];

ReportPresenter* g_presenter = nullptr;

void ShowBox(std::u16string_view text) {
  if (g_presenter != nullptr) {
    g_presenter->ShowMessageBox(kCaption, text, ReportPresenter::Icon::kExclamation);
    return;
  }
  std::string line = platform::Utf16ToUtf8(kCaption) + ": " + platform::Utf16ToUtf8(text) + "\n";
  platform::WriteAll(STDERR_FILENO, line);
}

void PostQuit() { platform::EventLoop::Get().PostQuit(0); }

// The English set, for the developer's line beside the active kind text.
constexpr int kEnglishSet = 8;

// The display step: the message as plain text in the display buffer.
void Display(int kind, int show_mode, int quit_mode, std::u16string_view message) {
  std::u16string display(message.substr(0, kDisplayBufferChars - 1));
  std::u16string kind_text(g_active_kind_texts[kind]);
  std::u16string_view english(kKindTexts[kEnglishSet + kind]);
  if (kind_text != english) kind_text += u" (" + std::u16string(english) + u")";
  platform::DebugOutput(std::u16string(kCaption) + u" [" + kind_text + u"] " + display);
  if (show_mode == esShow) {
    ShowBox(display);
    if (quit_mode == eqQuit) PostQuit();
    return;
  }
  if (quit_mode == eqQuit) {
    ShowBox(kSilentQuitText);
    PostQuit();
  }
}

}  // namespace

void SetReportPresenter(ReportPresenter* presenter) { g_presenter = presenter; }
ReportPresenter* GetReportPresenter() { return g_presenter; }

}  // namespace diag

void ReportErrorArgs(ErrorKind kind, int show_mode, int quit_mode, const char16_t* format,
                     std::span<const platform::FormatArg> args) {
  std::u16string message = platform::FormatWideArgs(format, args);
  if (message.size() > diag::kMessageBufferChars - 1) message.resize(diag::kMessageBufferChars - 1);
  // A kind outside the table would index past it; such a value is a
  // programming error and is reported as a general error.
  int index = (kind >= ekError && kind <= ekFunctionFailed) ? kind : ekError;
  diag::Display(index, show_mode, quit_mode, message);
}
