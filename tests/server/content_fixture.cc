/*
 * Builds files under a temporary content root for server tests. AddSigned starts from the bytes
 * AddUnsigned writes, signs the file in place with this object's secret key and reads it back, so
 * callers can compare a download with the exact file on disk.
 */
#include "server/content_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

namespace server::testing {

namespace fs = std::filesystem;

// The content root sits one level below m_base, and the destructor removes m_base with all of it.
ContentFolder::ContentFolder() {
  static std::atomic<int> counter{0};
  m_base = fs::temp_directory_path() /
           ("server_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  m_root = m_base / "content";
  fs::create_directories(m_root);
}

ContentFolder::~ContentFolder() {
  std::error_code ignored;
  fs::remove_all(m_base, ignored);
}

std::string ContentFolder::AddUnsigned(const std::string& relative, std::size_t size) {
  fs::create_directories(fs::path(Path(relative)).parent_path());
  std::string bytes(size, '\0');
  // Seeds the generator from the relative path, so within one run the same path and size give the
  // same bytes.
  std::uint32_t x = static_cast<std::uint32_t>(std::hash<std::string>{}(relative));
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat in short cycles.
    b = static_cast<char>(x >> 24);
  }
  std::ofstream(Path(relative), std::ios::binary) << bytes;
  return bytes;
}

std::string ContentFolder::AddSigned(const std::string& relative, std::size_t size,
                                     const std::string& name, std::uint32_t version) {
  AddUnsigned(relative, size);
  platform::Status status = update::SignFile(Path(relative), m_keys.secret_key, name, version);
  EXPECT_TRUE(status.ok()) << status.message();
  // Reads the file again because signing changed it after AddUnsigned returned its bytes.
  return ReadWholeFile(Path(relative));
}

void ContentFolder::WriteManifest(const std::string& text) {
  std::ofstream(Path("manifest.ini")) << text;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace server::testing
