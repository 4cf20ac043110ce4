/*
 * Makes a randomly named folder in the constructor, reads and writes files by names relative to
 * it, and deletes the whole tree in the destructor.
 */
#include "engine/temp_folder.h"

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/wide_string.h"

namespace Vela3D::testing {

TempFolder::TempFolder() {
  // Lower case only: game-archive keys are found only under a lower-case root.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "engine_test_";
    for (int i = 0; i < 10; ++i) name.push_back(static_cast<char>('a' + random() % 26));
    const auto path = std::filesystem::temp_directory_path() / name;
    // mkdir fails if the name is taken, so success means this object made the folder and may later
    // delete it. A failure just tries another name.
    if (mkdir(path.c_str(), 0700) == 0) {
      m_path = path;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempFolder::~TempFolder() {
  // With an error code, a failed removal does not throw a filesystem error out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::u16string TempFolder::Wide(const std::string& name) const {
  return platform::Utf8ToUtf16((m_path / name).string());
}

void TempFolder::WriteFile(const std::string& name, const std::string& bytes) const {
  // A stream does not make folders, so "a/b.txt" needs "a" first.
  std::filesystem::create_directories((m_path / name).parent_path());
  std::ofstream(m_path / name, std::ios::binary) << bytes;
}

std::string TempFolder::ReadFile(const std::string& name) const {
  std::ifstream in(m_path / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace Vela3D::testing
