// The engine's log files. A Log appends each message, with a line feed, to
// its file (opened and closed around every message so nothing is lost on a
// crash) and optionally echoes it to stderr. No time stamps or levels are
// written; the level and the detail are kept but never filter.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "engine/singleton.h"

namespace Vela3D {

class Log {
 public:
  enum LogLevel { LL_LOW = 1, LL_NORMAL = 2, LL_BOREME = 3 };
  enum LogMessageLevel { LML_TRIVIAL = 1, LML_NORMAL = 2, LML_CRITICAL = 3 };

  // Unless `no_file`, creates or empties the file now. Failures are silent:
  // the stream is left failed.
  Log(const std::u16string& tpName, bool echo, bool no_file);

  void LogMessage(const std::string& message, LogMessageLevel level = LML_NORMAL,
                  bool suppress_echo = false);
  void SetLogDetail(LogLevel level) { m_detail = level; }

  const std::u16string& GetName() const { return m_name; }
  LogLevel GetLogDetail() const { return m_detail; }
  // False once opening, writing or closing the file has failed.
  bool IsGood() const { return !m_stream.fail(); }

 private:
  std::ofstream m_stream;
  std::u16string m_name;
  LogLevel m_detail = LL_NORMAL;
  bool m_echo;
  bool m_no_file;
};

// The registry of named logs; its constructor makes the default log
// "MF.log" (echoing, with a file) in the current folder.
class LogManager : public Singleton<LogManager> {
 public:
  static constexpr const char16_t* kDefaultLogName = u"MF.log";

  LogManager();
  virtual ~LogManager();

  // A name already registered returns the log made first under it; the
  // flags of this call are then ignored and no file is touched.
  Log* CreateLog(const std::u16string& tpName, bool as_default = false, bool echo = true,
                 bool no_file = false);
  Log* GetLog(const std::u16string& tpName);
  Log* GetDefaultLog() { return m_default_log; }

 private:
  std::map<std::u16string, std::unique_ptr<Log>> m_logs;
  Log* m_default_log = nullptr;
};

}  // namespace Vela3D
