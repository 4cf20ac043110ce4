// nginx on 127.0.0.1 with a free port, as an HTTP mirror of a folder: its
// own config, logs and pid file in a work folder, in the foreground, as
// the user running the test (root gets "user root" so that its workers
// can read the test's files). Stopped when the object goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/run.h"

namespace support {

class NginxMirror {
 public:
  // `locations`: nginx config text inside the server block, e.g.
  // "location /good/ { alias /tmp/x/; }". Waits (bounded) until it listens.
  // With `tls` it speaks HTTPS with work/cert.pem and work/key.pem, which
  // must exist.
  NginxMirror(const std::filesystem::path& work, const std::string& locations, bool tls = false);
  ~NginxMirror();
  NginxMirror(const NginxMirror&) = delete;
  NginxMirror& operator=(const NginxMirror&) = delete;

  // A self-signed certificate for 127.0.0.1 in dir/cert.pem and its key
  // in dir/key.pem, by openssl; "" when made, else openssl's complaint.
  static std::string MakeCertificate(const std::filesystem::path& dir);

  bool ok() const { return m_port != 0; }
  std::uint16_t port() const { return m_port; }
  std::string Base(const std::string& location) const;
  // The access log so far.
  std::string AccessLog() const;
  void Kill();

 private:
  std::filesystem::path m_work;
  std::unique_ptr<Child> m_child;
  std::uint16_t m_port = 0;
  bool m_tls = false;
};

}  // namespace support
