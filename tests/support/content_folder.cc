/*
 * Fills a temporary folder with files whose bytes follow from their relative names. A signed file
 * is first written plain and then signed on disk, so its payload is kept from before the signing
 * and its served form is read back afterwards.
 */
#include "support/content_folder.h"

#include <functional>
#include <stdexcept>

#include "support/files.h"

namespace support {

ContentFolder::ContentFolder() {
  std::filesystem::create_directories(root());
  std::filesystem::create_directories(scratch());
}

std::string ContentFolder::AddUnsigned(const std::string& relative, std::size_t size) {
  std::string bytes(size, '\0');
  auto x = static_cast<std::uint32_t>(std::hash<std::string>{}(relative));
  for (char& b : bytes) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken since the low bits of such a generator repeat quickly: here the lowest
    // merely alternates.
    b = static_cast<char>(x >> 24);
  }
  WriteFile(root() / relative, bytes);
  return bytes;
}

ContentFolder::Signed ContentFolder::AddSigned(const std::string& relative, std::size_t size,
                                               const std::string& name, std::uint32_t version) {
  Signed file;
  file.payload = AddUnsigned(relative, size);
  const platform::Status status = wire::SignFile(Path(relative), m_keys.secret_key, name, version);
  if (!status.ok()) throw std::runtime_error("cannot sign " + relative + ": " + status.message());
  file.served = ReadFile(root() / relative);
  return file;
}

void ContentFolder::WriteManifest(const std::string& text) {
  WriteFile(root() / "manifest.ini", text);
}

}  // namespace support
