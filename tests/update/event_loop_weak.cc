// The error reporter needs the event loop only to post a quit, which no test
// here asks for. Until the loop is linked in, these weak stand-ins satisfy
// the linker; a real definition always wins over them.
#include <cstdlib>

#include "platform/event_loop.h"

namespace platform {

__attribute__((weak)) EventLoop& EventLoop::Get() { std::abort(); }
__attribute__((weak)) void EventLoop::PostQuit(int /*exit_code*/) { std::abort(); }

}  // namespace platform
