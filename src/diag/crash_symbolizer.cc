// The symbolic call stack, written by a child process: see crash_stack.h.
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "diag/crash_memory.h"
#include "diag/crash_modules.h"
#include "diag/crash_stack.h"
#include "diag/crash_text.h"
#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace diag {
namespace {

constexpr std::size_t kChildStackSize = 8 * 1024 * 1024;
// Bounds on the child: it is killed after this long, and the parent stops
// waiting for lines a little later at the latest.
constexpr unsigned kChildSeconds = 20;
constexpr long kParentWaitMs = (kChildSeconds + 2) * 1000L;
constexpr int kMaxFrames = 1 << 20;
// How far back a lookup for a source line may step.
constexpr int kMaxLineSteps = 9999;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};

struct ChildArgs {
  const DwarfRegisters* registers;
  int out_fd;
};

struct UnwindState {
  const DwarfRegisters* registers;
  int out_fd;
  Dwfl* dwfl;
  int frames = 0;
  bool thread_given = false;
};

pid_t NextThread(Dwfl*, void* dwfl_arg, void** thread_arg) {
  auto* state = static_cast<UnwindState*>(dwfl_arg);
  if (state->thread_given) return 0;
  state->thread_given = true;
  *thread_arg = state;
  return ::getpid();
}

bool ReadWord(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void*) {
  return ReadMemory(address, result, sizeof *result);
}

bool SetInitialRegisters(Dwfl_Thread* thread, void* thread_arg) {
  const auto* state = static_cast<UnwindState*>(thread_arg);
  const auto& regs = state->registers->value;
  Dwarf_Word words[DwarfRegisters::kCount];
  for (int i = 0; i < DwarfRegisters::kCount; ++i) words[i] = regs[i];
  dwfl_thread_state_register_pc(thread, regs[DwarfRegisters::kInstructionPointer]);
  return dwfl_thread_state_registers(thread, 0, DwarfRegisters::kCount, words);
}

const Dwfl_Thread_Callbacks kThreadCallbacks = {
    NextThread, nullptr, ReadWord, SetInitialRegisters, nullptr, nullptr,
};

// The source line of `address`, stepping back a byte at a time when the
// exact address has none, but never out of its own symbol (a function
// without line information would take the line of whatever precedes it).
// `steps` is how far it stepped.
Dwfl_Line* FindLine(Dwfl_Module* module, Dwarf_Addr address, GElf_Off symbol_offset, int* steps) {
  *steps = 0;
  if (Dwfl_Line* line = dwfl_module_getsrc(module, address)) return line;
  Dwarf_Addr bias = 0;
  if (dwfl_module_getdwarf(module, &bias) == nullptr) return nullptr;  // no lines at all
  int limit = symbol_offset < static_cast<GElf_Off>(kMaxLineSteps) ? static_cast<int>(symbol_offset)
                                                                   : kMaxLineSteps;
  for (int k = 1; k <= limit; ++k) {
    if (Dwfl_Line* line = dwfl_module_getsrc(module, address - static_cast<Dwarf_Addr>(k))) {
      *steps = k;
      return line;
    }
  }
  return nullptr;
}

void AppendSymbol(CrashText& text, const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  text.Append(status == 0 && demangled != nullptr ? demangled : name);
  std::free(demangled);
}

void AppendSource(CrashText& text, Dwfl_Module* module, Dwarf_Addr pc, Dwarf_Addr lookup,
                  GElf_Off symbol_offset) {
  int steps = 0;
  Dwfl_Line* line = FindLine(module, lookup, symbol_offset, &steps);
  if (line == nullptr) return;
  Dwarf_Addr line_address = 0;
  int number = 0;
  const char* file = dwfl_lineinfo(line, &line_address, &number, nullptr, nullptr, nullptr);
  if (file == nullptr) return;
  std::uint64_t displacement = steps > 0 ? static_cast<std::uint64_t>(steps) : pc - line_address;
  text.Append(", ").Append(file).Append(", line ").AppendDec(number, 4);
  if (displacement != 0) {
    text.AppendChar('+').AppendDec(static_cast<std::int64_t>(displacement), 4).Append(" byte(s)");
  }
}

void WriteFrame(UnwindState& state, Dwarf_Addr pc, bool activation, Dwarf_Word frame) {
  static char buffer[8192];
  CrashText text(buffer, sizeof buffer);
  text.AppendHex(pc, 16).Append("  ").AppendHex(frame, 16).Append("  ");
  // A return address points after its call; the call is what we name.
  Dwarf_Addr lookup = activation ? pc : pc - 1;
  Dwfl_Module* module = dwfl_addrmodule(state.dwfl, lookup);
  GElf_Off offset = 0;
  GElf_Sym symbol;
  const char* name = module == nullptr ? nullptr
                                       : dwfl_module_addrinfo(module, lookup, &offset, &symbol,
                                                              nullptr, nullptr, nullptr);
  if (name != nullptr) {
    AppendSymbol(text, name);
    text.AppendChar('+').AppendHex(offset + (pc - lookup), 0);
    AppendSource(text, module, pc, lookup, offset);
  } else {
    static char path[4096];
    unsigned section = 0;
    std::uintptr_t section_offset = 0;
    GetLogicalAddress(pc, path, sizeof path, &section, &section_offset);
    text.AppendHex(section, 4).AppendChar(':').AppendHex(section_offset, 16).AppendChar(' ');
    text.Append(path).AppendChar(' ');
  }
  text.Append("\r\n");
  platform::WriteAll(state.out_fd, text.data(), text.size());
}

int OnFrame(Dwfl_Frame* frame, void* arg) {
  auto& state = *static_cast<UnwindState*>(arg);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!dwfl_frame_pc(frame, &pc, &activation)) return DWARF_CB_ABORT;
  // A zero return address ends the stack; a zero instruction pointer is a
  // call through a null pointer, still worth its line.
  if (pc == 0 && state.frames > 0) return DWARF_CB_ABORT;
  Dwarf_Word frame_pointer = 0;
  if (dwfl_frame_reg(frame, DwarfRegisters::kFramePointer, &frame_pointer) != 0) frame_pointer = 0;
  WriteFrame(state, pc, activation, frame_pointer);
  return ++state.frames < kMaxFrames ? DWARF_CB_OK : DWARF_CB_ABORT;
}

// Where split-off debug files are looked for: beside each module, in the
// system's /usr/lib/debug, and in lib/debug of the prefix this program is
// installed under (bin/..), so a package unpacked anywhere still finds its
// -dbgsym files by build id.
char* DebugInfoPath() {
  static char exe[4096];
  static char path[sizeof exe + 64];
  CrashText text(path, sizeof path);
  text.Append(":.debug:/usr/lib/debug");
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    // Two levels up: the program's folder, then its prefix.
    for (int level = 0; level < 2; ++level) {
      char* slash = std::strrchr(exe, '/');
      if (slash == nullptr) return path;
      *slash = '\0';
    }
    if (exe[0] == '/') text.AppendChar(':').Append(exe).Append("/lib/debug");
  }
  return path;
}

void Symbolize(const ChildArgs& args) {
  // Debug information comes from this machine's files only, never from a
  // debuginfod server.
  ::unsetenv("DEBUGINFOD_URLS");
  static char* debuginfo_path = DebugInfoPath();
  static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo,
                                           nullptr, &debuginfo_path};
  Dwfl* dwfl = dwfl_begin(&callbacks);
  if (dwfl == nullptr) return;
  UnwindState state{args.registers, args.out_fd, dwfl};
  dwfl_report_begin(dwfl);
  bool reported = dwfl_linux_proc_report(dwfl, ::getpid()) == 0;
  dwfl_report_end(dwfl, nullptr, nullptr);
  if (reported && dwfl_attach_state(dwfl, nullptr, ::getpid(), &kThreadCallbacks, &state)) {
    dwfl_getthread_frames(dwfl, ::getpid(), OnFrame, &state);
  }
  dwfl_end(dwfl);
}

int ChildMain(void* arg) {
  const auto& args = *static_cast<ChildArgs*>(arg);
  // A fault in here ends the child and nothing else; the handler's lock is
  // held in this copy of the process.
  for (int sig : kFatalSignals) ::signal(sig, SIG_DFL);
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::alarm(kChildSeconds);
  Symbolize(args);
  // Returning ends the child through clone's own exit call; no exit
  // handlers run, and no noreturn call trips the address sanitizer's
  // stack bookkeeping on this foreign stack.
  return 0;
}

long NowMs() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Hands each complete line that arrives on `fd` to the sink.
class LineCollector {
 public:
  void Reset(LineSink sink, void* arg) {
    m_sink = sink;
    m_arg = arg;
    m_size = 0;
    m_lines = 0;
  }
  void Add(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      if (m_size < sizeof m_line) m_line[m_size++] = data[i];
      if (data[i] == '\n') {
        m_sink(m_line, m_size, m_arg);
        m_size = 0;
        ++m_lines;
      }
    }
  }
  int lines() const { return m_lines; }

 private:
  LineSink m_sink = nullptr;
  void* m_arg = nullptr;
  char m_line[8192];
  std::size_t m_size = 0;
  int m_lines = 0;
};

void Collect(int fd, LineCollector& collector) {
  long deadline = NowMs() + kParentWaitMs;
  char chunk[4096];
  for (long now = NowMs(); now < deadline; now = NowMs()) {
    struct pollfd p = {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(deadline - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    collector.Add(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool WriteSymbolicCallStack(const DwarfRegisters& registers, LineSink sink, void* arg) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  platform::UniqueFd read_end(fds[0]);
  platform::UniqueFd write_end(fds[1]);
  void* stack = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return false;
  ChildArgs args{&registers, write_end.get()};
  char* top = static_cast<char*>(stack) + kChildStackSize;
  pid_t child = ::clone(ChildMain, top, SIGCHLD, &args);
  write_end.reset();  // the child's copy is the only writer: its exit ends the pipe
  static LineCollector collector;
  collector.Reset(sink, arg);
  if (child > 0) Collect(read_end.get(), collector);
  read_end.reset();
  if (child > 0) {
    // Ends a child that is still running after the wait; a finished one
    // only needs reaping.
    if (::waitpid(child, nullptr, WNOHANG) == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  ::munmap(stack, kChildStackSize);
  return collector.lines() > 0;
}

}  // namespace diag
