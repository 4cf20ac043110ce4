// One HTTP(S) range download from a mirror, with libcurl's multi interface
// driven by a timer of the event loop, so that everything runs on the
// loop's thread as the socket exchanges do. The bytes go to the sink as
// they come; the fetch ends with OnMirrorEnd, once.
//
// A mirror is a plain web server and is never trusted: any status but 206
// with the asked Content-Range (or 200 when asked from byte 0), a redirect
// (none is followed: a mirror that moved is a stale entry, and following it
// would let a mirror send the client anywhere), a body longer or shorter
// than the rest of the file, or a trickle below the low-speed limits fails
// the fetch with one line saying why. Only http and https are spoken;
// https checks the peer against the system's certificate store, or
// against the authorities of the limits' ca_file when it names one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/event_loop.h"
#include "platform/status.h"
#include "update/module_settings.h"

namespace update {

class MirrorFetchSink {
 public:
  virtual ~MirrorFetchSink() = default;
  // A piece of the body, in order; the buffer is valid during the call.
  virtual void OnMirrorData(std::span<const std::uint8_t> bytes) = 0;
  // After each piece: the bytes received so far by this fetch.
  virtual void OnMirrorProgress(std::uint64_t /*received*/) {}
  // The end: ok with every byte up to file_size handed over; else `why`.
  // The sink may destroy the fetch from inside this call; `why` is not
  // the fetch's and stays valid.
  virtual void OnMirrorEnd(bool ok, const std::string& why) = 0;
};

class MirrorFetch : private platform::MessageTarget {
 public:
  MirrorFetch(MirrorFetchSink* sink, const NetworkLimits& limits);
  // Ends a transfer under way at once, without OnMirrorEnd.
  ~MirrorFetch() override;
  MirrorFetch(const MirrorFetch&) = delete;
  MirrorFetch& operator=(const MirrorFetch&) = delete;

  // Starts fetching `url` from byte `offset` of a file of `file_size`
  // bytes. An error when curl cannot be set up (nothing is then pending).
  platform::Status Start(const std::string& url, std::uint64_t offset, std::uint64_t file_size);

  // base + relative, each segment of `relative` percent-encoded.
  static std::string Url(const std::string& base, const std::string& relative);

 private:
  void OnMessage(const platform::Message& message) override;
  void Drive();
  void Finish(bool ok, const std::string& why);
  static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  bool CheckStatus();

  struct Curl;
  MirrorFetchSink* m_sink;
  NetworkLimits m_limits;
  std::unique_ptr<Curl> m_curl;
  platform::WindowHandle m_target = platform::kNoWindow;
  std::string m_url;
  std::uint64_t m_offset = 0;
  std::uint64_t m_file_size = 0;
  std::uint64_t m_received = 0;
  bool m_status_checked = false;
  bool m_running = false;
  std::string m_refused;  // why the body was refused, when it was
  std::string m_content_range;
};

}  // namespace update
