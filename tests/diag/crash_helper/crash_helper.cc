// Crashes on purpose, in the way its first argument names, so the tests can
// read the crash reporter's report. The optional second argument is the log
// folder; without it the reporter keeps the folder of the settings.
//
// Lines marked "crash line: NAME" are where NAME faults; the tests look
// them up to check the call stack's source lines.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "diag/crash_reporter.h"

// Hides a value from the optimiser, which would otherwise drop a store
// through a pointer it knows to be null.
template <typename T>
T Opaque(T value) {
  asm volatile("" : "+r"(value));
  return value;
}

// Kept out of line and out of any namespace so the report's frames carry
// exactly these names.
__attribute__((noinline)) void CrashByNullWrite() {
  int* target = Opaque<int*>(nullptr);
  *target = 42;  // crash line: null-write
}

// Not null, so the undefined-behaviour sanitizer lets it through to the fault.
__attribute__((noinline)) void CrashByWildWrite() {
  int* target = Opaque(reinterpret_cast<int*>(16));
  *target = 42;
}

__attribute__((noinline)) int CrashByNullRead() {
  int* source = Opaque<int*>(nullptr);
  return *source;  // crash line: null-read
}

__attribute__((noinline)) int CrashByDivision() {
  int zero = Opaque(0);
  return 7 / zero;  // crash line: divide
}

__attribute__((noinline)) void CrashByIllegalInstruction() {
  asm volatile("ud2");  // crash line: illegal
}

__attribute__((noinline)) void CrashByBreakpoint() {
  asm volatile("int3");  // crash line: breakpoint
}

__attribute__((noinline)) void CrashByJumpToNull() {
  auto target = Opaque<void (*)()>(nullptr);
  target();
}

__attribute__((noinline)) void CrashByAbort() { std::abort(); }

// Each level keeps a buffer alive, so the stack runs out after some thousand
// levels; the depth limit is never reached.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char buffer[1024];
  buffer[0] = static_cast<char>(depth);
  if (depth > 100000000) return buffer[0];
  return Recurse(depth + 1) + buffer[0];
}

__attribute__((noinline)) void CallerOfNullWrite() {
  CrashByNullWrite();
  std::puts("not reached");
}

// Two threads crash together: each waits (bounded) for the other to be ready.
void CrashTwoThreads() {
  std::atomic<int> ready{0};
  auto crash = [&ready] {
    ready.fetch_add(1);
    for (int i = 0; i < 5000 && ready.load() < 2; ++i) usleep(1000);
    CallerOfNullWrite();
  };
  std::thread first(crash);
  std::thread second(crash);
  first.join();
  second.join();
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: crash_helper KIND [LOG_FOLDER]\n");
    return 2;
  }
  if (argc >= 3 && !diag::SetCrashReportFolder(argv[2]).ok()) return 2;
  std::string_view kind = argv[1];
  if (kind == "null-write") CallerOfNullWrite();
  if (kind == "wild-write") CrashByWildWrite();
  if (kind == "null-read") return CrashByNullRead();
  if (kind == "divide") return CrashByDivision();
  if (kind == "illegal") CrashByIllegalInstruction();
  if (kind == "breakpoint") CrashByBreakpoint();
  if (kind == "jump-null") CrashByJumpToNull();
  if (kind == "abort") CrashByAbort();
  if (kind == "stack-overflow") return Recurse(0);
  if (kind == "two-threads") CrashTwoThreads();
  if (kind == "frame-walk") {
    diag::SetCrashSymbolizerEnabled(false);
    CallerOfNullWrite();
  }
  if (kind == "exit") return 0;
  std::fprintf(stderr, "crash_helper: unknown kind %s\n", argv[1]);
  return 2;
}
