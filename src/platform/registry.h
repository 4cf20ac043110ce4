// The registry store: what stands in for the Windows registry. One SQLite
// database file holds a tree of keys under fixed roots; each key holds named
// values of a type and raw data bytes. Key and value names compare without
// regard to ASCII case (as AsciiLower) and keep the case they were created
// with. Every write is one transaction, so a crash leaves the store as it was
// before or after the write, and several processes may use one file at once
// (a writer waits for another for up to kBusyTimeoutMs).
//
// Calls return ERROR_SUCCESS or a Windows error code (last_error.h); a failing
// call also leaves its code as the thread's last error (a successful one
// leaves the last error alone), because the callers inspect the codes as they
// would the registry's, and its reason for a person (LastRegistryFailure):
//   ERROR_FILE_NOT_FOUND    the key or value does not exist
//   ERROR_MORE_DATA         the value's data is longer than the caller allows
//   ERROR_ACCESS_DENIED     the store cannot be written (see Open)
//   ERROR_KEY_DELETED       the handle names a key deleted since it was opened
//   ERROR_INVALID_HANDLE    the handle is kNoKey
//   ERROR_BAD_PATHNAME      a key path with an empty component
//   ERROR_REGISTRY_CORRUPT  the file is not a registry store
//   ERROR_REGISTRY_IO_FAILED any other failure of the database
//
// Thread-safe: one connection per Registry, used under a mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/last_error.h"
#include "platform/status.h"

struct sqlite3;

namespace platform {

// A key handle: the key's id in its store. Ids are never reused, so a handle
// of a deleted key stays invalid. Handles need no closing.
using HKEY = std::int64_t;
inline constexpr HKEY kNoKey = 0;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 1;
inline constexpr HKEY HKEY_CURRENT_USER = 2;

// Value types.
inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;

// Create-key dispositions.
inline constexpr std::uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr std::uint32_t REG_OPENED_EXISTING_KEY = 2;

inline constexpr int kBusyTimeoutMs = 10000;
// The longest key name (one path component), in UTF-16 units.
inline constexpr std::size_t kMaxKeyNameLength = 255;

struct RegValue {
  std::u16string name;  // as created
  std::uint32_t type = REG_NONE;
  std::vector<std::uint8_t> data;
};

// REG_SZ data: the text as UTF-16 LE followed by a zero unit, so
// (characters + 1) * 2 bytes.
std::vector<std::uint8_t> RegSzData(std::u16string_view text);
// The text of REG_SZ data: the units up to the first zero unit, or all whole
// units when there is none (an odd last byte is dropped).
std::u16string RegSzText(std::span<const std::uint8_t> data);
// REG_DWORD data: 4 bytes, little-endian.
std::vector<std::uint8_t> RegDwordData(std::uint32_t value);

class Registry {
 public:
  // Opens the store at `path`, creating the file and its folders when
  // missing. Never null. A store that cannot be written - the file or its
  // folder is read-only (no owner write bit, or no write access for this
  // process), or it cannot be created - or that is not a registry store
  // fails every later call, reads included, as a registry opened with full
  // access does without write access; status() then says why.
  static std::shared_ptr<Registry> Open(const std::string& path);

  // Only Open can make the token.
  class Token {
    friend class Registry;
    Token() = default;
  };
  Registry(Token, std::string path, sqlite3* db, Status status, std::uint32_t failure);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const std::string& path() const { return m_path; }
  // Ok, or one line on why every call fails.
  const Status& status() const { return m_status; }

  // Opens `path` (backslash-separated, relative to `parent`), creating it and
  // any missing keys above it. *disposition is REG_CREATED_NEW_KEY when the
  // key was created, else REG_OPENED_EXISTING_KEY. An empty path opens
  // `parent` itself. `class_name` is stored with keys created.
  std::uint32_t CreateKey(HKEY parent, std::u16string_view path, std::u16string_view class_name,
                          HKEY* key, std::uint32_t* disposition);
  // Opens an existing key; ERROR_FILE_NOT_FOUND when any part is missing.
  std::uint32_t OpenKey(HKEY parent, std::u16string_view path, HKEY* key);

  // Writes a value, replacing one of the same name and any type; the name
  // keeps the case it was first created with.
  std::uint32_t SetValue(HKEY key, std::u16string_view name, std::uint32_t type,
                         std::span<const std::uint8_t> data);
  // Reads a value. When its data is longer than `max_size` bytes the result
  // is ERROR_MORE_DATA and *value holds the name and type, with empty data.
  std::uint32_t QueryValue(HKEY key, std::u16string_view name, std::size_t max_size,
                           RegValue* value);
  std::uint32_t DeleteValue(HKEY key, std::u16string_view name);

  // Deletes the key `path` below `parent`. With `subkeys` false a key that
  // has subkeys is refused with ERROR_ACCESS_DENIED, as the registry does;
  // with true the whole tree goes. Roots cannot be deleted
  // (ERROR_INVALID_PARAMETER for an empty path).
  std::uint32_t DeleteKey(HKEY parent, std::u16string_view path, bool subkeys);

  // The key's values and subkey names, sorted by folded name.
  std::uint32_t ListValues(HKEY key, std::vector<RegValue>* values);
  std::uint32_t ListSubkeys(HKEY key, std::vector<std::u16string>* names);

 private:
  // Leaves `code` as the last error and the reason as the thread's last
  // failure; `rc` is the SQLite code behind it, if any.
  std::uint32_t Fail(std::uint32_t code, int rc = 0) const;
  // ERROR_SUCCESS for SQLITE_OK and SQLITE_DONE, else Fail.
  std::uint32_t DoneSql(int rc) const;
  std::uint32_t KeyState(HKEY key);
  std::uint32_t FindChild(HKEY parent, const std::string& folded, HKEY* child);
  std::uint32_t Walk(HKEY parent, std::u16string_view path, HKEY* key);

  std::string m_path;
  sqlite3* m_db;  // owned; null when the store could not be opened
  Status m_status;
  std::uint32_t m_failure;  // the code of every call when !m_status.ok()
  std::mutex m_mutex;
};

// Why this thread's last failed call of any store failed, one line for a
// person: "registry store PATH: database is locked", or the store's
// status() when it fails every call. Like the last error, a successful
// call leaves it as it was; empty before the first failure.
std::string LastRegistryFailure();

// The process's store, opened on first use from the setting registry.store,
// or from the file last given to UseRegistryStore. Keys opened before a
// switch keep their own store alive.
std::shared_ptr<Registry> DefaultRegistry();
// Points the default store at `path` (empty: back to the setting); the next
// DefaultRegistry call opens it.
void UseRegistryStore(std::string path);

}  // namespace platform
