// What a fatal signal means in the crash report's terms: the exception code
// and its name, and for an invalid access its direction and address.
// Async-signal-safe.
#pragma once

#include <signal.h>

#include <cstdint>

namespace diag {

namespace code {
inline constexpr std::uint32_t kGuardPage = 0x80000001;
inline constexpr std::uint32_t kDatatypeMisalignment = 0x80000002;
inline constexpr std::uint32_t kBreakpoint = 0x80000003;
inline constexpr std::uint32_t kSingleStep = 0x80000004;
inline constexpr std::uint32_t kAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kInPageError = 0xC0000006;
inline constexpr std::uint32_t kIllegalInstruction = 0xC000001D;
inline constexpr std::uint32_t kArrayBoundsExceeded = 0xC000008C;
inline constexpr std::uint32_t kFltDenormalOperand = 0xC000008D;
inline constexpr std::uint32_t kFltDivideByZero = 0xC000008E;
inline constexpr std::uint32_t kFltInexactResult = 0xC000008F;
inline constexpr std::uint32_t kFltInvalidOperation = 0xC0000090;
inline constexpr std::uint32_t kFltOverflow = 0xC0000091;
inline constexpr std::uint32_t kFltUnderflow = 0xC0000093;
inline constexpr std::uint32_t kIntDivideByZero = 0xC0000094;
inline constexpr std::uint32_t kIntOverflow = 0xC0000095;
inline constexpr std::uint32_t kPrivInstruction = 0xC0000096;
inline constexpr std::uint32_t kStackOverflow = 0xC00000FD;
// abort(): the status a Windows program ends with when its run-time library
// gives up (STATUS_FATAL_APP_EXIT).
inline constexpr std::uint32_t kFatalAppExit = 0x40000015;
}  // namespace code

struct CrashCause {
  std::uint32_t code = 0;
  // An invalid access raised by the processor: direction and address.
  bool has_access = false;
  bool write = false;
  std::uintptr_t access_address = 0;
};

// Classifies a fatal signal. `fault_error` is the page-fault error code of
// the context (bit 1: the access was a write); `stack_pointer` tells a stack
// overflow from another invalid access.
CrashCause ClassifySignal(int signal, const siginfo_t& info, std::uint64_t fault_error,
                          std::uintptr_t stack_pointer);

// The code's name; for a code without one, the text of the last unknown
// code's message, which is "Unknown exception" (Linux has no message table
// for these codes). The text stays valid until the next call.
const char16_t* GetExceptionName(std::uint32_t code);

}  // namespace diag
