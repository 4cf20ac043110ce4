// What a download that was cut off leaves beside its bytes, so that a
// later try (in the same run or the next) asks only for the rest: which
// product and version the file is, its name, its whole size and the
// server it came from. A small text file of key=value lines, named after
// the download with ".resume" behind it; written before the first byte of
// a range, deleted with the download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/status.h"

namespace update {

struct ResumeRecord {
  std::string product;        // UTF-8, as asked for
  std::uint32_t version = 0;  // the version the file brings
  std::string file;           // the name it is stored under, UTF-8
  std::uint64_t size = 0;     // the whole file
  std::string server;         // "host:port"

  bool operator==(const ResumeRecord&) const = default;
};

// The record's path beside the download at `download` (native).
std::string ResumeRecordPath(const std::string& download);

platform::Status WriteResumeRecord(const std::string& download, const ResumeRecord& record);
// None when there is no record or it does not read as one.
std::optional<ResumeRecord> ReadResumeRecord(const std::string& download);
// The download and its record, whichever are there.
void DeleteDownload(const std::string& download);

}  // namespace update
