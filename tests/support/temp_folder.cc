/*
 * Gives each object its own folder and deletes it in the destructor, whatever permissions a test
 * left behind. The file helpers resolve names against that folder.
 */
#include "support/temp_folder.h"

#include <unistd.h>

#include <atomic>

#include "platform/wide_string.h"
#include "support/files.h"

namespace support {

namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string& tag) {
  static std::atomic<int> counter{0};
  // The process id separates test programs running at once and the counter separates objects
  // within one, as in "e2e_4242_0".
  m_path = fs::temp_directory_path() /
           (tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  // An earlier process with the same id may have left a folder of this name.
  fs::remove_all(m_path);
  fs::create_directories(m_path);
}

TempFolder::~TempFolder() {
  // A test may leave folders unreadable or unwritable; removal needs both.
  std::error_code ec;
  // A folder is visited before the iterator descends into it, so its permissions are restored in
  // time. Errors go to `ec`, as a destructor must not throw.
  for (auto it = fs::recursive_directory_iterator(m_path, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows links and would alter a target outside the folder.
    if (!it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(m_path, ec);
}

std::u16string TempFolder::Wide(const std::string& name) const {
  return platform::Utf8ToUtf16(File(name));
}

void TempFolder::Write(const std::string& name, const std::string& bytes) const {
  WriteFile(m_path / name, bytes);
}

std::string TempFolder::Read(const std::string& name) const { return ReadFile(m_path / name); }

bool TempFolder::Exists(const std::string& name) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(m_path / name, ec));
}

}  // namespace support
