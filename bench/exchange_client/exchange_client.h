// Many product exchanges at once on one thread, without the updater's event
// loop: non-blocking sockets on epoll. Each exchange asks for a product,
// then for every sub-product its first answer lists, and checks every
// answer and every file byte against a catalogue of what the content holds.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench {

struct Expected {
  std::uint32_t version = 0;
  std::string bytes;  // the file as served
};
using Catalog = std::map<std::u16string, Expected>;

struct Outcome {
  bool done = false;
  bool ok = false;
  std::string error;  // when !ok: what went wrong, with the byte counts
  std::uint64_t bytes = 0;
  std::uint16_t local_port = 0;  // to find the exchange in a proxy's log
};

class ExchangeSet {
 public:
  ExchangeSet(const sockaddr_in& server, std::u16string project, std::u16string product);
  ~ExchangeSet();
  ExchangeSet(const ExchangeSet&) = delete;
  ExchangeSet& operator=(const ExchangeSet&) = delete;

  // Opens n more exchanges whose answers must match `catalog` (kept by the
  // caller); returns the index of the first.
  std::size_t Start(std::size_t n, const Catalog* catalog);

  // Runs until every exchange has ended, `until` returns true, or the
  // deadline; exchanges still running at the deadline fail.
  void Run(std::chrono::steady_clock::time_point deadline,
           const std::function<bool()>& until = nullptr);

  // Exchanges receiving a file or waiting for an answer after the first one.
  std::size_t past_first_answer() const;
  std::size_t running() const;
  // Exchanges ended so far; safe to read from another thread.
  std::size_t ended() const { return m_ended.load(std::memory_order_relaxed); }
  const Outcome& outcome(std::size_t i) const;
  std::size_t size() const;

 private:
  struct Exchange;
  void Step(Exchange& e, std::uint32_t events);
  void Fail(Exchange& e, std::string error);
  void Succeed(Exchange& e);
  void SendRequest(Exchange& e, const std::u16string& name);
  bool OnPacket(Exchange& e);

  sockaddr_in m_server;
  std::u16string m_project;
  std::u16string m_product;
  int m_epoll = -1;
  std::vector<std::unique_ptr<Exchange>> m_exchanges;
  std::size_t m_running = 0;
  std::atomic<std::size_t> m_ended{0};
};

}  // namespace bench
