// How the install steps of the product module's writer report per-file
// progress. The product update module implements it and turns every call
// into a progress record for the window.
#pragma once

#include <cstdint>

namespace install {

class CFileProcEvent {
 public:
  virtual ~CFileProcEvent() = default;

  // Nothing in the system calls this one; it is kept for the record layout.
  virtual void NotifyCopy(const char16_t* tpName, std::uint32_t dwNow, std::uint32_t dwMax) = 0;
  // One entry of a downloaded archive was extracted: its archive, its name,
  // the percentage of that archive and the percentage of all archives.
  virtual void NotifyExtract(const char16_t* archive_path, const char16_t* tpName,
                             std::uint32_t archive_percent, std::uint32_t total_percent) = 0;
  // One file was packed into an archive: dwNow of dwMax files.
  virtual void NotifyPack(const char16_t* tpName, std::uint32_t dwNow, std::uint32_t dwMax) = 0;
  // Nothing in the system calls this one either.
  virtual void NotifyCode4(const char16_t* tpName, std::uint32_t dwNow, std::uint32_t dwMax) = 0;
};

}  // namespace install
