// Replaces a file crash-safely: the new content goes into a temporary file
// beside the target (same folder, so rename is atomic; named and locked as
// platform/temp_file.h says), which Commit flushes, renames over the target
// and follows with a flush of the folder. A crash at any moment leaves the
// old file or the new one, never a mix; destroying an uncommitted
// ReplacementFile removes the temporary file.
#pragma once

#include <memory>
#include <string>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace Vela3D {

class ReplacementFile {
 public:
  // `target` is a native (UTF-8) path. The new file gets the target's
  // permission bits when it exists, else 0666 less the umask.
  static platform::Result<ReplacementFile> Create(const std::string& target);

  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ~ReplacementFile();

  int descriptor() const { return m_fd.get(); }
  const std::string& temporary_path() const { return m_tempPath; }

  // Writes all of it at `offset`. Safe from several threads at once for
  // disjoint ranges.
  platform::Status WriteAt(const void* bytes, std::size_t size, uint64_t offset);
  // Has a background thread flush what was written so far (fdatasync), so
  // the disk works while we go on and Commit's flush has little left to
  // wait for. Requests during a flush are merged into one more. Thread-safe.
  void StartWriteback();
  // Waits for background flushing, fsync, rename over the target, fsync the
  // folder. Fails when any flush, background or final, failed.
  platform::Status Commit();

 private:
  class Flusher;

  ReplacementFile(std::string target, std::string temp, platform::UniqueFd fd);

  std::string m_target;
  std::string m_tempPath;
  platform::UniqueFd m_fd;
  std::unique_ptr<Flusher> m_flusher;  // null only when moved from; stopped before m_fd closes
};

}  // namespace Vela3D
