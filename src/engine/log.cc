/*
 * Writes messages to named log files and keeps the logs in a map that owns them. The manager's
 * constructor registers the default log through CreateLog, and the pointers handed out stay valid
 * until the manager is destroyed, since nothing removes a log earlier.
 */
#include "engine/log.h"

#include <iostream>

#include "platform/wide_string.h"

namespace Vela3D {

Log::Log(const std::u16string& tpName, bool bEcho, bool bNoFile)
    : m_tpName(tpName), m_bEcho(bEcho), m_bNoFile(bNoFile) {
  if (m_bNoFile) return;
  m_stream.open(platform::Utf16ToUtf8(m_tpName), std::ios::out | std::ios::trunc);
  if (m_stream.is_open()) m_stream.close();
}

void Log::LogMessage(const std::string& message, LogMessageLevel /*level*/, bool bSuppressEcho) {
  if (m_bEcho && !bSuppressEcho) {
    std::cerr << message << '\n';
    std::cerr.flush();
  }
  if (m_bNoFile) return;
  // Drops an earlier failure, so IsGood tells how the latest message to the file went.
  m_stream.clear();
  m_stream.open(platform::Utf16ToUtf8(m_tpName), std::ios::out | std::ios::app);
  if (!m_stream.is_open()) return;  // failbit is set
  m_stream << message << '\n';
  m_stream.flush();
  const bool failed = m_stream.fail();
  m_stream.close();
  if (failed) m_stream.setstate(std::ios::failbit);
}

LogManager::LogManager() { CreateLog(kDefaultLogName, true, true, false); }

LogManager::~LogManager() {
  m_pDefaultLog = nullptr;
  m_logs.clear();
}

Log* LogManager::CreateLog(const std::u16string& tpName, bool bDefault, bool bEcho, bool bNoFile) {
  auto found = m_logs.find(tpName);
  Log* log = nullptr;
  if (found != m_logs.end()) {
    log = found->second.get();
  } else {
    auto made = std::make_unique<Log>(tpName, bEcho, bNoFile);
    log = made.get();
    m_logs.emplace(tpName, std::move(made));
  }
  // bDefault also takes effect for a name already registered, and the first log made becomes the
  // default without it.
  if (bDefault || m_pDefaultLog == nullptr) m_pDefaultLog = log;
  return log;
}

Log* LogManager::GetLog(const std::u16string& tpName) {
  auto found = m_logs.find(tpName);
  return found == m_logs.end() ? nullptr : found->second.get();
}

}  // namespace Vela3D
