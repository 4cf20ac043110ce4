/*
 * Fetches byte ranges of one product's file over a non-blocking TCP socket, with poll supplying
 * the waits. Connect opens and greets a connection, then asks for one byte to learn the file's
 * size and version. Request sends those two values along with later ranges, and Fetch compares
 * each answer with them. All steps share one socket, and an answer's file bytes follow its header
 * and payload, so they must be read in full, or the socket dropped, before another request.
 */
#include "update/range_fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/async_socket.h"
#include "platform/fd_io.h"
#include "platform/wide_string.h"

namespace update {
namespace {

using platform::Status;

// Well below the server's cap of requests per connection; a new
// connection (greeted again) goes on from there.
constexpr std::size_t kRequestsPerConnection = 32;

// Fetch compares an error's message with this one to decide on a second try, so the text is kept
// in one place.
Status Lost() { return Status::Error("the update server closed the connection"); }

// Waits for `events` on `fd` until `deadline`; false on the deadline.
bool Wait(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // What is left is cut to whole milliseconds, so 0.9 ms counts as none and ends the wait. A
    // poll that times out or is interrupted comes back here, and the time already spent is not
    // granted again.
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // A broken connection also makes poll return above 0; the send, recv or SO_ERROR check that
    // follows finds the error.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Sends every byte; MSG_NOSIGNAL, as a run with no window may not ignore
// SIGPIPE and a server may close at any time.
bool SendAll(int fd, const std::vector<std::uint8_t>& bytes,
             std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!Wait(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

RangeFetcher::~RangeFetcher() = default;

Status RangeFetcher::ReadExactly(void* data, std::size_t size) {
  auto* out = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // The deadline starts anew for each receive, so the timeout limits silence, not the whole
    // transfer: with 30 s, a large piece may take minutes as long as some bytes keep coming.
    if (!Wait(m_socket.get(), POLLIN, std::chrono::steady_clock::now() + m_target.timeout)) {
      return Status::Error("the update server did not answer in time");
    }
    const ssize_t got = ::recv(m_socket.get(), out + done, size - done, 0);
    if (got == 0) return Lost();
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Lost();
    }
    done += static_cast<std::size_t>(got);
  }
  return Status::Ok();
}

// Connects and greets; kNoRanges's message is "no ranges".
Status RangeFetcher::Open() {
  m_socket.reset();
  m_requests = 0;
  std::vector<in_addr> addresses;
  in_addr dotted{};
  if (::inet_pton(AF_INET, m_target.host.c_str(), &dotted) == 1) {
    addresses.push_back(dotted);
  } else {
    addresses = platform::ResolveIPv4(m_target.host.c_str());
  }
  for (const in_addr& address : addresses) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) break;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_target.port);
    to.sin_addr = address;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      // A non-blocking connect usually reports EINPROGRESS, and the socket turns writable once the
      // attempt has ended, well or badly; SO_ERROR below tells which. Each address gets the full
      // timeout, so two silent ones at 30 s can take a minute.
      if (errno != EINPROGRESS ||
          !Wait(fd.get(), POLLOUT, std::chrono::steady_clock::now() + m_target.timeout)) {
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        continue;
      }
    }
    m_socket = std::move(fd);
    break;
  }
  if (!m_socket.valid()) return Status::Error("the update server could not be reached");
  const std::vector<std::uint8_t> hello = wire::BuildExtHello({});
  if (!SendAll(m_socket.get(), hello, std::chrono::steady_clock::now() + m_target.timeout)) {
    return Lost();
  }
  std::uint8_t header_bytes[wire::kHeaderSize];
  // A server without the extension closes on the hello.
  if (Status s = ReadExactly(header_bytes, sizeof header_bytes); !s) {
    // Connect matches this exact text to report kNoRanges instead of kFailed. A reply that times
    // out ends here as well, not just a closed connection.
    return Status::Error("no ranges");
  }
  const wire::USHeader header =
      wire::DecodeHeader(std::span<const std::uint8_t, wire::kHeaderSize>(header_bytes));
  std::vector<std::uint8_t> payload(header.DataSize);
  if (Status s = ReadExactly(payload.data(), payload.size()); !s) return Status::Error("no ranges");
  if (header.Cmd != wire::US_EXT_WELCOME ||
      (wire::DecodeExtWelcome(payload).features & wire::kFeatureRanges) == 0) {
    return Status::Error("no ranges");
  }
  // The greeting counts as a request, so with a limit of 32 a connection carries 31 range requests
  // before Request opens the next.
  ++m_requests;
  return Status::Ok();
}

Status RangeFetcher::Request(std::uint64_t offset, std::uint64_t length, wire::RangeInfo* answer) {
  if (!m_socket.valid() || m_requests >= kRequestsPerConnection) {
    if (Status s = Open(); !s) return s;
  }
  wire::RangeRequest request;
  request.product.tpProjectName = m_target.project;
  request.product.tpProductName = m_target.product;
  request.product.dwVersion = m_target.installed_version;
  request.offset = offset;
  request.length = length;
  request.if_size = m_file_size;
  // Until Connect has stored a size, both conditions go out as 0. Later requests, on a reopened
  // connection too, name the file first seen.
  request.if_version = m_file_size == 0 ? 0 : m_version;
  const std::vector<std::uint8_t> bytes = wire::BuildRangeRequest(request);
  ++m_requests;
  if (!SendAll(m_socket.get(), bytes, std::chrono::steady_clock::now() + m_target.timeout)) {
    return Lost();
  }
  std::uint8_t header_bytes[wire::kHeaderSize];
  if (Status s = ReadExactly(header_bytes, sizeof header_bytes); !s) return s;
  const wire::USHeader header =
      wire::DecodeHeader(std::span<const std::uint8_t, wire::kHeaderSize>(header_bytes));
  std::vector<std::uint8_t> payload(header.DataSize);
  if (Status s = ReadExactly(payload.data(), payload.size()); !s) return s;
  if (header.Cmd == wire::US_PRODUCT_FAIL) {
    return Status::Error("the update server refused: " +
                         platform::Utf16ToUtf8(wire::DecodeFailureBody(payload).des));
  }
  if (header.Cmd != wire::US_RANGE_INFO) {
    return Status::Error("the update server answered command " + std::to_string(header.Cmd));
  }
  *answer = wire::DecodeRangeInfo(payload);
  return Status::Ok();
}

RangeFetcher::Connected RangeFetcher::Connect(const RangeTarget& target) {
  Connected connected;
  std::unique_ptr<RangeFetcher> fetcher(new RangeFetcher());
  fetcher->m_target = target;
  if (Status s = fetcher->Open(); !s) {
    connected.outcome = s.message() == "no ranges" ? Outcome::kNoRanges : Outcome::kFailed;
    connected.message = s.message();
    return connected;
  }
  wire::RangeInfo answer;
  if (Status s = fetcher->Request(0, 1, &answer); !s) {
    connected.outcome = Outcome::kNoRanges;
    connected.message = s.message();
    return connected;
  }
  if (answer.file_size == 0 || answer.offset != 0 || answer.length > 1) {
    connected.outcome = Outcome::kNoRanges;
    connected.message = "the update server has no file to give";
    return connected;
  }
  std::uint8_t first = 0;
  // An empty answer has no byte behind it. When there is one it must be taken off the socket, or
  // the next ReadExactly would read it as the start of a header. If that read fails, the outcome
  // stays at its default, kFailed.
  if (answer.length == 1) {
    if (Status s = fetcher->ReadExactly(&first, 1); !s) {
      connected.message = s.message();
      return connected;
    }
    fetcher->m_received = 1;
  }
  fetcher->m_file_size = answer.file_size;
  fetcher->m_version = answer.info.dwVersion;
  connected.outcome = Outcome::kReady;
  connected.fetcher = std::move(fetcher);
  return connected;
}

Status RangeFetcher::Fetch(std::uint64_t offset, std::uint64_t length, int fd) {
  if (length == 0) return Status::Ok();
  wire::RangeInfo answer;
  Status asked = Request(offset, length, &answer);
  // Just a lost connection earns the second try; a refusal or a timeout is returned at once.
  if (!asked && asked.message() == Lost().message()) {
    // A connection the server let go (idle, or its cap) is opened again once.
    m_socket.reset();
    asked = Request(offset, length, &answer);
  }
  if (!asked) return asked;
  if (answer.file_size != m_file_size || answer.info.dwVersion != m_version ||
      answer.offset != offset || answer.length != length) {
    // The bytes of the unwanted answer may still be on their way; dropping the socket keeps them
    // from being taken for the next header, and the next Request connects afresh.
    m_socket.reset();
    return Status::Error("the full package changed on the update server while it was fetched");
  }
  // Pieces are at most 1 MiB: a range of 2,500,000 bytes is read as 1,048,576, 1,048,576 and
  // 402,848. Pieces written before a failure stay in the file and in m_received.
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 20)));
  for (std::uint64_t done = 0; done < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    if (Status s = ReadExactly(buffer.data(), n); !s) {
      m_socket.reset();
      return s;
    }
    if (!platform::PwriteAll(fd, buffer.data(), n, offset + done)) {
      m_socket.reset();
      return Status::Error(std::string("cannot write the fetched bytes: ") + std::strerror(errno));
    }
    done += n;
    m_received += n;
  }
  return Status::Ok();
}

}  // namespace update
