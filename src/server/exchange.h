// What the server answers to one request: the answer packet, the file that
// follows it (held open by the content, so the size in the packet is the
// size sent), and a short note for the access log. No sockets here.
//
// Choosing a file: an installed version at or above the latest gets no file;
// below it, the patch made for exactly that version, else the full install
// (patch.0), else a failure (no update path).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/content.h"
#include "wire/extension.h"
#include "wire/protocol.h"

namespace server {

// Failure reasons in US_UPDATER_FAIL / US_PRODUCT_FAIL.
inline constexpr std::uint32_t kFailUnknownProject = 1;
inline constexpr std::uint32_t kFailUnknownProduct = 2;
inline constexpr std::uint32_t kFailNoUpdatePath = 3;
inline constexpr std::uint32_t kFailFileUnavailable = 4;
inline constexpr std::uint32_t kFailRangeOutside = 5;

struct Reply {
  std::vector<std::uint8_t> packet;
  std::shared_ptr<const platform::UniqueFd> file;  // set when file_size > 0
  std::uint64_t file_size = 0;                     // bytes sent behind the packet
  std::uint64_t file_offset = 0;                   // where in the file they start
  bool failed = false;                             // a failure answer was sent
  std::string note;  // "main 3->5", "nosuch failed: unknown product", ...
};

// A client's text as it may appear in an access-log line: printable ASCII
// other than space and backslash stays, every other byte becomes \xHH, so
// no name can end a line, add a field or pose as another note.
std::string LogText(std::string_view text);

// Who asks: the channel its products come from (empty: the live one) and
// what places it in a staged rollout (its installation id, else its
// address).
struct Placement {
  std::string channel;
  std::string installation;
};

// Where `installation` falls in [0, 100): a rollout of N % offers its new
// version to the buckets below N, so a share that grows keeps everyone it
// had.
unsigned RolloutBucket(std::string_view installation);

// The version `product` offers to `placement` and the patches that lead to it.
struct Offer {
  std::uint32_t version = 0;
  const Patches* patches = nullptr;
};
Offer OfferFor(const Product& product, const Placement& placement);

// The placement of a client that greeted with `hello` from `address`: a
// channel the content does not have is the live one.
Placement PlaceClient(const Content& content, const wire::ExtHello& hello,
                      const std::string& address);

Reply AnswerUpdaterCheck(const Content& content, std::uint32_t installed_version);

// `first`: the first request of the connection, whose answer carries the
// sub-product list.
Reply AnswerProductRequest(const Content& content, const wire::ProductUpdateReq& request,
                           bool first, const Placement& placement = {});

// What this server offers to a client that greets it; the welcome names
// the channel it is served from.
Reply AnswerHello(const wire::ExtHello& hello, const Placement& placement = {});

// The file is chosen as AnswerProductRequest chooses it, for the same
// request; only bytes of that file are sent. A range past its end fails.
Reply AnswerRangeRequest(const Content& content, const wire::RangeRequest& request, bool first,
                         const Placement& placement = {});

}  // namespace server
