// A fresh folder per test under the system's temporary folder, removed
// afterwards, with small helpers for files in it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/wide_string.h"

namespace filesys_test {

// Gives a test its own folder, named from the process id, suite name and test name so that test
// processes running side by side do not share one. The constructor empties and creates it, the
// helpers take names relative to it, and the destructor deletes it. It has to be built while a
// test is running, because current_test_info() is null otherwise.
class ScratchFolder {
 public:
  ScratchFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_path =
        (std::filesystem::temp_directory_path() / ("filesys_" + std::to_string(::getpid()) + "_" +
                                                   info->test_suite_name() + "_" + info->name()))
            .string();
    // Process ids are reused, so a run that ended before its destructor may have left files under
    // this very name.
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
  }
  ~ScratchFolder() { std::filesystem::remove_all(m_path); }

  const std::string& path() const { return m_path; }
  std::string Path(const std::string& name) const { return m_path + "/" + name; }
  std::u16string WidePath(const std::string& name) const {
    return platform::Utf8ToUtf16(Path(name));
  }

  void Write(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(Path(name)).parent_path());
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& name) const {
    // symlink_status does not follow a link, so a link whose target is gone still counts as
    // existing.
    return std::filesystem::exists(std::filesystem::symlink_status(Path(name)));
  }

 private:
  std::string m_path;
};

}  // namespace filesys_test
