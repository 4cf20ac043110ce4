#include "wire/content_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace wire {
namespace {

using platform::Result;
using platform::Status;

constexpr std::size_t kReadBlock = 1 << 20;

}  // namespace

ContentHasher::ContentHasher() : m_state() {
  crypto_generichash_init(&m_state, nullptr, 0, kContentHashBytes);
}

void ContentHasher::Update(const void* data, std::size_t size) {
  crypto_generichash_update(&m_state, static_cast<const unsigned char*>(data),
                            static_cast<unsigned long long>(size));
}

ContentHash ContentHasher::Final() {
  ContentHash hash;
  crypto_generichash_final(&m_state, hash.data(), hash.size());
  return hash;
}

Result<ContentHash> HashFile(const std::string& path, std::uint64_t* size) {
  platform::UniqueFd fd(platform::OpenFile(path, O_RDONLY));
  if (!fd.valid()) return Status::Error(path + ": " + std::strerror(errno));
  platform::AdviseSequential(fd.get());
  ContentHasher hasher;
  std::unique_ptr<unsigned char[]> block(new unsigned char[kReadBlock]);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t got = platform::ReadAll(fd.get(), block.get(), kReadBlock);
    if (got < 0) return Status::Error(path + ": " + std::strerror(errno));
    hasher.Update(block.get(), static_cast<std::size_t>(got));
    total += static_cast<std::uint64_t>(got);
    if (static_cast<std::size_t>(got) < kReadBlock) break;
  }
  if (size != nullptr) *size = total;
  return hasher.Final();
}

ContentHash HashBytes(const void* data, std::size_t size) {
  ContentHash hash;
  crypto_generichash(hash.data(), hash.size(), static_cast<const unsigned char*>(data), size,
                     nullptr, 0);
  return hash;
}

std::string HashHex(const ContentHash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : hash) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

}  // namespace wire
