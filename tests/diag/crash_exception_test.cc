/*
 * Feeds hand-made signal information to ClassifySignal and compares the exception code and the
 * memory access it derives, so no signal is ever raised. One table drives the checks, with a row
 * for each signal and si_code pair or fault position. A second test covers the lookup from code to
 * name.
 */
#include "diag/crash_exception.h"

#include <gtest/gtest.h>

#include <string>

namespace diag {
namespace {

struct SignalCase {
  int signal;
  int si_code;
  // The page-fault error bits of x86: the bit of value 2 marks a write, so 0x6 is a write and 0x4
  // a read, both from user mode.
  std::uint64_t fault_error;
  std::uintptr_t address;
  std::uint32_t code;
  bool has_access;
  bool write;
};

// A fixed stack pointer lets rows place a fault beside it: 8 bytes below or 512 above counts as a
// stack overflow, while 0x1234 is far away and stays an access violation.
constexpr std::uintptr_t kStackPointer = 0x7ffd00010000;

TEST(ClassifySignalTest, MapsSignalsToExceptionCodes) {
  const SignalCase cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0x6, 0, code::kAccessViolation, true, true},
      {SIGSEGV, SEGV_ACCERR, 0x4, 0x1234, code::kAccessViolation, true, false},
      {SIGBUS, BUS_ADRERR, 0x4, 0x5000, code::kAccessViolation, true, false},
      {SIGBUS, BUS_ADRALN, 0, 0x5001, code::kDatatypeMisalignment, false, false},
      // At the stack pointer: the guard page of an overflowing stack.
      {SIGSEGV, SEGV_MAPERR, 0x6, kStackPointer - 8, code::kStackOverflow, false, false},
      {SIGSEGV, SEGV_ACCERR, 0x6, kStackPointer + 512, code::kStackOverflow, false, false},
      // Sent by kill(2): no access to describe.
      {SIGSEGV, SI_USER, 0, 0, code::kAccessViolation, false, false},
      {SIGFPE, FPE_INTDIV, 0, 0, code::kIntDivideByZero, false, false},
      {SIGFPE, FPE_INTOVF, 0, 0, code::kIntOverflow, false, false},
      {SIGFPE, FPE_FLTDIV, 0, 0, code::kFltDivideByZero, false, false},
      {SIGFPE, FPE_FLTOVF, 0, 0, code::kFltOverflow, false, false},
      {SIGFPE, FPE_FLTUND, 0, 0, code::kFltUnderflow, false, false},
      {SIGFPE, FPE_FLTRES, 0, 0, code::kFltInexactResult, false, false},
      {SIGFPE, FPE_FLTINV, 0, 0, code::kFltInvalidOperation, false, false},
      {SIGFPE, FPE_FLTSUB, 0, 0, code::kArrayBoundsExceeded, false, false},
      {SIGILL, ILL_ILLOPN, 0, 0, code::kIllegalInstruction, false, false},
      {SIGILL, ILL_PRVOPC, 0, 0, code::kPrivInstruction, false, false},
      {SIGTRAP, SI_KERNEL, 0, 0, code::kBreakpoint, false, false},
      {SIGTRAP, TRAP_TRACE, 0, 0, code::kSingleStep, false, false},
      {SIGABRT, SI_TKILL, 0, 0, code::kFatalAppExit, false, false},
  };
  for (const auto& c : cases) {
    siginfo_t info{};
    info.si_signo = c.signal;
    info.si_code = c.si_code;
    info.si_addr = reinterpret_cast<void*>(c.address);
    CrashCause cause = ClassifySignal(c.signal, info, c.fault_error, kStackPointer);
    SCOPED_TRACE(std::to_string(c.signal) + "/" + std::to_string(c.si_code));
    EXPECT_EQ(cause.code, c.code);
    EXPECT_EQ(cause.has_access, c.has_access);
    // Without an access to describe, the direction and address are not compared, so their values
    // in such rows don't matter.
    if (c.has_access) {
      EXPECT_EQ(cause.write, c.write);
      EXPECT_EQ(cause.access_address, c.address);
    }
  }
}

TEST(GetExceptionNameTest, NamesKnownCodesAndCallsOthersUnknown) {
  EXPECT_EQ(std::u16string(GetExceptionName(0xC0000005)), u"EXCEPTION_ACCESS_VIOLATION");
  EXPECT_EQ(std::u16string(GetExceptionName(0xC00000FD)), u"EXCEPTION_STACK_OVERFLOW");
  // A code that isn't known still gets a printable text.
  EXPECT_EQ(std::u16string(GetExceptionName(0xE06D7363)), u"Unknown exception");
}

}  // namespace
}  // namespace diag
