// The one string a Windows program gets for its arguments, which its C
// runtime splits again into argv. Built here, apart from the process
// start, so the quoting holds on every system the tests run on.
#pragma once

#include <string>
#include <vector>

#include "platform/status.h"

namespace platform {

// `argv` as a command line the runtime's parser gives back unchanged:
// arguments with blanks or quotes, and empty ones, in double quotes, with
// backslashes doubled only where a quote follows them. argv[0], which the
// runtime takes up to the next quote without escapes, may not hold a
// quote; no argument may hold a NUL. UTF-8, as the arguments.
Result<std::string> WindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace platform
