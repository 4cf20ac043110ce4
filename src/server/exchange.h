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

Reply AnswerUpdaterCheck(const Content& content, std::uint32_t installed_version);

// `first`: the first request of the connection, whose answer carries the
// sub-product list.
Reply AnswerProductRequest(const Content& content, const wire::ProductUpdateReq& request,
                           bool first);

// What this server offers to a client that greets it.
Reply AnswerHello(const wire::ExtHello& hello);

// The file is chosen as AnswerProductRequest chooses it, for the same
// request; only bytes of that file are sent. A range past its end fails.
Reply AnswerRangeRequest(const Content& content, const wire::RangeRequest& request, bool first);

}  // namespace server
