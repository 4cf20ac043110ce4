#include "support/nginx_mirror.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/ports.h"

namespace support {

NginxMirror::NginxMirror(const std::filesystem::path& work, const std::string& locations, bool tls)
    : m_work(work), m_tls(tls) {
  const std::string tls_lines = tls ? "    ssl_certificate " + (work / "cert.pem").string() +
                                          ";\n    ssl_certificate_key " +
                                          (work / "key.pem").string() + ";\n"
                                    : "";
  std::filesystem::create_directories(work / "logs");
  // Another process may take the port first: a few tries.
  for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
    const std::uint16_t port = UnusedPort();
    // Rewritten for each port tried; the temporary stream closes at the end of the statement, so
    // the file is complete before nginx starts. With daemon off, nginx stays in the foreground and
    // the child is its master process. Started as root, the workers stay root too, or they could
    // be denied the test's files.
    std::ofstream(work / "nginx.conf")
        << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\ndaemon off;\npid "
        << (work / "nginx.pid").string() << ";\nerror_log " << (work / "logs/error.log").string()
        << ";\nevents { worker_connections 256; }\nhttp {\n  access_log "
        << (work / "logs/access.log").string() << ";\n  client_body_temp_path "
        << (work / "body").string()
        << ";\n  sendfile on;\n  server {\n    listen 127.0.0.1:" << port << (tls ? " ssl" : "")
        << ";\n"
        << tls_lines << locations << "\n  }\n}\n";
    RunOptions options;
    options.log = (work / "nginx").string();
    // setpriv: nginx ends with the test that started it, however the test
    // ends (a crash, a timeout's kill), and never serves on as an orphan.
    // TERM, not KILL: the master then takes its workers with it.
    m_child = std::make_unique<Child>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "nginx", "-p", work.string(),
                                 "-e", (work / "logs/error.log").string(), "-c",
                                 (work / "nginx.conf").string()},
        options);
    if (WaitListening(port, std::chrono::seconds(10))) {
      // When all five tries fail, m_port stays 0 and m_child is empty.
      m_port = port;
    } else {
      (void)m_child->Stop(std::chrono::seconds(5));
      m_child.reset();
    }
  }
}

NginxMirror::~NginxMirror() { Kill(); }

std::string NginxMirror::MakeCertificate(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // The key gets no passphrase, which nginx would need at its start, and the address is an IP
  // entry in subjectAltName because clients that connect by address match against that.
  const RunResult made =
      Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
           (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2", "-subj",
           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
          std::chrono::seconds(30));
  if (made.exit_code == 0) return "";
  return "openssl: exit " + std::to_string(made.exit_code) + ": " + made.err;
}

void NginxMirror::Kill() {
  // Dropping the child afterwards makes a second call do nothing.
  if (m_child) (void)m_child->Stop(std::chrono::seconds(5));
  m_child.reset();
}

std::string NginxMirror::Base(const std::string& location) const {
  return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port) + location;
}

std::string NginxMirror::AccessLog() const {
  std::ifstream in(m_work / "logs/access.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace support
