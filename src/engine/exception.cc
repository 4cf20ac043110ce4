/*
 * Records raised exceptions together with a process-wide stack of function names. Each exception
 * stores only the depth of that stack, while the names stay in shared slots and are looked up when
 * the full description is built. Constructors and the destructor keep the pointer to the last
 * exception up to date.
 */
#include "engine/exception.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/string_converter.h"

namespace Vela3D {
namespace {

struct ExceptionState {
  std::array<std::u16string, Exception::kMaxStackNames> names;
  uint16_t depth = 0;
  Exception* last = nullptr;
  std::u16string full_description;
};

// A function-local static is built on first use, so exceptions and pushes work even while other
// static objects are still being initialised.
ExceptionState& State() {
  static ExceptionState state;
  return state;
}

std::u16string FileText(const char* file) {
  if (file == nullptr) return {};
  // Room for one unit per byte plus the terminator; the resize below cuts at the first NUL, so a
  // conversion that yields fewer units leaves no zeros behind.
  const int count = static_cast<int>(std::strlen(file)) + 1;
  std::u16string text(static_cast<std::size_t>(count), u'\0');
  StringConverter::ConvertAnsiStringToWide(text.data(), file, count);
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return text;
}

}  // namespace

Exception::Exception(int32_t code, std::u16string description, std::u16string source)
    : Exception(code, std::move(description), std::move(source), nullptr, 0) {}

Exception::Exception(int32_t code, std::u16string description, std::u16string source,
                     const char* file, int32_t line)
    : m_code(code),
      m_line(line),
      m_file(FileText(file)),
      m_description(std::move(description)),
      m_source(std::move(source)),
      m_stack_depth(State().depth) {
  State().last = this;
}

Exception::Exception(const Exception& other)
    : std::exception(other),
      m_code(other.m_code),
      m_line(other.m_line),
      m_file(other.m_file),
      m_description(other.m_description),
      m_source(other.m_source),
      m_stack_depth(other.m_stack_depth) {
  // When a throw copies its object, the original's destructor finds the copy registered here and
  // leaves the pointer alone.
  State().last = this;
}

Exception& Exception::operator=(const Exception& other) {
  m_code = other.m_code;
  m_line = other.m_line;
  m_file = other.m_file;
  m_description = other.m_description;
  m_source = other.m_source;
  m_stack_depth = other.m_stack_depth;
  return *this;
}

Exception::~Exception() {
  if (State().last == this) State().last = nullptr;
}

const std::u16string& Exception::GetFullDescription() const {
  ExceptionState& state = State();
  std::u16string& text = state.full_description;
  text = m_source + u" | " + m_description + u" | " + m_file + u" | " +
         StringConverter::ToString(static_cast<uint32_t>(m_code)) + u" | " +
         StringConverter::ToString(static_cast<uint32_t>(m_line)) + u"\n";
  text += u"Call Stack\n";
  // Innermost name first: depth 2 prints slots 1 and 0, and depth 600 starts at slot 511. Popping
  // does not erase a slot, so the names survive unwinding, but a later push to the same depth
  // replaces them; build the text before that.
  for (std::size_t i = std::min<std::size_t>(m_stack_depth, kMaxStackNames); i-- > 0;) {
    text += state.names[i];
    text += u" | ";
  }
  text += u"\n";
  return text;
}

Exception* Exception::GetLastException() { return State().last; }

void Exception::PushFunctionName(const std::u16string& name) {
  ExceptionState& state = State();
  // Pushes beyond the 512 slots still count, so that their pops pair up: push 513 stores nothing,
  // and its pop returns to depth 512 with every stored name intact.
  if (state.depth < kMaxStackNames) state.names[state.depth] = name;
  if (state.depth < std::numeric_limits<uint16_t>::max()) ++state.depth;
}

void Exception::PopFunctionName() {
  ExceptionState& state = State();
  if (state.depth > 0) --state.depth;
}

uint16_t Exception::GetCurrentStackDepth() { return State().depth; }

}  // namespace Vela3D
