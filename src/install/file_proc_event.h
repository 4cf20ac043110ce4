// How the install steps report per-file progress. The product update
// module implements it and forwards each call to the window; a step with
// no sink reports nothing. Calls come on the window's thread.
#pragma once

#include <cstdint>

class CFileProcEvent {
 public:
  virtual ~CFileProcEvent() = default;
  virtual void NotifyCopy(const char16_t* tpName, std::uint32_t dwNow, std::uint32_t dwMax) = 0;
  // The archive, the entry's stored name, the percentage of the archive's
  // entries reached before it, and of all archives' entries with it.
  virtual void NotifyExtract(const char16_t* tpZipPath, const char16_t* tpName, int nFilePercent,
                             int nTotalPercent) = 0;
  virtual void NotifyPack(const char16_t* tpName, std::uint32_t dwNow, std::uint32_t dwMax) = 0;
  virtual void NotifyCode4(const char16_t* tpName, std::uint32_t dwNow, std::uint32_t dwMax) = 0;
};
