// A one-connection TCP server on 127.0.0.1 that plays a script of exact
// byte sequences, for tests of the update client. It runs on its own
// thread; every wait has a deadline, so a test never hangs on it.
//
// A chunk sent with Send arrives in a receive of its own: after writing
// it, the server waits until the client has handled one more read
// notification (the test's window counts them with CountRead).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace update::testing {

using Bytes = std::vector<std::uint8_t>;

class ScriptedServer {
 public:
  struct Step {
    enum Kind { kExpect, kSend, kSendTogether, kSleep, kClose, kHold } kind;
    Bytes bytes;        // kSend, kSendTogether
    std::size_t count;  // kExpect: bytes to read; kSleep: milliseconds
  };

  ScriptedServer();
  ~ScriptedServer();

  // Steps, in order, for the first connection.
  ScriptedServer& Expect(std::size_t count) { return Add({Step::kExpect, {}, count}); }
  ScriptedServer& Send(Bytes bytes) { return Add({Step::kSend, std::move(bytes), 0}); }
  // Written without waiting for the client in between: several of these in
  // a row may arrive in one receive.
  ScriptedServer& SendTogether(Bytes bytes) {
    return Add({Step::kSendTogether, std::move(bytes), 0});
  }
  ScriptedServer& Sleep(std::size_t ms) { return Add({Step::kSleep, {}, ms}); }
  ScriptedServer& Close() { return Add({Step::kClose, {}, 0}); }
  // Keeps the connection open, silent, until the server is destroyed.
  ScriptedServer& Hold() { return Add({Step::kHold, {}, 0}); }

  // Starts serving; the port is valid from construction on.
  void Start();
  std::uint16_t port() const { return m_port; }

  // Called by the test's window after each read notification it handled.
  void CountRead() { ++m_reads; }
  // Everything the client sent, as read by the Expect steps.
  Bytes Received();

 private:
  ScriptedServer& Add(Step step) {
    m_steps.push_back(std::move(step));
    return *this;
  }
  void Run();
  bool WriteAll(const Bytes& bytes);

  int m_listen = -1;
  int m_conn = -1;
  std::uint16_t m_port = 0;
  std::vector<Step> m_steps;
  std::thread m_thread;
  std::atomic<int> m_reads{0};
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  Bytes m_received;
};

// Concatenation of byte sequences.
Bytes Join(std::initializer_list<Bytes> parts);
Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t count = std::string::npos);
// `size` bytes of a pattern.
Bytes Pattern(std::size_t size, std::uint8_t seed = 1);

}  // namespace update::testing
