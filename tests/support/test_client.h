// A small blocking protocol client on a raw socket, for the server tests.
// Every wait has a deadline, so a misbehaving server fails a test instead
// of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/protocol.h"

namespace server::testing {

struct Packet {
  wire::USHeader header;
  std::vector<std::uint8_t> payload;
};

class TestClient {
 public:
  // Connects to 127.0.0.1:port; `receive_buffer` > 0 sets SO_RCVBUF.
  explicit TestClient(std::uint16_t port, int receive_buffer = 0);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return m_fd >= 0; }
  void Send(const std::vector<std::uint8_t>& bytes);
  // Exactly n bytes, or nullopt on close, error or deadline.
  std::optional<std::string> Read(std::size_t n,
                                  std::chrono::milliseconds deadline = std::chrono::seconds(10));
  std::optional<Packet> ReadPacket();
  // True when the server closes the connection before the deadline without
  // sending anything more.
  bool WaitClosed(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  void Close();

 private:
  int m_fd = -1;
};

}  // namespace server::testing
