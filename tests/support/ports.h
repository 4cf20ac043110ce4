// Ports on 127.0.0.1 for servers under test.
#pragma once

#include <chrono>
#include <cstdint>

namespace support {

// A port on 127.0.0.1 that nothing listens on (bound, then closed). Another
// process may take it before it is used; callers that start a server on it
// retry.
std::uint16_t UnusedPort();

// True when 127.0.0.1:port accepts a connection now.
bool CanConnect(std::uint16_t port);

// True once 127.0.0.1:port accepts connections, at most `limit`.
bool WaitListening(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace support
