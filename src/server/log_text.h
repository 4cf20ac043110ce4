// Text from outside (manifest values, names in requests) that goes into an
// error line or the access log: control characters are written as escapes,
// so one line stays one line and no terminal control reaches the reader.
#pragma once

#include <string>
#include <string_view>

namespace server {

// "\n", "\r", "\t" as those two characters, other bytes below 0x20 and 0x7F
// as "\xNN"; everything else, UTF-8 included, as it is.
std::string OneLine(std::string_view text);

}  // namespace server
