#include "bench_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace bench {

pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  raw.reserve(args.size() + 1);
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string target = output.empty() ? "/dev/null" : output;
  posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void StopChild(pid_t pid, int signal) {
  // Spawn reports failure as -1, and kill with -1 would signal every process it may reach.
  if (pid <= 0) return;
  ::kill(pid, signal);
  ::waitpid(pid, nullptr, 0);
}

namespace {

// From /proc/PID/stat, in clock ticks (10 ms): too coarse for a short round.
double TickCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The time every live thread of pid has run, in nanoseconds from
// /proc/PID/task/TID/schedstat; the clock ticks where that is missing. The
// servers measured keep their threads, so no time leaves with a thread.
double OwnCpu(pid_t pid) {
  std::error_code ec;
  unsigned long long nanoseconds = 0;
  bool any = false;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ran = 0;
    if (in >> ran) {
      nanoseconds += ran;
      any = true;
    }
  }
  return any ? static_cast<double>(nanoseconds) / 1e9 : TickCpu(pid);
}

}  // namespace

std::vector<pid_t> ChildPids(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child = 0;
    while (in >> child) out.push_back(child);
  }
  return out;
}

double ProcessCpuSeconds(pid_t pid, bool with_children) {
  double total = OwnCpu(pid);
  if (with_children) {
    for (pid_t child : ChildPids(pid)) total += OwnCpu(child);
  }
  return total;
}

std::uint64_t PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stoull skips the blanks before the number and stops at the unit after it.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::string WriteSignedFile(const std::string& path, std::size_t size, unsigned seed,
                            const wire::SecretKey& key, const std::string& name,
                            std::uint32_t version) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<char>((i * 131 + seed * 7919 + (i >> 12)) & 0xff);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t left = size; left > 0;) {
      std::size_t n = std::min(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  if (!wire::SignFile(path, key, name, version)) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace bench
