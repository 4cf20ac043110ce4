// The real update-server, run as a child on 127.0.0.1 with a free port,
// serving a content folder built in a temporary folder and signed with a
// fresh key pair. Everything is removed and the server stopped when the
// object goes away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "update/signature.h"

namespace update::testing {

class ContentFolder {
 public:
  ContentFolder();
  ~ContentFolder();
  ContentFolder(const ContentFolder&) = delete;
  ContentFolder& operator=(const ContentFolder&) = delete;

  // A scratch folder beside the content, for the client's files.
  std::filesystem::path scratch() const { return m_base / "client"; }
  std::filesystem::path root() const { return m_base / "content"; }
  // Writes `size` bytes of a pattern at `relative`, signs it as
  // name/version, and returns the payload (the bytes before the block).
  std::string AddSigned(const std::string& relative, std::size_t size, const std::string& name,
                        std::uint32_t version);
  void WriteManifest(const std::string& text);
  const update::KeyPair& keys() const { return m_keys; }

 private:
  std::filesystem::path m_base;
  update::KeyPair m_keys = update::GenerateKeyPair();
};

class ServerProcess {
 public:
  // Starts `update-server serve` on the folder; port() is 0 when it did not
  // come up within ten seconds (the log says why).
  explicit ServerProcess(const ContentFolder& content);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return m_port; }
  std::string Log() const;

 private:
  pid_t m_pid = -1;
  std::uint16_t m_port = 0;
  std::filesystem::path m_log;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace update::testing
