// Permission failures cannot be seen as root, which reads and writes any
// file: such a case runs as the unprivileged user nobody in a child process.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace support {

// Runs `body` as nobody in a forked child when the test runs as root, else
// right here; gives back what `body` returned. The folder `dir` and all it
// holds are handed to nobody first. The child has 30 s; one that could not
// become nobody gives back a text saying so.
std::string AsUnprivileged(const std::filesystem::path& dir,
                           const std::function<std::string()>& body);

}  // namespace support
