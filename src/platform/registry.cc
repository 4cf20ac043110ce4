#include "platform/registry.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/byte_order.h"
#include "platform/settings.h"
#include "platform/sqlite_statement.h"
#include "platform/wide_string.h"

namespace platform {
namespace {

// Must equal the user_version that kSchema sets at its end: PrepareStore compares the two to
// decide whether the schema still has to be run.
constexpr std::int64_t kSchemaVersion = 1;

// keys.parent has no cascade: a tree is deleted in one statement (see
// DeleteKey), which stays clear of SQLite's trigger depth limit.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES keys(id),
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  class TEXT NOT NULL DEFAULT '',
  UNIQUE(parent, folded));
CREATE TABLE IF NOT EXISTS vals(
  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, folded)) WITHOUT ROWID;
INSERT OR IGNORE INTO keys(id, parent, name, folded) VALUES
  (1, NULL, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),
  (2, NULL, 'HKEY_CURRENT_USER', 'hkey_current_user');
PRAGMA user_version = 1;
)sql";

// The low byte of an SQLite result is its primary code, so extended codes map like their family:
// 526 (SQLITE_CANTOPEN_ISDIR) & 0xff is 14, SQLITE_CANTOPEN, and gives ERROR_ACCESS_DENIED. A lock
// still busy after the timeout falls to the default case.
std::uint32_t MapSqlite(int rc) {
  switch (rc & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// Why this thread's last failed call failed: beside the code, for a
// person (see LastRegistryFailure).
thread_local std::string t_failure;

// What a code that no SQLite failure stands behind means.
const char* CodeText(std::uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return "no such key or value";
    case ERROR_MORE_DATA:
      return "the value is longer than the caller allows";
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_KEY_DELETED:
      return "the key has been deleted";
    case ERROR_INVALID_HANDLE:
      return "no key";
    case ERROR_BAD_PATHNAME:
      return "a key path with an empty name";
    case ERROR_INVALID_PARAMETER:
      return "a key name over 255 characters, or no key path";
    default:
      return "the database failed";
  }
}

// Gives the form stored in the folded columns and used in each lookup. Only ASCII letters are
// lowered, so "Ä" and "ä" are two names. A change here would leave rows already stored under the
// old form out of reach.
std::string Fold(std::u16string_view name) { return Utf16ToUtf8(AsciiLower(name)); }

// Splits a backslash path into its key names; a trailing backslash is
// allowed, an empty name is not.
std::uint32_t SplitPath(std::u16string_view path, std::vector<std::u16string_view>* parts) {
  // Only one trailing backslash is dropped: "A\B\" gives A and B, a lone "\" counts as the empty
  // path, and "A\\" still ends in an empty name and is refused.
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  if (path.empty()) return ERROR_SUCCESS;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find(u'\\', start);
    // The parts are views into the caller's path, so they are valid only as long as that text is.
    // When start equals the path's length, substr yields an empty part, which the next check
    // refuses.
    std::u16string_view part = path.substr(
        start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    parts->push_back(part);
    if (end == std::u16string_view::npos) return ERROR_SUCCESS;
    start = end + 1;
  }
}

// BEGIN IMMEDIATE takes the write lock up front, so two writers queue on the
// busy timeout instead of one failing on a lock upgrade.
class WriteTransaction {
 public:
  // The constructor cannot report a failed BEGIN, so callers must test rc() before writing.
  // Declare the transaction ahead of the statements that use it: they are then destroyed first,
  // and the rollback runs with none of them open.
  explicit WriteTransaction(sqlite3* db) : m_db(db), m_rc(SqliteExec(db, "BEGIN IMMEDIATE")) {}
  ~WriteTransaction() {
    if (m_rc == SQLITE_OK && !m_finished) SqliteExec(m_db, "ROLLBACK");
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  int rc() const { return m_rc; }
  // A COMMIT that fails can leave the transaction open, and the next BEGIN on this connection
  // would then fail, hence the explicit rollback. Setting m_finished first keeps the destructor
  // from rolling back again, and the caller gets the COMMIT's code, not the ROLLBACK's.
  int Commit() {
    m_finished = true;
    int rc = SqliteExec(m_db, "COMMIT");
    if (rc != SQLITE_OK) SqliteExec(m_db, "ROLLBACK");
    return rc;
  }

 private:
  sqlite3* m_db;
  int m_rc;
  bool m_finished = false;
};

// Both tests must pass. AT_EACCESS asks about the effective user and group, the ones a real open
// is judged by, where the default would use the real ones.
bool Writable(const std::filesystem::path& path, const struct stat& st) {
  // The owner's write bit is the read-only attribute; it holds even for root.
  return (st.st_mode & S_IWUSR) != 0 && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// Works from the outside in: folder created, folder writable, then the file if there is one. The
// folder matters even for an existing file, because SQLite creates its journal beside the
// database.
Status CheckWritable(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return Status::Error("registry store: no file given");
  fs::path file(path);
  // A bare file name such as "store.db" has no parent path, so the current folder is checked
  // instead.
  fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code ec;
  // The return value is false for a folder that already exists, so only the error code tells a
  // failure.
  fs::create_directories(dir, ec);
  if (ec) return Status::Error("cannot create the folder " + dir.string() + ": " + ec.message());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Status::Error(dir.string() + " is not a folder");
  }
  if (!Writable(dir, st)) return Status::Error("the folder " + dir.string() + " is read-only");
  if (::stat(file.c_str(), &st) != 0) {
    // A missing file is fine at this point: the folder is known to be writable, and Open lets
    // SQLite create the file.
    if (errno == ENOENT) return Status::Ok();
    return Status::Error(path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return Status::Error(path + " is not a file");
  if (!Writable(file, st)) return Status::Error(path + " is read-only");
  return Status::Ok();
}

// Pragmas, then the schema unless it is already there. The result is an
// SQLite code; a newer schema counts as SQLITE_NOTADB.
int PrepareStore(sqlite3* db) {
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  int rc = SqliteExec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;");
  if (rc != SQLITE_OK) return rc;
  SqliteStatement version(db, "PRAGMA user_version");
  rc = version.Step();
  if (rc != SQLITE_ROW) return rc;
  // A new file reports version 0 and goes on to the schema, 1 is ready for use, and 2 or more is
  // refused. The schema script uses IF NOT EXISTS and OR IGNORE, so it does no harm if another
  // process has run it since this check.
  if (version.Int(0) == kSchemaVersion) return SQLITE_OK;
  if (version.Int(0) > kSchemaVersion) return SQLITE_NOTADB;
  WriteTransaction tx(db);
  if (tx.rc() != SQLITE_OK) return tx.rc();
  // If any statement of the script fails, returning without Commit undoes the earlier ones,
  // user_version included, and the next open starts over.
  rc = SqliteExec(db, kSchema);
  if (rc != SQLITE_OK) return rc;
  return tx.Commit();
}

}  // namespace

// "AB" becomes 41 00 42 00 00 00. Taking the bytes by mask and shift makes the order independent
// of the host's.
std::vector<std::uint8_t> RegSzData(std::u16string_view text) {
  std::vector<std::uint8_t> data;
  data.reserve((text.size() + 1) * 2);
  for (char16_t c : text) {
    data.push_back(static_cast<std::uint8_t>(c & 0xff));
    data.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

std::u16string RegSzText(std::span<const std::uint8_t> data) {
  std::u16string text;
  // Testing i + 1 against the size, rather than i against size - 1, keeps empty data from wrapping
  // around. Five bytes give two units and the fifth is ignored.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

std::vector<std::uint8_t> RegDwordData(std::uint32_t value) {
  std::vector<std::uint8_t> data(4);
  StoreLe32(data.data(), value);
  return data;
}

// Each failure path still builds a Registry, with a null connection and the code its calls will
// return, so callers need no null check.
std::shared_ptr<Registry> Registry::Open(const std::string& path) {
  Status writable = CheckWritable(path);
  if (!writable.ok()) {
    return std::make_shared<Registry>(Token(), path, nullptr,
                                      Status::Error("registry store: " + writable.message()),
                                      ERROR_ACCESS_DENIED);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite may open a file read-only although READWRITE was asked for, and reports success; this
  // turns that into a failure now instead of at the first write.
  if (rc == SQLITE_OK && sqlite3_db_readonly(db, "main") == 1) rc = SQLITE_READONLY;
  if (rc == SQLITE_OK) rc = PrepareStore(db);
  if (rc != SQLITE_OK) {
    // SQLITE_NOTADB gets its own text because PrepareStore also returns it for a newer schema,
    // where SQLite itself saw no error and its message would mislead.
    std::string why = (rc & 0xff) == SQLITE_NOTADB ? "not a registry store"
                                                   : (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // A failed open can still hand back a connection that must be closed. The message was copied
    // into why beforehand, since it belongs to the connection. Closing null does nothing.
    sqlite3_close(db);
    return std::make_shared<Registry>(Token(), path, nullptr,
                                      Status::Error("registry store " + path + ": " + why),
                                      MapSqlite(rc));
  }
  return std::make_shared<Registry>(Token(), path, db, Status::Ok(), ERROR_SUCCESS);
}

Registry::Registry(Token, std::string path, sqlite3* db, Status status, std::uint32_t failure)
    : m_path(std::move(path)), m_db(db), m_status(std::move(status)), m_failure(failure) {}

// The statements are locals of the methods, so none is left open to make the close fail.
Registry::~Registry() { sqlite3_close(m_db); }

std::uint32_t Registry::Fail(std::uint32_t code, int rc) const {
  SetLastError(code);
  if (!m_status.ok()) {
    t_failure = m_status.message();
    return code;
  }
  // SQLite's own message is the more precise while it still describes the
  // failure; a code mapped from an SQLite failure earlier (rc 0) has it too.
  const int last = m_db != nullptr ? sqlite3_errcode(m_db) & 0xff : SQLITE_OK;
  const bool last_failed = last != SQLITE_OK && last != SQLITE_ROW && last != SQLITE_DONE;
  const bool from_sqlite = code == ERROR_REGISTRY_IO_FAILED || code == ERROR_REGISTRY_CORRUPT;
  const bool own_message = rc != SQLITE_OK ? last == (rc & 0xff) : from_sqlite && last_failed;
  std::string why;
  if (own_message) {
    why = sqlite3_errmsg(m_db);
  } else if (rc != SQLITE_OK) {
    why = sqlite3_errstr(rc);
  } else {
    why = CodeText(code);
  }
  t_failure = "registry store " + m_path + ": " + why;
  return code;
}

std::uint32_t Registry::DoneSql(int rc) const {
  if (rc == SQLITE_OK || rc == SQLITE_DONE) return ERROR_SUCCESS;
  return Fail(MapSqlite(rc), rc);
}

// Tells an unusable handle from a missing row: zero or negative is invalid without asking the
// database, and a positive id without a row counts as deleted. Callers must already hold m_mutex,
// as for FindChild and Walk.
std::uint32_t Registry::KeyState(HKEY key) {
  if (key <= kNoKey) return ERROR_INVALID_HANDLE;
  SqliteStatement find(m_db, "SELECT 1 FROM keys WHERE id = ?");
  int rc = find.Bind(1, key).Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : MapSqlite(rc);
}

// *child is written only on a hit. Walk and CreateKey pass the same variable as parent and result,
// and CreateKey relies on it still holding the parent after ERROR_FILE_NOT_FOUND.
std::uint32_t Registry::FindChild(HKEY parent, const std::string& folded, HKEY* child) {
  SqliteStatement find(m_db, "SELECT id FROM keys WHERE parent = ? AND folded = ?");
  int rc = find.Bind(1, parent).Bind(2, folded).Step();
  if (rc == SQLITE_ROW) {
    *child = find.Int(0);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : MapSqlite(rc);
}

// Goes down one name at a time: "A\B" looks for a under parent, then for b under the id found. The
// parent is checked first, so a deleted handle gives ERROR_KEY_DELETED rather than a missing
// child, and an empty path still needs a live parent. *key is set only on success.
std::uint32_t Registry::Walk(HKEY parent, std::u16string_view path, HKEY* key) {
  std::vector<std::u16string_view> parts;
  std::uint32_t code = SplitPath(path, &parts);
  if (code == ERROR_SUCCESS) code = KeyState(parent);
  HKEY current = parent;
  for (std::size_t i = 0; code == ERROR_SUCCESS && i < parts.size(); ++i) {
    code = FindChild(current, Fold(parts[i]), &current);
  }
  if (code == ERROR_SUCCESS) *key = current;
  return code;
}

std::uint32_t Registry::CreateKey(HKEY parent, std::u16string_view path,
                                  std::u16string_view class_name, HKEY* key,
                                  std::uint32_t* disposition) {
  std::lock_guard lock(m_mutex);
  if (!m_status.ok()) return Fail(m_failure);
  std::vector<std::u16string_view> parts;
  // The path is split before the transaction begins, so a malformed one never waits for the write
  // lock.
  if (std::uint32_t code = SplitPath(path, &parts)) return Fail(code);
  WriteTransaction tx(m_db);
  if (tx.rc() != SQLITE_OK) return DoneSql(tx.rc());
  // Checked under the write lock, so no other process can delete the parent between this check and
  // the inserts below.
  if (std::uint32_t code = KeyState(parent)) return Fail(code);
  HKEY current = parent;
  bool created = false;
  for (std::u16string_view part : parts) {
    std::string folded = Fold(part);
    std::uint32_t code = FindChild(current, folded, &current);
    // Below a newly inserted key nothing exists yet, so once one part is missing the rest are
    // inserted too. created is therefore true exactly when the last key is new: with A present,
    // "A\B" finds A, inserts B and reports a new key.
    if (code == ERROR_FILE_NOT_FOUND) {
      SqliteStatement insert(m_db, "INSERT INTO keys(parent, name, folded, class) VALUES(?,?,?,?)");
      int rc = insert.Bind(1, current)
                   .Bind(2, Utf16ToUtf8(part))
                   .Bind(3, folded)
                   .Bind(4, Utf16ToUtf8(class_name))
                   .Step();
      // Leaving here also rolls back the keys inserted for earlier parts, so no half-built path
      // remains.
      if (rc != SQLITE_DONE) return DoneSql(rc);
      // The row id is kept per connection, and m_mutex keeps another thread's insert from coming
      // in between.
      current = sqlite3_last_insert_rowid(m_db);
      created = true;
    } else if (code != ERROR_SUCCESS) {
      return Fail(code);
    }
  }
  // The results are written only after the commit, so a caller never receives the id of a key that
  // was rolled back. An empty path commits no change and returns the parent.
  if (int rc = tx.Commit()) return DoneSql(rc);
  *key = current;
  *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

std::uint32_t Registry::OpenKey(HKEY parent, std::u16string_view path, HKEY* key) {
  std::lock_guard lock(m_mutex);
  if (!m_status.ok()) return Fail(m_failure);
  if (std::uint32_t code = Walk(parent, path, key)) return Fail(code);
  return ERROR_SUCCESS;
}

std::uint32_t Registry::SetValue(HKEY key, std::u16string_view name, std::uint32_t type,
                                 std::span<const std::uint8_t> data) {
  std::lock_guard lock(m_mutex);
  if (!m_status.ok()) return Fail(m_failure);
  WriteTransaction tx(m_db);
  if (tx.rc() != SQLITE_OK) return DoneSql(tx.rc());
  // Without this check a deleted key would break the foreign key and come back as a general
  // database failure instead of ERROR_KEY_DELETED.
  if (std::uint32_t code = KeyState(key)) return Fail(code);
  // The name keeps its first spelling: only type and data change on a hit.
  SqliteStatement upsert(m_db,
                         "INSERT INTO vals(key, name, folded, type, data) VALUES(?,?,?,?,?) "
                         "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, "
                         "data = excluded.data");
  int rc = upsert.Bind(1, key)
               .Bind(2, Utf16ToUtf8(name))
               .Bind(3, Fold(name))
               .Bind(4, static_cast<std::int64_t>(type))
               .BindBlob(5, data)
               .Step();
  if (rc != SQLITE_DONE) return DoneSql(rc);
  return DoneSql(tx.Commit());
}

std::uint32_t Registry::QueryValue(HKEY key, std::u16string_view name, std::size_t max_size,
                                   RegValue* value) {
  std::lock_guard lock(m_mutex);
  if (!m_status.ok()) return Fail(m_failure);
  SqliteStatement find(m_db, "SELECT name, type, data FROM vals WHERE key = ? AND folded = ?");
  int rc = find.Bind(1, key).Bind(2, Fold(name)).Step();
  // The key is looked at only on a miss, which keeps a hit to one query. That works because
  // deleting a key removes its values, so a dead handle finds no row here and KeyState then gives
  // the precise code.
  if (rc == SQLITE_DONE) {
    std::uint32_t state = KeyState(key);
    return Fail(state != ERROR_SUCCESS ? state : ERROR_FILE_NOT_FOUND);
  }
  if (rc != SQLITE_ROW) return DoneSql(rc);
  value->name = Utf8ToUtf16(find.Text(0));
  value->type = static_cast<std::uint32_t>(find.Int(1));
  value->data = find.Blob(2);
  // Data of exactly max_size bytes passes: with a limit of 4, four bytes are returned and five are
  // refused.
  if (value->data.size() > max_size) {
    value->data.clear();
    return Fail(ERROR_MORE_DATA);
  }
  return ERROR_SUCCESS;
}

std::uint32_t Registry::DeleteValue(HKEY key, std::u16string_view name) {
  std::lock_guard lock(m_mutex);
  if (!m_status.ok()) return Fail(m_failure);
  WriteTransaction tx(m_db);
  if (tx.rc() != SQLITE_OK) return DoneSql(tx.rc());
  if (std::uint32_t code = KeyState(key)) return Fail(code);
  SqliteStatement erase(m_db, "DELETE FROM vals WHERE key = ? AND folded = ?");
  int rc = erase.Bind(1, key).Bind(2, Fold(name)).Step();
  if (rc != SQLITE_DONE) return DoneSql(rc);
  // Counts the rows of the DELETE just run. Zero means the key lives but has no such value, and
  // the untouched transaction is rolled back.
  if (sqlite3_changes(m_db) == 0) return Fail(ERROR_FILE_NOT_FOUND);
  return DoneSql(tx.Commit());
}

std::uint32_t Registry::DeleteKey(HKEY parent, std::u16string_view path, bool subkeys) {
  std::lock_guard lock(m_mutex);
  if (!m_status.ok()) return Fail(m_failure);
  std::vector<std::u16string_view> parts;
  if (std::uint32_t code = SplitPath(path, &parts)) return Fail(code);
  // Walk turns an empty path into the parent itself, so without this test the call would delete
  // the parent, even a root. The parts serve only for this check; Walk splits the path again.
  if (parts.empty()) return Fail(ERROR_INVALID_PARAMETER);
  WriteTransaction tx(m_db);
  if (tx.rc() != SQLITE_OK) return DoneSql(tx.rc());
  HKEY key = kNoKey;
  if (std::uint32_t code = Walk(parent, path, &key)) return Fail(code);
  // The write lock is already held, so no subkey can appear between this query and the delete.
  // Values do not count: a key with values but no subkeys is deleted.
  if (!subkeys) {
    SqliteStatement child(m_db, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    int rc = child.Bind(1, key).Step();
    if (rc == SQLITE_ROW) return Fail(ERROR_ACCESS_DENIED);
    if (rc != SQLITE_DONE) return DoneSql(rc);
  }
  // tree starts with the key and adds children level by level until none are left. SQLite checks
  // the parent references when the statement ends, so the order of the deleted rows does not
  // matter; the values go by the cascade.
  SqliteStatement erase(m_db,
                        "WITH RECURSIVE tree(id) AS (SELECT ? UNION ALL "
                        "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
                        "DELETE FROM keys WHERE id IN tree");
  int rc = erase.Bind(1, key).Step();
  if (rc != SQLITE_DONE) return DoneSql(rc);
  return DoneSql(tx.Commit());
}

std::uint32_t Registry::ListValues(HKEY key, std::vector<RegValue>* values) {
  std::lock_guard lock(m_mutex);
  if (!m_status.ok()) return Fail(m_failure);
  // An empty result alone could not tell a key without values from a deleted one.
  if (std::uint32_t code = KeyState(key)) return Fail(code);
  SqliteStatement list(m_db, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY folded");
  list.Bind(1, key);
  int rc;
  // Rows are appended to what *values already holds, and those read before a failure stay there.
  while ((rc = list.Step()) == SQLITE_ROW) {
    values->push_back(
        {Utf8ToUtf16(list.Text(0)), static_cast<std::uint32_t>(list.Int(1)), list.Blob(2)});
  }
  return DoneSql(rc);
}

std::uint32_t Registry::ListSubkeys(HKEY key, std::vector<std::u16string>* names) {
  std::lock_guard lock(m_mutex);
  if (!m_status.ok()) return Fail(m_failure);
  if (std::uint32_t code = KeyState(key)) return Fail(code);
  // Matches direct children only, giving their names as first spelled and not their paths.
  SqliteStatement list(m_db, "SELECT name FROM keys WHERE parent = ? ORDER BY folded");
  list.Bind(1, key);
  int rc;
  while ((rc = list.Step()) == SQLITE_ROW) names->push_back(Utf8ToUtf16(list.Text(0)));
  return DoneSql(rc);
}

namespace {

// mutex guards path and store together. It is separate from each Registry's own mutex, which
// covers the database calls.
struct DefaultStore {
  std::mutex mutex;
  std::optional<std::string> path;  // from UseRegistryStore
  std::shared_ptr<Registry> store;
};

// A function-local static is built on first use, with thread-safe initialisation, so it works even
// when called while other globals are being set up.
DefaultStore& Default() {
  static DefaultStore instance;
  return instance;
}

}  // namespace

std::shared_ptr<Registry> DefaultRegistry() {
  DefaultStore& d = Default();
  std::lock_guard lock(d.mutex);
  // Open never returns null, so a store that failed to open is kept as well: later calls get the
  // same failure until UseRegistryStore drops it. Opening under the lock gives simultaneous first
  // callers one shared store.
  if (!d.store) {
    d.store = Registry::Open(d.path ? *d.path : CurrentSettings().Get(setting::kRegistryStore));
  }
  return d.store;
}

std::string LastRegistryFailure() { return t_failure; }

void UseRegistryStore(std::string path) {
  DefaultStore& d = Default();
  std::lock_guard lock(d.mutex);
  if (path.empty()) {
    d.path.reset();
  } else {
    d.path = std::move(path);
  }
  // Drops only this reference, even when the path is unchanged, so the call also forces a reopen.
  // Holders of the old store go on using it.
  d.store.reset();
}

}  // namespace platform
