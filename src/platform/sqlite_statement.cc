/*
 * Wraps one SQLite statement from prepare to finalize. If preparing fails, the Bind calls do
 * nothing and Step returns the saved code, so a chain of calls needs one check at its end. Columns
 * may be read only after Step returned SQLITE_ROW.
 */
#include "platform/sqlite_statement.h"

namespace platform {

// Relies on m_stmt being declared before m_prepare_rc: members initialize in that order, so the
// other way round would reset the prepared handle to null.
SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql)
    : m_prepare_rc(
          sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr)) {}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(m_stmt); }

SqliteStatement& SqliteStatement::Bind(int index, std::int64_t value) {
  if (m_stmt) sqlite3_bind_int64(m_stmt, index, value);
  return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, std::string_view text) {
  if (m_stmt) {
    sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  return *this;
}

SqliteStatement& SqliteStatement::BindBlob(int index, std::span<const std::uint8_t> data) {
  // A zero-length blob must stay a blob, not become NULL.
  if (m_stmt) {
    // An empty span may have a null data(), which SQLite would bind as NULL.
    sqlite3_bind_blob(m_stmt, index, data.empty() ? "" : static_cast<const void*>(data.data()),
                      static_cast<int>(data.size()), SQLITE_TRANSIENT);
  }
  return *this;
}

SqliteStatement& SqliteStatement::BindNull(int index) {
  if (m_stmt) sqlite3_bind_null(m_stmt, index);
  return *this;
}

int SqliteStatement::Step() {
  if (m_prepare_rc != SQLITE_OK) return m_prepare_rc;
  return sqlite3_step(m_stmt);
}

std::int64_t SqliteStatement::Int(int column) const { return sqlite3_column_int64(m_stmt, column); }

std::string SqliteStatement::Text(int column) const {
  // The text is fetched before its size, since fetching may convert the value and change its byte
  // count. NULL gives an empty string.
  const auto* text = sqlite3_column_text(m_stmt, column);
  int size = sqlite3_column_bytes(m_stmt, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
              : std::string();
}

std::vector<std::uint8_t> SqliteStatement::Blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt, column));
  int size = sqlite3_column_bytes(m_stmt, column);
  return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
}

int SqliteExec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

}  // namespace platform
