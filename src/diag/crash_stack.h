// The two ways the crash reporter writes a call stack. Both report each
// frame as one finished line ("...\r\n") to a sink.
#pragma once

#include <cstddef>
#include <cstdint>

namespace diag {

using LineSink = void (*)(const char* line, std::size_t size, void* arg);

// The faulting thread's integer registers in DWARF order for x86-64:
// rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8..r15, rip.
struct DwarfRegisters {
  static constexpr int kCount = 17;
  static constexpr int kFramePointer = 6;
  static constexpr int kStackPointer = 7;
  static constexpr int kInstructionPointer = 16;
  std::uint64_t value[kCount] = {};
};

// The symbolic call stack: unwinds with the objects' call-frame information
// and names each frame with its symbol, displacement, source file and line
// from libdw. libdw allocates, which a signal handler must not do, so the
// work runs in a child process cloned from the crashed one (without fork's
// handlers and their locks) on its own stack; the child reads its copy of the
// crashed memory and sends the lines back through a pipe. A hung or crashed
// child is bounded by a time limit. Async-signal-safe in the caller.
// False when the child could not run or sent no line at all.
bool WriteSymbolicCallStack(const DwarfRegisters& registers, LineSink sink, void* arg);

// The frame-pointer call stack: the instruction pointer with the frame
// pointer, then for each frame (the caller's frame pointer followed by the
// return address) the return address with that frame. The walk goes on
// while the next frame pointer is a multiple of 8, lies above the current
// frame and 16 bytes at it can be written. Async-signal-safe.
using FrameSink = void (*)(std::uintptr_t address, std::uintptr_t frame, void* arg);
void WalkFramePointers(std::uintptr_t pc, std::uintptr_t frame, FrameSink sink, void* arg);

// "%016X  %016X  %04X:%016X %s\r\n": the frame-pointer walk's line.
void WriteFrameLine(std::uintptr_t address, std::uintptr_t frame, LineSink sink, void* arg);

}  // namespace diag
