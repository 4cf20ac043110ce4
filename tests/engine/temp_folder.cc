#include "engine/temp_folder.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/wide_string.h"

namespace Vela3D::testing {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "engine_test_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::u16string TempFolder::Wide(const std::string& name) const {
  return platform::Utf8ToUtf16((m_path / name).string());
}

void TempFolder::WriteFile(const std::string& name, const std::string& bytes) const {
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
