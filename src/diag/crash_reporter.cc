/*
 * Catches fatal signals, appends a crash report to the day's log and then ends the process.
 * Control enters at CrashFilter, which takes the report lock; WriteCrashReport then writes header,
 * reason, registers and call stack in that order, and EndProcess passes the signal on. The lock
 * guards the static text buffers the sections share, while a separate count of pending reports
 * keeps the process alive until other crashing threads have had their turn. Installation saves the
 * earlier handlers, which both the normal restore and EndProcess depend on.
 */
#include "diag/crash_reporter.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "diag/crash_exception.h"
#include "diag/crash_log.h"
#include "diag/crash_memory.h"
#include "diag/crash_modules.h"
#include "diag/crash_stack.h"
#include "diag/crash_text.h"
#include "platform/debug_output.h"
#include "platform/settings.h"

// Every program that links tumbly_diag asks the linker for this symbol, so
// this object and its static installer are always kept.
extern "C" const char tumbly_crash_reporter_linked = 1;

namespace diag {
namespace {

// The position in this table is also the index into g_previous, so installing, restoring and
// SignalIndex must all use the same order.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
constexpr int kSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
// Includes the terminating NUL, so the longest folder is 4095 bytes.
constexpr std::size_t kFolderMax = 4096;
// Big enough for the report's own frames; its texts live in static buffers.
constexpr std::size_t kAltStackSize = 256 * 1024;
// How long a crashing thread waits for another thread's report.
constexpr long kLockWaitMs = 120 * 1000;
// uc_flags: the kernel saved SS in the top bits of REG_CSGSFS.
constexpr unsigned long kSigcontextSs = 0x2;
// Goes to the debugger output only; the log itself just shows the fallback's lines under the usual
// heading.
constexpr char kNoSymbolizer[] =
    "libdw symbolizer process not available; frame-pointer call stack\n";

// Two buffers, so a change of folder never leaves a half-written path for a
// crash on another thread.
char g_folders[2][kFolderMax] = {".", "."};
// Which half of g_folders is current. A crash reads it once, and SetCrashReportFolder writes only
// to the other half.
std::atomic<int> g_folder_index{0};

// The actions in force before ours, valid only after an install has filled them; EndProcess calls
// them from the handler.
struct sigaction g_previous[kSignalCount];
bool g_installed = false;
stack_t g_previous_stack;
bool g_stack_replaced = false;

// Thread ID of the thread writing a report; 0 means free, which no thread has as its ID.
std::atomic<pid_t> g_lock_owner{0};
// Number of threads inside CrashFilter whose report is neither written nor given up.
std::atomic<int> g_pending{0};
std::atomic<bool> g_symbolizer{true};

// Shared by the section writers to keep 32 KB off the signal stack. Each one hands its text to the
// log before the next reuses the buffer, and only the report lock keeps two threads apart here.
char g_section[32 * 1024];

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The whole pause goes into the nanoseconds field, so `ms` must stay below 1000. A signal may cut
// the sleep short, which the polling callers tolerate.
void SleepMs(long ms) {
  struct timespec pause = {0, ms * 1000 * 1000};
  ::nanosleep(&pause, nullptr);
}

// False when this thread already holds the lock (a crash inside a report)
// or the holder does not finish in time.
bool EnterReportLock() {
  pid_t self = ThreadId();
  for (long waited = 0; waited < kLockWaitMs; ++waited) {
    // Reset on each turn, because a failed exchange overwrites it with the current holder's ID;
    // the next test relies on that value to recognise this thread.
    pid_t expected = 0;
    if (g_lock_owner.compare_exchange_strong(expected, self)) return true;
    if (expected == self) return false;
    SleepMs(1);
  }
  return false;
}

void LeaveReportLock() { g_lock_owner.store(0); }

int SignalIndex(int signal) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (kFatalSignals[i] == signal) return i;
  }
  return -1;
}

// An alternate stack belongs to one thread, so this serves only the thread that runs the install.
// If the mapping fails, the handlers are still installed and run on the ordinary stack.
void InstallAltStack() {
  stack_t current;
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
      current.ss_size >= kAltStackSize) {
    return;  // one big enough is there already
  }
  void* memory = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t ours = {};
  ours.ss_sp = memory;
  ours.ss_size = kAltStackSize;
  if (::sigaltstack(&ours, &g_previous_stack) == 0) {
    g_stack_replaced = true;
  } else {
    ::munmap(memory, kAltStackSize);
  }
}

// Put back at normal exit. Our alternate stack stays mapped: a signal may
// still be delivered on it until the process is gone.
void RestoreCrashReporter() {
  // Makes the exit hook harmless after an explicit uninstall.
  if (!g_installed) return;
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kFatalSignals[i], &g_previous[i], nullptr);
  if (g_stack_replaced) {
    ::sigaltstack(&g_previous_stack, nullptr);
    g_stack_replaced = false;
  }
  g_installed = false;
}

bool IsFunction(const struct sigaction& action) {
  // The flag tells which member of the handler union is valid, so it has to be tested before
  // either is read.
  if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction != nullptr;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// Hands the signal to the handler that was there before ours, or ends the
// process the way the signal's default action does.
[[noreturn]] void EndProcess(int signal, siginfo_t* info, void* context) {
  int index = SignalIndex(signal);
  // A signal outside the table gives index -1 and goes straight to the default action.
  if (index >= 0 && IsFunction(g_previous[index])) {
    ::sigaction(signal, &g_previous[index], nullptr);
    if (g_previous[index].sa_flags & SA_SIGINFO) {
      g_previous[index].sa_sigaction(signal, info, context);
    } else {
      g_previous[index].sa_handler(signal);
    }
  }
  // Reached when there was no earlier handler or when it returned. The default action must be in
  // place before the signal is raised again, or CrashFilter would run a second time.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // The signal is blocked while its handler runs, so without unblocking it the one sent below
  // would stay pending. Sending it to this very thread makes the process die by the signal, which
  // its parent can see in the wait status. The exit call is the last resort, with the shells'
  // convention: SIGSEGV, 11, gives 139.
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), ThreadId(), signal);
  ::_exit(128 + signal);
}

// Lets the reports of other crashing threads finish before the process ends.
void WaitForOtherReports() {
  for (long waited = 0; waited < kLockWaitMs && g_pending.load() > 0; waited += 10) SleepMs(10);
}

DwarfRegisters ToDwarf(const greg_t* g) {
  DwarfRegisters regs;
  // The kernel's register indices listed in DWARF order: entry 6 is RBP and entry 16 is RIP,
  // matching kFramePointer and kInstructionPointer.
  const int order[DwarfRegisters::kCount] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
                                             REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                             REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (int i = 0; i < DwarfRegisters::kCount; ++i) {
    regs.value[i] = static_cast<std::uint64_t>(g[order[i]]);
  }
  return regs;
}

struct Segments {
  std::uint16_t cs, ds, ss, es, fs, gs;
};

Segments ReadSegments(const ucontext_t& context) {
  // Four 16-bit selectors share one 64-bit slot, from the low end CS, GS, FS, SS. For example,
  // 0x002B000000000033 gives CS 0033, GS 0000, FS 0000 and SS 002B.
  auto packed = static_cast<std::uint64_t>(context.uc_mcontext.gregs[REG_CSGSFS]);
  Segments s;
  s.cs = static_cast<std::uint16_t>(packed);
  s.gs = static_cast<std::uint16_t>(packed >> 16);
  s.fs = static_cast<std::uint16_t>(packed >> 32);
  // The kernel does not save DS and ES; user code cannot change them on
  // x86-64, so the handler's own values are the thread's.
  asm("movw %%ds, %0" : "=r"(s.ds));
  asm("movw %%es, %0" : "=r"(s.es));
  asm("movw %%ss, %0" : "=r"(s.ss));
  // Without the flag the top 16 bits are not a saved SS, so the handler's own value read above
  // stands in.
  if (context.uc_flags & kSigcontextSs) s.ss = static_cast<std::uint16_t>(packed >> 48);
  return s;
}

void WriteSection(CrashLog& log, const CrashText& text) { log.Write(text.data(), text.size()); }

void WriteHeader(CrashLog& log, const CivilTime& now) {
  CrashText text(g_section, sizeof g_section);
  text.Append("\r\n");
  for (int i = 0; i < 80; ++i) text.AppendChar('=');
  text.Append("\r\n[PID:TID(").AppendDec(::getpid()).AppendChar(':').AppendDec(ThreadId());
  text.Append(") ").AppendDec(now.year, 4).AppendChar('/').AppendDec(now.month, 2);
  text.AppendChar('/').AppendDec(now.day, 2).AppendChar(' ').AppendDec(now.hour, 2);
  text.AppendChar(':').AppendDec(now.minute, 2).AppendChar(':').AppendDec(now.second, 2);
  text.Append("]\r\n\r\n");
  WriteSection(log, text);
}

// The fault address is the instruction pointer, not the data address; the latter appears in the
// extra line written when the cause has an access. Only the module path of the lookup is used, and
// it is empty for code outside a mapped file.
void WriteReason(CrashLog& log, const CrashCause& cause, std::uint64_t pc, std::uint16_t cs) {
  static char module[kFolderMax];
  unsigned section = 0;
  std::uintptr_t offset = 0;
  GetLogicalAddress(pc, module, sizeof module, &section, &offset);
  CrashText text(g_section, sizeof g_section);
  text.Append("[REASON]\r\nException Code: ").Append(GetExceptionName(cause.code));
  text.AppendChar('(').AppendHex(cause.code, 8).Append(")\r\n");
  text.Append("Fault Address: ").AppendHex(cs, 4).AppendChar(':').AppendHex(pc, 16);
  text.AppendChar(' ').Append(module).Append("\r\n");
  if (cause.has_access) {
    text.Append(cause.write ? "Write to" : "Read from").Append(" location ");
    text.AppendHex(cause.access_address, 16).Append(" caused an access violation.\r\n");
  }
  WriteSection(log, text);
}

void AppendRegister(CrashText& text, const char* name, greg_t value, const char* after) {
  text.Append(name).AppendChar('=').AppendHex(static_cast<std::uint64_t>(value), 16).Append(after);
}

void WriteRegisters(CrashLog& log, const ucontext_t& context) {
  const greg_t* g = context.uc_mcontext.gregs;
  CrashText text(g_section, sizeof g_section);
  text.Append("\r\n[REGISTERS]\r\n");
  AppendRegister(text, "RAX", g[REG_RAX], "  ");
  AppendRegister(text, "RBX", g[REG_RBX], "  ");
  AppendRegister(text, "RCX", g[REG_RCX], "  ");
  AppendRegister(text, "RDX", g[REG_RDX], "  ");
  AppendRegister(text, "RSI", g[REG_RSI], "\r\n");
  AppendRegister(text, "RDI", g[REG_RDI], "  ");
  AppendRegister(text, "RBP", g[REG_RBP], "  ");
  AppendRegister(text, "RSP", g[REG_RSP], "  ");
  AppendRegister(text, "RIP", g[REG_RIP], "  ");
  AppendRegister(text, "FLG", g[REG_EFL], "\r\n");
  AppendRegister(text, "R8 ", g[REG_R8], "  ");
  AppendRegister(text, "R9 ", g[REG_R9], "  ");
  AppendRegister(text, "R10", g[REG_R10], "  ");
  AppendRegister(text, "R11", g[REG_R11], "  ");
  AppendRegister(text, "R12", g[REG_R12], "\r\n");
  AppendRegister(text, "R13", g[REG_R13], "  ");
  AppendRegister(text, "R14", g[REG_R14], "  ");
  AppendRegister(text, "R15", g[REG_R15], "\r\n");
  Segments s = ReadSegments(context);
  text.Append("CS=").AppendHex(s.cs, 4).Append("   DS=").AppendHex(s.ds, 4);
  text.Append("   SS=").AppendHex(s.ss, 4).Append("   ES=").AppendHex(s.es, 4);
  text.Append("   FS=").AppendHex(s.fs, 4).Append("   GS=").AppendHex(s.gs, 4).Append("\r\n");
  text.Append("Bytes at CS:EIP: ");
  auto pc = static_cast<std::uintptr_t>(g[REG_RIP]);
  for (std::uintptr_t i = 0; i < 16; ++i) {
    unsigned char byte = 0;
    if (ReadMemory(pc + i, &byte, 1)) {
      text.AppendHex(byte, 2, false).AppendChar(' ');
    } else {
      text.Append("?? ");
    }
  }
  text.Append("\r\n");
  WriteSection(log, text);
}

// `arg` must be the CrashLog of the current report; both ways of writing the call stack carry it
// through unchanged.
void LineToLog(const char* line, std::size_t size, void* arg) {
  static_cast<CrashLog*>(arg)->Write(line, size);
}

// Joins the two sink types: the walker delivers address and frame, WriteFrameLine formats them,
// and the finished line goes on to LineToLog with the same log.
void FrameToLog(std::uintptr_t address, std::uintptr_t frame, void* arg) {
  WriteFrameLine(address, frame, LineToLog, arg);
}

void WriteCallStack(CrashLog& log, const ucontext_t& context) {
  static constexpr char kHeading[] = "\r\n[CALL STACK]\r\nAddress   Frame\t Module\r\n";
  log.Write(kHeading, sizeof kHeading - 1);
  DwarfRegisters regs = ToDwarf(context.uc_mcontext.gregs);
  // One line from the symbolizer is enough to count as success, so a stack that breaks off early
  // is kept and the frame-pointer walk is not added to it.
  if (g_symbolizer.load() && WriteSymbolicCallStack(regs, LineToLog, &log)) return;
  platform::DebugOutputRaw(kNoSymbolizer, sizeof kNoSymbolizer - 1);
  WalkFramePointers(regs.value[DwarfRegisters::kInstructionPointer],
                    regs.value[DwarfRegisters::kFramePointer], FrameToLog, &log);
}

// Installs during static initialisation. The variables above have constant or zero initial values,
// so they are ready whenever this constructor runs.
struct Installer {
  Installer() { InstallCrashReporter(); }
} g_installer;

}  // namespace

void InstallCrashReporter() {
  // A second pass would store CrashFilter itself in g_previous, and EndProcess would then call it
  // again as the earlier handler.
  if (g_installed) return;
  RefreshLocalTimeOffset();
  (void)SetCrashReportFolder(platform::Settings::Defaults().Get(platform::setting::kDataFolder));
  // Folder, time offset and stack are prepared before the first handler goes in, since a signal
  // may arrive right after that.
  InstallAltStack();
  struct sigaction action = {};
  action.sa_sigaction = CrashFilter;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A fault inside the report then ends the process at once.
  sigemptyset(&action.sa_mask);
  // Blocks all the fatal signals while the handler runs, whichever of them started it. The kernel
  // kills the process when a fault raises a blocked signal, so a broken report cannot recurse.
  for (int sig : kFatalSignals) sigaddset(&action.sa_mask, sig);
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kFatalSignals[i], &action, &g_previous[i]);
  g_installed = true;
  static bool exit_hook = false;
  // Registered once however often the reporter is reinstalled; if registration fails, the next
  // install tries again.
  if (!exit_hook) exit_hook = std::atexit(RestoreCrashReporter) == 0;
}

void UninstallCrashReporter() { RestoreCrashReporter(); }

platform::Status SetCrashReportFolder(std::string_view folder) {
  if (folder.empty()) folder = ".";
  if (folder.size() >= kFolderMax) {
    return platform::Status::Error("crash report folder is too long: " + std::string(folder));
  }
  // With index 0 current, the new path is built in buffer 1 and becomes visible only through the
  // store below, so a crash in between still reads the complete old path. The copy adds no
  // terminator, hence the explicit NUL. A refused folder leaves the current one in force.
  int next = 1 - g_folder_index.load();
  folder.copy(g_folders[next], folder.size());
  g_folders[next][folder.size()] = '\0';
  g_folder_index.store(next);
  RefreshLocalTimeOffset();
  return platform::Status::Ok();
}

void SetCrashSymbolizerEnabled(bool enabled) { g_symbolizer.store(enabled); }

// The count goes up before the lock is requested, so a thread that finishes can see those still
// queueing, and goes down before waiting, so two threads never wait for each other. With A and B
// crashing together it reaches 2; A reports and waits at 1, B then reports and brings it to 0, and
// the process may end. A thread that does not get the lock skips its report but still ends the
// process.
void CrashFilter(int signal, siginfo_t* info, void* context) {
  g_pending.fetch_add(1);
  if (EnterReportLock()) {
    WriteCrashReport(signal, *info, *static_cast<const ucontext_t*>(context));
    LeaveReportLock();
  }
  g_pending.fetch_sub(1);
  WaitForOtherReports();
  EndProcess(signal, info, context);
}

// Takes no lock itself, so a direct caller must make sure that no other report is running, because
// the buffers are static.
void WriteCrashReport(int signal, const siginfo_t& info, const ucontext_t& context) {
  // Read once, so that the file's day and the time in the header agree even around midnight.
  CivilTime now = LocalNow();
  CrashLog log;
  // Without a log file nothing is reported at all, not even to the debugger output, as that text
  // is sent by CrashLog::Write.
  if (!log.Open(g_folders[g_folder_index.load()], now)) return;
  const greg_t* g = context.uc_mcontext.gregs;
  auto pc = static_cast<std::uint64_t>(g[REG_RIP]);
  CrashCause cause = ClassifySignal(signal, info, static_cast<std::uint64_t>(g[REG_ERR]),
                                    static_cast<std::uintptr_t>(g[REG_RSP]));
  WriteHeader(log, now);
  WriteReason(log, cause, pc, ReadSegments(context).cs);
  WriteRegisters(log, context);
  WriteCallStack(log, context);
  log.Write("\r\n", 2);
  log.Close();
}

}  // namespace diag
