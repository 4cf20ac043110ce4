// A TCP relay on 127.0.0.1 in front of a server under test that cuts
// chosen connections after a given number of the server's bytes: closed,
// reset, or held silent. It counts what the server sent through it, so a
// test can tell how much a client fetched over all its tries. Each
// connection is relayed on a thread of its own; every wait is bounded, and
// the destructor ends them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace support {

class CuttingProxy {
 public:
  enum class Cut { kClose, kReset, kStall };

  explicit CuttingProxy(std::uint16_t upstream);
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  // Connection `n` (0 the first accepted) passes `bytes` of the server's
  // bytes to the client and is then cut `how`. Set before it connects.
  void CutConnection(std::size_t n, std::uint64_t bytes, Cut how);
  // Relays new connections to another server (the client keeps the same
  // address), counting and numbering them from 0 again, without cuts.
  void Restart(std::uint16_t upstream);

  std::uint16_t port() const { return m_port; }
  // Server-to-client bytes relayed over every connection so far.
  std::uint64_t BytesToClient() const { return m_to_client.load(); }
  std::size_t Connections() const { return m_accepted.load(); }

 private:
  struct Rule {
    std::uint64_t bytes;
    Cut how;
  };
  void Accept();
  void Relay(int client, std::size_t index);

  std::atomic<std::uint16_t> m_upstream;
  std::uint16_t m_port = 0;
  int m_listen = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<std::uint64_t> m_to_client{0};
  std::atomic<std::size_t> m_accepted{0};
  std::mutex m_mutex;
  std::map<std::size_t, Rule> m_rules;
  std::thread m_acceptor;
  std::vector<std::thread> m_relays;
};

}  // namespace support
