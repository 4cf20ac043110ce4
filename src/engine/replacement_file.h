// Replaces a file crash-safely: the new content goes into a temporary file
// beside the target (same folder, so rename is atomic), which Commit
// flushes, renames over the target and follows with a flush of the folder.
// A crash at any moment leaves the old file or the new one, never a mix;
// destroying an uncommitted ReplacementFile removes the temporary file.
#pragma once

#include <string>

#include "platform/status.h"

namespace Vela3D {

class ReplacementFile {
 public:
  // `target` is a native (UTF-8) path. The new file gets the target's
  // permission bits when it exists, else 0666 less the umask.
  static platform::Result<ReplacementFile> Create(const std::string& target);

  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ~ReplacementFile();

  int descriptor() const { return m_fd; }
  const std::string& temporary_path() const { return m_tempPath; }

  // Writes all of it at `offset`.
  platform::Status WriteAt(const void* bytes, std::size_t size, uint64_t offset);
  // Asks the kernel to start writing what was written so far, so the disk
  // works while we go on and Commit's flush has less left to wait for.
  void StartWriteback();
  // fsync, rename over the target, fsync the folder.
  platform::Status Commit();

 private:
  ReplacementFile(std::string target, std::string temp, int fd)
      : m_target(std::move(target)), m_tempPath(std::move(temp)), m_fd(fd) {}

  std::string m_target;
  std::string m_tempPath;
  int m_fd = -1;
};

}  // namespace Vela3D
