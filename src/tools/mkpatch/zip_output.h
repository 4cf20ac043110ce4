// Where mkpatch's libzip writes a new archive: the temporary file of a
// platform::AtomicFileWriter beside the patch, never renamed by libzip. libzip's own file output
// writes to "<name>.XXXXXX", a name no sweep would know; this one leaves only what the next run
// removes.
#pragma once

#include <zip.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_system.h"
#include "platform/status.h"

namespace mkpatch {

class ZipOutput {
 public:
  explicit ZipOutput(std::string target);
  // Removes the temporary file unless it was put in place.
  ~ZipOutput();
  ZipOutput(const ZipOutput&) = delete;
  ZipOutput& operator=(const ZipOutput&) = delete;

  // A new zip_t writing here (zip_close writes the file), or null with
  // the reason in *message. This object must outlive the zip_t.
  zip_t* Open(std::string* message);
  // After zip_close: the temporary file, complete.
  const std::string& temp_path() const;
  // Flushes the temporary file and renames it over the target.
  platform::Status PutInPlace();

 private:
  static zip_int64_t Callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t cmd);
  zip_int64_t Handle(void* data, zip_uint64_t length, zip_source_cmd_t cmd);
  zip_int64_t Fail(int zip_code, int error);
  void Drop();

  std::string m_target;
  std::optional<platform::AtomicFileWriter> m_file;  // while written and until put in place
  zip_error_t m_error;
  std::uint64_t m_write_at = 0;
  std::uint64_t m_read_at = 0;
  std::uint64_t m_size = 0;
  bool m_committed = false;
};

}  // namespace mkpatch
