// What a network client tells its owner, the update module. All calls come
// on the window's thread, from inside the client's socket handling; the
// owner may call back into the client (send, close) but must not destroy it
// from inside one of these calls.
#pragma once

#include <cstdint>
#include <string>

#include "wire/protocol.h"

namespace update {

// How an exchange failed, for the one message the window makes of it: no
// connection was made, it was lost (closed, reset, stalled, a broken
// stream), or an announced file was refused for its size or for the free
// space of the download folder.
enum class ExchangeFailure { kNone, kConnect, kLost, kTooLarge, kNoSpace };

// The updater exchange's owner.
class CUpdateNetworkEvent {
 public:
  virtual ~CUpdateNetworkEvent() = default;
  // The connection is established.
  virtual void OnConnect() = 0;
  // The exchange has ended: true by protocol, false when the connection
  // failed, was closed, stalled, or the client is being destroyed.
  virtual void OnClose(bool bSuccess) = 0;
  // A file announcement: `size` raw bytes follow.
  virtual void OnFileStart(const char16_t* tpName, std::uint32_t size) = 0;
  // A piece of the file; the buffer is valid during the call only.
  virtual void OnFileData(const std::uint8_t* pBuf, int nSize) = 0;
  virtual void OnProgress(std::uint32_t dwNow, std::uint32_t dwMax, std::uint32_t dwTotalNow,
                          std::uint32_t dwTotalMax, const char16_t* tpName) = 0;
  // The last byte of the file has been handed over.
  virtual void OnFileEnd() = 0;
  // The connection was lost before the exchange ended (closed, reset,
  // stalled, or a connect that failed), `text` saying how. True when the
  // owner tries again by itself: the text is then not shown, and
  // OnClose(false) follows as always.
  virtual bool OnConnectionLost(const std::u16string& /*text*/) { return false; }
};

// The product exchange's owner: the same, plus the first answer and the
// installed versions of sub-products.
class CProductNetworkEvent : public CUpdateNetworkEvent {
 public:
  // The first US_PRODUCT_INFO of the exchange.
  virtual void OnProductInfo(const wire::ProductInfoAns& info) = 0;
  // The installed version of a sub-product before it is asked for; leaving
  // *pdwVersion unchanged means 0.
  virtual void GetProductVersion(const char16_t* tpProductName, std::uint32_t* pdwVersion) = 0;

  // With a server that answers ranges: where the download of `tpName`
  // may go on from (the bytes an earlier try left, and the size and
  // version of the file they belong to). Default: from the start.
  struct ResumePoint {
    std::uint64_t offset = 0;
    std::uint64_t file_size = 0;
    std::uint32_t version = 0;
  };
  virtual ResumePoint GetResumePoint(const char16_t* /*tpProductName*/) { return {}; }
  // Before OnFileStart, when the bytes announced are a range: they are
  // those from `offset` of a file of `file_size` bytes in all.
  // `version` is the one the answer carries.
  virtual void OnFileRange(std::uint64_t /*offset*/, std::uint64_t /*file_size*/,
                           std::uint32_t /*version*/) {}
  // In place of OnFileEnd for a file that came from mirrors: ends it and
  // checks its signature. Empty when it may count; else why it does not,
  // and the file is gone.
  virtual std::string OnMirrorFileEnd() {
    OnFileEnd();
    return {};
  }
};

}  // namespace update
