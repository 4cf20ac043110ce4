// What a network client tells its owner, the update module. All calls come
// on the window's thread, from inside the client's socket handling; the
// owner may call back into the client (send, close) but must not destroy it
// from inside one of these calls.
#pragma once

#include <cstdint>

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
};

}  // namespace update
