// A blocking client for range requests of one product's file, for runs
// with no window (updater --repair): it greets the server, learns the
// file's size and version, then fetches bytes of it by range. Every wait
// has a deadline. A server that does not welcome ranges is told apart
// from one that cannot be reached, so that the caller can fall back to the
// plain exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/status.h"
#include "platform/unique_fd.h"
#include "wire/extension.h"

namespace update {

struct RangeTarget {
  std::string host;
  std::uint16_t port = 0;
  std::u16string project;
  std::u16string product;
  std::uint32_t installed_version = 0;  // 0: the full package
  std::chrono::seconds timeout{30};
};

class RangeFetcher {
 public:
  enum class Outcome { kReady, kNoRanges, kFailed };
  struct Connected {
    Outcome outcome = Outcome::kFailed;
    std::string message;
    std::unique_ptr<RangeFetcher> fetcher;
  };
  // Greets the server and asks for the file's first byte: kNoRanges when
  // the server has no ranges (or no file to give), kFailed when it cannot
  // be reached.
  static Connected Connect(const RangeTarget& target);
  ~RangeFetcher();
  RangeFetcher(const RangeFetcher&) = delete;
  RangeFetcher& operator=(const RangeFetcher&) = delete;

  std::uint64_t file_size() const { return m_file_size; }
  std::uint32_t version() const { return m_version; }
  // Raw file bytes received so far.
  std::uint64_t received() const { return m_received; }

  // `length` bytes from `offset` into `fd` at the same offset; an error
  // when the server's file is no longer the one first seen.
  platform::Status Fetch(std::uint64_t offset, std::uint64_t length, int fd);

 private:
  RangeFetcher() = default;
  platform::Status Open();
  platform::Status Request(std::uint64_t offset, std::uint64_t length, wire::RangeInfo* answer);
  platform::Status ReadExactly(void* data, std::size_t size);

  RangeTarget m_target;
  platform::UniqueFd m_socket;
  std::size_t m_requests = 0;  // on this connection
  std::uint64_t m_file_size = 0;
  std::uint32_t m_version = 0;
  std::uint64_t m_received = 0;
};

}  // namespace update
