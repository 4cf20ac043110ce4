// Children are started with CreateProcessW: the arguments as one command
// line quoted for the runtime's parser (command_line.h), the program found
// beforehand so the system's own search (our folder, the current one) is
// never used, and only the three standard handles inherited.
#include <io.h>

#include <cerrno>
#include <cstring>

#include "platform/command_line.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/win32.h"
// After windows.h, which it needs.
#include <shellapi.h>

namespace platform {
namespace {

std::string LastErrorText() {
  const DWORD code = ::GetLastError();
  return std::strerror(win32::ErrnoOf(code)) + std::string(" (") + std::to_string(code) + ")";
}

std::wstring ToWide(std::string_view utf8) {
  const std::u16string units = Utf8ToUtf16(utf8);
  return {units.begin(), units.end()};
}

bool HasSeparator(const std::string& path) {
  return path.find_first_of("/\\:") != std::string::npos;
}

// The program to run: a path as it is (from the working folder when
// relative), a bare name in PATH, with ".exe" when it has no extension.
Result<std::wstring> FindProgram(const SpawnRequest& request) {
  const std::string& program = request.argv[0];
  if (HasSeparator(program)) {
    const bool absolute =
        program.size() >= 2 && (program[1] == ':' || program[0] == '/' || program[0] == '\\');
    const std::string path = absolute || request.working_folder.empty()
                                 ? program
                                 : request.working_folder + "/" + program;
    const DWORD attributes = ::GetFileAttributesW(win32::WidePath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Status::Error("cannot start " + program + ": no such program");
    }
    return win32::WidePath(path);
  }
  std::wstring found(MAX_PATH, L'\0');
  const std::wstring name = ToWide(program);
  const wchar_t* path = _wgetenv(L"PATH");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD size = ::SearchPathW(path, name.c_str(), L".exe", static_cast<DWORD>(found.size()),
                                     found.data(), nullptr);
    if (size == 0) return Status::Error("cannot start " + program + ": not found in PATH");
    if (size < found.size()) {
      found.resize(size);
      return found;
    }
    found.resize(size);
  }
  return Status::Error("cannot start " + program + ": not found in PATH");
}

// An inheritable copy of the handle under descriptor `fd`, or of "NUL".
Result<win32::UniqueHandle> ChildStream(int fd, bool input) {
  if (fd == kNullStream) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    win32::UniqueHandle null(::CreateFileW(L"NUL", input ? GENERIC_READ : GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                           OPEN_EXISTING, 0, nullptr));
    if (!null.valid()) return Status::Error("cannot open NUL: " + LastErrorText());
    return null;
  }
  const intptr_t source = ::_get_osfhandle(fd);
  HANDLE copy = nullptr;
  if (source == -1 ||
      !::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(source),
                         ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Status::Error("descriptor " + std::to_string(fd) + " is not open");
  }
  return win32::UniqueHandle(copy);
}

// The attribute list that limits inheritance to the handles named.
class InheritList {
 public:
  InheritList() = default;
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (m_ready) ::DeleteProcThreadAttributeList(list());
  }

  bool Init(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    m_storage.assign(size, '\0');
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return false;
    m_ready = true;
    return ::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                       count * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.data());
  }

 private:
  std::string m_storage;
  bool m_ready = false;
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

ChildProcess::ChildProcess(pid_t pid) : m_pid(pid) {
  m_handle = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(pid));
  if (m_handle == nullptr) m_pid = 0;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(other.m_pid), m_handle(other.m_handle) {
  other.m_pid = 0;
  other.m_handle = nullptr;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Release();
    m_pid = other.m_pid;
    m_handle = other.m_handle;
    other.m_pid = 0;
    other.m_handle = nullptr;
  }
  return *this;
}

ChildProcess::~ChildProcess() { Release(); }

// Nothing to reap on Windows: the process object goes with its last handle.
void ChildProcess::Release() {
  if (m_handle != nullptr) ::CloseHandle(m_handle);
  m_handle = nullptr;
  m_pid = 0;
}

Result<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (m_handle == nullptr) return Status::Error("no child to wait for");
  const auto millis = std::max<std::chrono::milliseconds::rep>(0, timeout.count());
  // INFINITE is not a bound: a wait that long is cut to the largest finite one.
  const DWORD bound = millis >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(millis);
  const DWORD rc = ::WaitForSingleObject(m_handle, bound);
  if (rc == WAIT_TIMEOUT) {
    return Status::Error("process " + std::to_string(m_pid) + " still runs after " +
                         std::to_string(millis) + " ms");
  }
  DWORD code = 0;
  if (rc != WAIT_OBJECT_0 || !::GetExitCodeProcess(m_handle, &code)) {
    return Status::Error("cannot wait for process " + std::to_string(m_pid) + ": " +
                         LastErrorText());
  }
  Release();
  return static_cast<int>(code);
}

Result<ChildProcess> SpawnDetached(const SpawnRequest& request) {
  if (request.argv.empty() || request.argv[0].empty()) {
    return Status::Error("cannot start a program: no program given");
  }
  const std::string& program = request.argv[0];
  if (!request.working_folder.empty() && !IsFolder(request.working_folder)) {
    return Status::Error("cannot start " + program + ": working folder " + request.working_folder +
                         " is not a folder");
  }
  if (request.passed_fd != kNullStream) {
    return Status::Error("cannot start " + program + ": passing a descriptor is not supported");
  }
  Result<std::string> line = WindowsCommandLine(request.argv);
  if (!line) return Status::Error("cannot start " + program + ": " + line.status().message());
  Result<std::wstring> application = FindProgram(request);
  if (!application) return application.status();

  Result<win32::UniqueHandle> streams[3] = {ChildStream(request.stdin_fd, true),
                                            ChildStream(request.stdout_fd, false),
                                            ChildStream(request.stderr_fd, false)};
  HANDLE handles[3];
  for (int i = 0; i < 3; ++i) {
    if (!streams[i])
      return Status::Error("cannot start " + program + ": " + streams[i].status().message());
    handles[i] = streams[i]->get();
  }
  InheritList inherit;
  // The list may not name one handle twice (stdout and stderr alike).
  std::size_t distinct = 0;
  HANDLE unique[3];
  for (HANDLE handle : handles) {
    bool seen = false;
    for (std::size_t j = 0; j < distinct; ++j) seen = seen || unique[j] == handle;
    if (!seen) unique[distinct++] = handle;
  }
  if (!inherit.Init(unique, distinct)) {
    return Status::Error("cannot start " + program + ": " + LastErrorText());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles[0];
  startup.StartupInfo.hStdOutput = handles[1];
  startup.StartupInfo.hStdError = handles[2];
  startup.lpAttributeList = inherit.list();

  std::wstring command = ToWide(*line);
  const std::wstring folder =
      request.working_folder.empty() ? std::wstring() : win32::WidePath(request.working_folder);
  PROCESS_INFORMATION info{};
  // Detached: no console of ours, a process group of its own (our Ctrl+C
  // does not reach it).
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                      EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(application->c_str(), command.data(), nullptr, nullptr, TRUE, flags,
                        nullptr, folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo,
                        &info)) {
    return Status::Error("cannot start " + program + ": " + LastErrorText());
  }
  win32::UniqueHandle process(info.hProcess);
  win32::UniqueHandle thread(info.hThread);
  ChildProcess child(static_cast<pid_t>(info.dwProcessId));
  if (child.pid() == 0) return Status::Error("cannot start " + program + ": " + LastErrorText());
  return child;
}

Status StartDetached(const SpawnRequest& request) {
  Result<ChildProcess> child = SpawnDetached(request);
  return child.status();
}

Status OpenWebAddress(std::string_view address, const std::string& opener) {
  std::string text(address);
  bool web = StartsWithNoCase(address, "http://") || StartsWithNoCase(address, "https://");
  bool control = false;
  for (char& c : text) {
    if (!IsControl(static_cast<unsigned char>(c))) continue;
    control = true;
    c = '?';
  }
  if (!web || control) return Status::Error("not a web address: " + text);
  if (opener != "xdg-open") return StartDetached(SpawnRequest{{opener, text}});
  // The desktop's opener here is the shell's "open" verb.
  const std::wstring wide = ToWide(text);
  const auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return Status::Error("cannot open " + text + ": " + LastErrorText());
  return Status::Ok();
}

}  // namespace platform
