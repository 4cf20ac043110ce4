#include "diag/crash_memory.h"
#include "diag/crash_modules.h"
#include "diag/crash_stack.h"
#include "diag/crash_text.h"

namespace diag {
namespace {

constexpr std::uintptr_t kWord = sizeof(std::uintptr_t);
// The stack is finite and every step goes up, so this only guards against a
// chain of frames through some other huge writable region.
constexpr int kMaxFrames = 1 << 20;

bool IsNextFrame(std::uintptr_t next, std::uintptr_t current) {
  return next % kWord == 0 && next > current && IsWritableMemory(next, 2 * kWord);
}

}  // namespace

void WalkFramePointers(std::uintptr_t pc, std::uintptr_t frame, FrameSink sink, void* arg) {
  sink(pc, frame, arg);
  if (!IsNextFrame(frame, 0)) return;
  for (int i = 0; i < kMaxFrames; ++i) {
    std::uintptr_t words[2];
    if (!ReadMemory(frame, words, sizeof words)) return;
    sink(words[1], frame, arg);
    if (!IsNextFrame(words[0], frame)) return;
    frame = words[0];
  }
}

void WriteFrameLine(std::uintptr_t address, std::uintptr_t frame, LineSink sink, void* arg) {
  static char module[4096];
  static char buffer[4096 + 128];
  unsigned section = 0;
  std::uintptr_t offset = 0;
  GetLogicalAddress(address, module, sizeof module, &section, &offset);
  CrashText line(buffer, sizeof buffer);
  line.AppendHex(address, 16).Append("  ").AppendHex(frame, 16).Append("  ");
  line.AppendHex(section, 4).AppendChar(':').AppendHex(offset, 16).AppendChar(' ');
  line.Append(module).Append("\r\n");
  sink(line.data(), line.size(), arg);
}

}  // namespace diag
