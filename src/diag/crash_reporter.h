// The crash reporter: when a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGTRAP) reaches the process, appends a report to the day's crash
// log in the log folder, sends the same text to the debugger output, and
// ends the process with the signal's usual status, without any dialog.
//
// It is installed while static data are initialised, before main, in every
// program that links tumbly_diag; its handlers run on an alternate signal
// stack on the main thread, so a stack overflow there is reported too. At
// normal exit the previous handlers are put back. A crash on a second
// thread waits for the first report, then writes its own.
//
// The log folder is the default of the setting folders.data; a program
// that installs other settings hands theirs to SetCrashReportFolder
// (before it starts threads).
//
// When a handler was installed before ours (the sanitizers' runtime), it
// runs after our report instead of the default action.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string_view>

#include "platform/status.h"

namespace diag {

// Installs the handlers (again after a restore, never twice at once).
void InstallCrashReporter();
// Puts back the handlers that were there before ours; for a program whose
// own runtime handles crashes (a fuzzer's driver).
void UninstallCrashReporter();

// Sets the log folder; longer than 4095 bytes is refused.
platform::Status SetCrashReportFolder(std::string_view folder);

// Off: the call stack is always the frame-pointer walk, as when the
// symbolizer cannot run. For tests, and for programs that must never spawn
// a process.
void SetCrashSymbolizerEnabled(bool enabled);

// The signal handler.
void CrashFilter(int signal, siginfo_t* info, void* context);

// Writes one report for the signal and its context.
void WriteCrashReport(int signal, const siginfo_t& info, const ucontext_t& context);

}  // namespace diag
