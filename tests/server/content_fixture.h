// A content folder in a temporary directory, with a key pair to sign what
// it holds. Removed when the fixture goes away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "update/signature.h"

namespace server::testing {

class ContentFolder {
 public:
  ContentFolder();
  ~ContentFolder();
  ContentFolder(const ContentFolder&) = delete;
  ContentFolder& operator=(const ContentFolder&) = delete;

  std::string root() const { return m_root.string(); }
  std::string Path(const std::string& relative) const { return (m_root / relative).string(); }

  // Writes `size` bytes of a pattern that differs per file, signed as
  // `name`/`version`; returns the whole file as served.
  std::string AddSigned(const std::string& relative, std::size_t size, const std::string& name,
                        std::uint32_t version);
  // The same bytes without a signature block.
  std::string AddUnsigned(const std::string& relative, std::size_t size);
  void WriteManifest(const std::string& text);

  const update::KeyPair& keys() const { return m_keys; }

 private:
  std::filesystem::path m_base;
  std::filesystem::path m_root;
  update::KeyPair m_keys = update::GenerateKeyPair();
};

std::string ReadWholeFile(const std::string& path);

}  // namespace server::testing
