/*
 * Runs one libcurl easy handle inside a multi handle and polls it from an event loop timer instead
 * of blocking. Start resets the per-fetch state, configures the handle and arms the timer; each
 * tick enters Drive, which lets curl call OnHeader and OnWrite and then looks for a completion
 * message. Those callbacks never end the fetch themselves: they record a reason in m_refused and
 * stop curl, and Drive turns the outcome into one Finish call. This keeps the curl handles from
 * being freed while curl is still on the stack.
 */
#include "update/mirror_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

namespace update {
namespace {

constexpr std::uintptr_t kTimerId = 1;
constexpr std::uint32_t kTickMs = 10;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "bytes 100-199/5000" -> 100 and 5000; false for anything else.
bool ParseContentRange(const std::string& text, std::uint64_t* first, std::uint64_t* total) {
  const std::string prefix = "bytes ";
  if (!text.starts_with(prefix)) return false;
  const char* p = text.data() + prefix.size();
  const char* end = text.data() + text.size();
  auto r = std::from_chars(p, end, *first);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != '-') return false;
  const char* slash = std::find(r.ptr, end, '/');
  if (slash == end) return false;
  r = std::from_chars(slash + 1, end, *total);
  return r.ec == std::errc();
}

}  // namespace

struct MirrorFetch::Curl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The easy handle has to leave the multi handle before either is cleaned up. The null checks
  // cover a setup that got only one of the two.
  ~Curl() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

MirrorFetch::MirrorFetch(MirrorFetchSink* sink, const NetworkLimits& limits)
    : m_sink(sink), m_limits(limits), m_target(platform::EventLoop::Get().AddTarget(this)) {
  GlobalInit();
}

MirrorFetch::~MirrorFetch() {
  platform::EventLoop::Get().RemoveTarget(m_target);
  // Released here because implicit destruction runs in reverse order of declaration and would
  // destroy strings such as m_url before the handles whose callbacks point to this object.
  m_curl.reset();
}

std::string MirrorFetch::Url(const std::string& base, const std::string& relative) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = base;
  if (!url.ends_with('/')) url += '/';
  for (char c : relative) {
    // The unsigned value keeps bytes above 0x7F valid for isalnum and as a table index. A space,
    // 0x20, becomes "%20"; '/' passes through so that folders survive, and `base` is taken as
    // already encoded.
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      url += c;
    } else {
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 0xf];
    }
  }
  return url;
}

platform::Status MirrorFetch::Start(const std::string& url, std::uint64_t offset,
                                    std::uint64_t file_size) {
  m_curl = std::make_unique<Curl>();
  m_url = url;
  m_offset = offset;
  m_file_size = file_size;
  m_received = 0;
  m_status_checked = false;
  m_refused.clear();
  m_content_range.clear();
  m_curl->multi = curl_multi_init();
  m_curl->easy = curl_easy_init();
  if (m_curl->multi == nullptr || m_curl->easy == nullptr) {
    m_curl.reset();
    return platform::Status::Error("curl could not be set up");
  }
  CURL* easy = m_curl->easy;
  // An open-ended range: offset 100 gives "100-", the rest of the file. curl copies string
  // options, so this local need not outlive the call.
  const std::string range = std::to_string(offset) + "-";
  // A trickle ends the fetch: the settings' low-speed rule, or at least
  // the idle timeout's "no byte for so long".
  const long low_limit =
      m_limits.low_speed_limit > 0 ? static_cast<long>(m_limits.low_speed_limit) : 1;
  // The floor of 1 matters because curl reads a zero time as the check being switched off. Without
  // a configured limit, the rule is less than 1 byte per second for idle_timeout seconds.
  const long low_time = m_limits.low_speed_limit > 0
                            ? static_cast<long>(std::max<std::int64_t>(1, m_limits.low_speed_time))
                            : static_cast<long>(std::max<std::int64_t>(1, m_limits.idle_timeout));
  const bool set =
      curl_easy_setopt(easy, CURLOPT_URL, m_url.c_str()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT,
                       static_cast<long>(std::max<std::int64_t>(1, m_limits.connect_timeout))) ==
          CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, low_limit) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, low_time) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE,
                       static_cast<curl_off_t>(m_limits.max_rate)) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_USERAGENT, "TumblyUpdater") == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &MirrorFetch::OnWrite) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &MirrorFetch::OnHeader) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, this) == CURLE_OK &&
      // A CA file stands in for the whole store, the folder of it too.
      (m_limits.ca_file.empty() ||
       (curl_easy_setopt(easy, CURLOPT_CAINFO, m_limits.ca_file.c_str()) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) == CURLE_OK)) &&
      curl_multi_add_handle(m_curl->multi, easy) == CURLM_OK;
  if (!set) {
    m_curl.reset();
    return platform::Status::Error("curl could not be set up for " + m_url);
  }
  m_running = true;
  platform::EventLoop::Get().SetTimer(m_target, kTimerId, kTickMs);
  return platform::Status::Ok();
}

void MirrorFetch::OnMessage(const platform::Message& message) {
  if (message.message == platform::WM_TIMER && message.wparam == kTimerId) Drive();
}

void MirrorFetch::Drive() {
  if (!m_running || !m_curl) return;
  int running = 0;
  curl_multi_perform(m_curl->multi, &running);
  if (!m_running) return;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m_curl->multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    const CURLcode code = msg->data.result;
    // Tested before the curl code: a refusal in OnWrite also surfaces as a generic write error,
    // which would hide the real reason.
    if (!m_refused.empty()) return Finish(false, m_refused);
    if (code != CURLE_OK) {
      return Finish(false, std::string(curl_easy_strerror(code)));
    }
    // A response without a body never reaches OnWrite, so its status is judged here for the first
    // time.
    if (!CheckStatus()) return Finish(false, m_refused);
    if (m_received != m_file_size - m_offset) {
      return Finish(false, "body of " + std::to_string(m_received) + " bytes, expected " +
                               std::to_string(m_file_size - m_offset));
    }
    return Finish(true, "");
  }
}

// Everything is shut down before the sink is told, and no member is touched afterwards, because
// the sink may destroy this object in the call. The conditional builds a new string, so the text
// survives even when `why` refers to m_refused.
void MirrorFetch::Finish(bool ok, const std::string& why) {
  m_running = false;
  platform::EventLoop::Get().KillTimer(m_target, kTimerId);
  m_curl.reset();
  m_sink->OnMirrorEnd(ok, why.empty() ? why : m_url + ": " + why);
}

// Before the first byte is taken: the answer must be the range asked for.
bool MirrorFetch::CheckStatus() {
  // The verdict is reached once per fetch; later pieces reuse it through m_refused.
  if (m_status_checked) return m_refused.empty();
  m_status_checked = true;
  long status = 0;
  curl_easy_getinfo(m_curl->easy, CURLINFO_RESPONSE_CODE, &status);
  // A server that ignores the range sends the whole file with 200, which is usable only from byte
  // 0. A length of -1 means none was announced; the received count then decides at the end.
  if (status == 200 && m_offset == 0) {
    curl_off_t length = -1;
    curl_easy_getinfo(m_curl->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && static_cast<std::uint64_t>(length) != m_file_size) {
      m_refused =
          "a file of " + std::to_string(length) + " bytes, expected " + std::to_string(m_file_size);
    }
    return m_refused.empty();
  }
  if (status != 206) {
    m_refused = "HTTP status " + std::to_string(status);
    return false;
  }
  std::uint64_t first = 0;
  std::uint64_t total = 0;
  if (!ParseContentRange(m_content_range, &first, &total) || first != m_offset ||
      total != m_file_size) {
    m_refused = "Content-Range \"" + m_content_range + "\", expected bytes " +
                std::to_string(m_offset) + "-/" + std::to_string(m_file_size);
    return false;
  }
  return true;
}

std::size_t MirrorFetch::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* fetch = static_cast<MirrorFetch*>(self);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A new status line (after a 100 Continue) starts the headers over.
  if (line.starts_with("HTTP/")) fetch->m_content_range.clear();
  // "content-range:" is 14 characters long, and header names are case-insensitive, so only that
  // much is lowered and the value keeps its spelling.
  std::string lower = line.substr(0, std::min<std::size_t>(line.size(), 14));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "content-range:") {
    std::string value = line.substr(14);
    value.erase(0, value.find_first_not_of(' '));
    fetch->m_content_range = value;
  }
  return size * count;
}

std::size_t MirrorFetch::OnWrite(char* data, std::size_t size, std::size_t count, void* self) {
  auto* fetch = static_cast<MirrorFetch*>(self);
  const std::size_t n = size * count;
  if (!fetch->CheckStatus()) return 0;  // ends the transfer
  // Checked before handing over, so the sink never gets bytes past the end: with offset 100 of
  // 5000, at most 4900 are accepted.
  if (fetch->m_received + n > fetch->m_file_size - fetch->m_offset) {
    fetch->m_refused = "body longer than the file";
    return 0;
  }
  fetch->m_received += n;
  fetch->m_sink->OnMirrorData(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n));
  fetch->m_sink->OnMirrorProgress(fetch->m_received);
  return n;
}

}  // namespace update
