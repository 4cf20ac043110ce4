// The engine's exception: a code, a description, the raising function and
// source file, and a snapshot of the depth of a process-wide stack of
// function names that CallStackChecker scopes maintain.
//
// Process-wide state (the name stack, the last exception, the shared
// full-description buffer) is unguarded: one thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace Vela3D {

class Exception : public std::exception {
 public:
  // Names kept on the stack; deeper pushes are counted but not kept.
  static constexpr uint16_t kMaxStackNames = 512;

  Exception(int32_t code, std::u16string description, std::u16string source);
  // `file` is 8-bit text converted through the ANSI code page.
  Exception(int32_t code, std::u16string description, std::u16string source, const char* file,
            int32_t line);
  // Copies every field; the copy becomes the last exception.
  Exception(const Exception& other);
  // Copies every field; does not change the last exception.
  Exception& operator=(const Exception& other);
  // Clears the last exception when it is this one, so it never dangles.
  ~Exception() override;

  const char* what() const noexcept override { return "Unknown exception"; }

  int32_t GetCode() const { return m_code; }
  int32_t GetLine() const { return m_line; }
  const std::u16string& GetFile() const { return m_file; }
  const std::u16string& GetDescription() const { return m_description; }
  const std::u16string& GetSource() const { return m_source; }
  uint16_t GetStackDepth() const { return m_stack_depth; }

  // "source | description | file | code | line\nCall Stack\n" then the kept
  // names from the recorded depth down, each followed by " | ", then "\n".
  // Built afresh into one buffer shared by all exceptions: valid until the
  // next call on any exception.
  const std::u16string& GetFullDescription() const;

  // The most recently constructed exception still alive, or null.
  static Exception* GetLastException();
  // Depth saturates at 65535 and never goes below 0.
  static void PushFunctionName(const std::u16string& name);
  static void PopFunctionName();
  static uint16_t GetCurrentStackDepth();

 private:
  int32_t m_code;
  int32_t m_line;
  std::u16string m_file;
  std::u16string m_description;
  std::u16string m_source;
  uint16_t m_stack_depth;
};

// Pushes a name for the lifetime of the scope.
class CallStackChecker {
 public:
  explicit CallStackChecker(const std::u16string& name) { Exception::PushFunctionName(name); }
  ~CallStackChecker() { Exception::PopFunctionName(); }
  CallStackChecker(const CallStackChecker&) = delete;
  CallStackChecker& operator=(const CallStackChecker&) = delete;
};

}  // namespace Vela3D
