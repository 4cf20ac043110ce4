// A content folder for the update server in a temporary folder, with a
// fresh key pair to sign what it holds and a scratch folder beside it for
// the client's files. Removed when the object goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_folder.h"
#include "wire/signature.h"

namespace support {

class ContentFolder {
 public:
  ContentFolder();

  std::filesystem::path root() const { return m_base.path() / "content"; }
  std::filesystem::path scratch() const { return m_base.path() / "client"; }
  std::string Path(const std::string& relative) const { return (root() / relative).string(); }

  struct Signed {
    std::string payload;  // the bytes before the signature block
    std::string served;   // the whole file as the server sends it
  };
  // Writes `size` bytes of a pattern that differs per file at `relative`,
  // signed as `name`/`version`. Throws when signing fails, so the test
  // fails there.
  Signed AddSigned(const std::string& relative, std::size_t size, const std::string& name,
                   std::uint32_t version);
  // The same bytes without a signature block; returns them.
  std::string AddUnsigned(const std::string& relative, std::size_t size);
  void WriteManifest(const std::string& text);

  const wire::KeyPair& keys() const { return m_keys; }

 private:
  TempFolder m_base{"content"};
  wire::KeyPair m_keys = wire::GenerateKeyPair();
};

}  // namespace support
