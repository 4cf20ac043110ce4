/*
 * Writes messages to named log files and keeps the registry that owns them. A Log empties its file
 * when made, then reopens it in append mode for every message, so its stream is closed in between
 * and serves mainly to hold the failure state that IsGood reports. LogManager finds logs by name
 * and points to one as the default.
 */
#include "engine/log.h"

#include <iostream>

#include "platform/wide_string.h"

namespace Vela3D {

Log::Log(const std::u16string& tpName, bool echo, bool no_file)
    : m_name(tpName), m_echo(echo), m_no_file(no_file) {
  if (m_no_file) return;
  m_stream.open(platform::Utf16ToUtf8(m_name), std::ios::out | std::ios::trunc);
  if (m_stream.is_open()) m_stream.close();
}

void Log::LogMessage(const std::string& message, LogMessageLevel /*level*/, bool suppress_echo) {
  if (m_echo && !suppress_echo) {
    std::cerr << message << '\n';
    std::cerr.flush();
  }
  if (m_no_file) return;
  // Drops an earlier failure, so IsGood reflects the latest attempt to write to the file.
  m_stream.clear();
  m_stream.open(platform::Utf16ToUtf8(m_name), std::ios::out | std::ios::app);
  if (!m_stream.is_open()) return;  // failbit is set
  m_stream << message << '\n';
  m_stream.flush();
  const bool failed = m_stream.fail();
  m_stream.close();
  if (failed) m_stream.setstate(std::ios::failbit);
}

LogManager::LogManager() { CreateLog(kDefaultLogName, true, true, false); }

LogManager::~LogManager() {
  m_default_log = nullptr;
  m_logs.clear();
}

Log* LogManager::CreateLog(const std::u16string& tpName, bool as_default, bool echo, bool no_file) {
  auto found = m_logs.find(tpName);
  Log* log = nullptr;
  if (found != m_logs.end()) {
    log = found->second.get();
  } else {
    auto made = std::make_unique<Log>(tpName, echo, no_file);
    log = made.get();
    m_logs.emplace(tpName, std::move(made));
  }
  // Also applies to a log that already existed, so calling again with as_default switches the
  // default to it.
  if (as_default || m_default_log == nullptr) m_default_log = log;
  return log;
}

Log* LogManager::GetLog(const std::u16string& tpName) {
  auto found = m_logs.find(tpName);
  return found == m_logs.end() ? nullptr : found->second.get();
}

}  // namespace Vela3D
