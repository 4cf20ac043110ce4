/*
 * Translates a Linux signal into a Windows-style exception code, and such a code into its name.
 * ClassifySignal decides from the signal number, si_code, fault address and stack pointer; the
 * caller can then pass the resulting code to GetExceptionName. The two share no state, but names
 * for unlisted codes come from one static buffer, so nothing is allocated.
 */
#include "diag/crash_exception.h"

namespace diag {
namespace {

struct NamedCode {
  std::uint32_t code;
  const char16_t* name;
};

// Searched from the top by GetExceptionName. It also names codes that ClassifySignal does not
// produce, such as EXCEPTION_GUARD_PAGE.
constexpr NamedCode kNames[] = {
    {0x80000001, u"EXCEPTION_GUARD_PAGE"},
    {0x80000002, u"EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0x80000003, u"EXCEPTION_BREAKPOINT"},
    {0x80000004, u"EXCEPTION_SINGLE_STEP"},
    {0xC0000005, u"EXCEPTION_ACCESS_VIOLATION"},
    {0xC0000006, u"EXCEPTION_IN_PAGE_ERROR"},
    {0xC0000008, u"EXCEPTION_INVALID_HANDLE"},
    {0xC000001D, u"EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000025, u"EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, u"EXCEPTION_INVALID_DISPOSITION"},
    {0xC000008C, u"EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, u"EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xC000008E, u"EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, u"EXCEPTION_FLT_INEXACT_RESULT"},
    {0xC0000090, u"EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000091, u"EXCEPTION_FLT_OVERFLOW"},
    {0xC0000092, u"EXCEPTION_FLT_STACK_CHECK"},
    {0xC0000093, u"EXCEPTION_FLT_UNDERFLOW"},
    {0xC0000094, u"EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095, u"EXCEPTION_INT_OVERFLOW"},
    {0xC0000096, u"EXCEPTION_PRIV_INSTRUCTION"},
    {0xC00000FD, u"EXCEPTION_STACK_OVERFLOW"},
    {0x40000015, u"STATUS_FATAL_APP_EXIT"},
};

// The system message buffer: what an unnamed code is called.
char16_t g_system_message[1024] = u"";

// Copies at most 1023 units and cuts longer text, so the terminator still fits. The text must not
// be null.
void SetSystemMessage(const char16_t* text) {
  std::size_t i = 0;
  for (; text[i] != 0 && i + 1 < sizeof g_system_message / sizeof g_system_message[0]; ++i) {
    g_system_message[i] = text[i];
  }
  g_system_message[i] = 0;
}

// A fault this close to the stack pointer hit the stack's guard: the red
// zone below it, or a frame that a function just reserved above it.
constexpr std::uintptr_t kBelowStackPointer = 4096;
constexpr std::uintptr_t kAboveStackPointer = 64 * 1024;

// With sp at 0x70000000 the window runs from 0x6FFFF000 up to, but not including, 0x70010000.
// Adding to the address avoids subtracting below zero when sp is small.
bool NearStackPointer(std::uintptr_t address, std::uintptr_t sp) {
  return address + kBelowStackPointer >= sp && address < sp + kAboveStackPointer;
}

// Raised by the kernel for a faulting instruction, as opposed to kill(2),
// raise(3) or sigqueue(3).
bool FromKernel(const siginfo_t& info) { return info.si_code > 0 && info.si_code < SI_KERNEL; }

std::uint32_t ClassifyFpe(int si_code) {
  switch (si_code) {
    case FPE_INTDIV:
      return code::kIntDivideByZero;
    case FPE_INTOVF:
      return code::kIntOverflow;
    case FPE_FLTDIV:
      return code::kFltDivideByZero;
    case FPE_FLTOVF:
      return code::kFltOverflow;
    case FPE_FLTUND:
      return code::kFltUnderflow;
    case FPE_FLTRES:
      return code::kFltInexactResult;
    case FPE_FLTSUB:
      return code::kArrayBoundsExceeded;
    // Also takes a SIGFPE sent by another process, whose si_code matches no case above.
    default:
      return code::kFltInvalidOperation;
  }
}

}  // namespace

CrashCause ClassifySignal(int signal, const siginfo_t& info, std::uint64_t fault_error,
                          std::uintptr_t stack_pointer) {
  CrashCause cause;
  auto address = reinterpret_cast<std::uintptr_t>(info.si_addr);
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      if (signal == SIGBUS && info.si_code == BUS_ADRALN) {
        cause.code = code::kDatatypeMisalignment;
        break;
      }
      cause.code = code::kAccessViolation;
      // For a signal sent by a process, si_addr overlays the sender's data and is no fault
      // address. SI_KERNEL is turned away too, as it comes without a usable address. Both stay
      // plain access violations with has_access false.
      if (!FromKernel(info)) break;
      // Must come before the access fields are set: a stack overflow is reported without direction
      // or address.
      if (signal == SIGSEGV && NearStackPointer(address, stack_pointer)) {
        cause.code = code::kStackOverflow;
        break;
      }
      cause.has_access = true;
      // An error code of 6 has bit 1 set and means a write; 4 does not and means a read.
      cause.write = (fault_error & 0x2) != 0;
      cause.access_address = address;
      break;
    case SIGFPE:
      cause.code = ClassifyFpe(info.si_code);
      break;
    case SIGILL:
      cause.code = (info.si_code == ILL_PRVOPC || info.si_code == ILL_PRVREG)
                       ? code::kPrivInstruction
                       : code::kIllegalInstruction;
      break;
    case SIGTRAP:
      cause.code = info.si_code == TRAP_TRACE ? code::kSingleStep : code::kBreakpoint;
      break;
    case SIGABRT:
      cause.code = code::kFatalAppExit;
      break;
    default:
      // Zero is not in kNames, so GetExceptionName answers "Unknown exception" for it.
      cause.code = 0;
      break;
  }
  return cause;
}

const char16_t* GetExceptionName(std::uint32_t value) {
  for (const auto& entry : kNames) {
    if (entry.code == value) return entry.name;
  }
  SetSystemMessage(u"Unknown exception");
  return g_system_message;
}

}  // namespace diag
