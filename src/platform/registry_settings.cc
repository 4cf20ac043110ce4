/*
 * Reads and writes typed values in the process's default registry store, either through a key
 * object that holds its store and handle, or through one-shot functions that build such an object
 * for a single call. Values travel as raw bytes, so reads cap the data size in the query, then
 * check the type, and only then decode. The settings class writes its fallback back after a failed
 * read, while the one-shot getters write no value. The string reader goes to the store directly
 * because it must not create the key.
 */
#include "platform/registry_settings.h"

#include <algorithm>

#include "platform/last_error.h"

using platform::HKEY;

// Closes first and fills the members only after CreateKey succeeds, so a failed call leaves the
// object closed, not on its former key.
bool CRegistryKey::Create(HKEY root, std::u16string_view key_path) {
  Close();
  auto store = platform::DefaultRegistry();
  HKEY key = platform::kNoKey;
  std::uint32_t disposition = 0;
  if (store->CreateKey(root, key_path, kRegKeyClass, &key, &disposition) !=
      platform::ERROR_SUCCESS) {
    return false;
  }
  // Handle and store are kept together because a key id has meaning only in its own store. The
  // shared pointer keeps that store in use even if UseRegistryStore later switches the default.
  m_store = std::move(store);
  m_handle = key;
  m_disposition = disposition;
  return true;
}

// Handles need no closing in the store, so dropping the reference is enough, and a second call
// changes nothing.
void CRegistryKey::Close() {
  m_store.reset();
  m_handle = platform::kNoKey;
  m_disposition = 0;
}

bool CRegistryKey::SetString(std::u16string_view tpName, std::u16string_view text) {
  // m_store is null while the key is closed, so the call must stop here. It sets the code the
  // store itself gives for kNoKey.
  if (!IsOpen()) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return false;
  }
  return m_store->SetValue(m_handle, tpName, platform::REG_SZ, platform::RegSzData(text)) ==
         platform::ERROR_SUCCESS;
}

bool CRegistryKey::SetDword(std::u16string_view tpName, std::uint32_t value) {
  if (!IsOpen()) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return false;
  }
  return m_store->SetValue(m_handle, tpName, platform::REG_DWORD, platform::RegDwordData(value)) ==
         platform::ERROR_SUCCESS;
}

bool CRegistryKey::QueryDword(std::u16string_view tpName, std::uint32_t* number) {
  if (!IsOpen()) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return false;
  }
  platform::RegValue value;
  // The size limit acts before the type check: a REG_SZ of 8 bytes fails with ERROR_MORE_DATA, one
  // of 2 bytes gets as far as the type test.
  if (m_store->QueryValue(m_handle, tpName, 4, &value) != platform::ERROR_SUCCESS) return false;
  // A short REG_SZ fits in 4 bytes too; its bytes are no number.
  if (value.type != platform::REG_DWORD || value.data.size() != 4) {
    // The query succeeded and so left the last error alone; it has to be set here.
    platform::SetLastError(platform::ERROR_UNSUPPORTED_TYPE);
    return false;
  }
  *number = static_cast<std::uint32_t>(value.data[0]) |
            static_cast<std::uint32_t>(value.data[1]) << 8 |
            static_cast<std::uint32_t>(value.data[2]) << 16 |
            static_cast<std::uint32_t>(value.data[3]) << 24;
  return true;
}

bool CRegistryKey::QueryString(std::u16string_view tpName, std::size_t max_bytes,
                               std::u16string* text) {
  if (!IsOpen()) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return false;
  }
  platform::RegValue value;
  // The limit counts bytes of stored data, including a terminating zero unit, not characters.
  if (m_store->QueryValue(m_handle, tpName, max_bytes, &value) != platform::ERROR_SUCCESS) {
    return false;
  }
  if (value.type != platform::REG_SZ) {
    platform::SetLastError(platform::ERROR_UNSUPPORTED_TYPE);
    return false;
  }
  *text = platform::RegSzText(value.data);
  return true;
}

// m_key is declared before m_opened and so is constructed first; swapping the declarations would
// call Create on an unconstructed key.
CRegistrySettings::CRegistrySettings(std::u16string_view key_path, HKEY root)
    : m_opened(m_key.Create(root, key_path)) {}

std::uint32_t CRegistrySettings::ReadDword(std::u16string_view tpName, std::uint32_t fallback) {
  std::uint32_t value = 0;
  if (m_key.QueryDword(tpName, &value)) return value;
  // Whether the default could be stored does not change what is returned.
  (void)m_key.SetDword(tpName, fallback);
  return fallback;
}

std::u16string CRegistrySettings::ReadString(std::u16string_view tpName,
                                             std::u16string_view fallback) {
  std::u16string text;
  // With the limit of 511 bytes, a text of 254 characters still fits, as (254 + 1) * 2 = 510. One
  // of 255 needs 512, and the fallback replaces it.
  if (m_key.QueryString(tpName, kRegStringLimit, &text)) return text;
  (void)m_key.SetString(tpName, fallback);
  return std::u16string(fallback);
}

bool CRegistrySettings::WriteDword(std::u16string_view tpName, std::uint32_t value) {
  return m_key.SetDword(tpName, value);
}

bool CRegistrySettings::WriteString(std::u16string_view tpName, std::u16string_view text) {
  return m_key.SetString(tpName, text);
}

bool CRegistryReader::ReadString(std::u16string* buffer, std::size_t capacity,
                                 std::u16string_view key_path,
                                 std::u16string_view value_name) const {
  // Cleared before any check, so each failing return leaves the buffer empty.
  buffer->clear();
  if (capacity == 0) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  auto store = platform::DefaultRegistry();
  HKEY key = platform::kNoKey;
  if (store->OpenKey(platform::HKEY_LOCAL_MACHINE, key_path, &key) != platform::ERROR_SUCCESS) {
    return false;
  }
  platform::RegValue value;
  // Two bytes per character: a capacity of 100 allows 200 bytes. From 513 characters on, the fixed
  // limit of 1025 is the smaller one.
  std::size_t limit = std::min(kRegReaderLimit, capacity * 2);
  if (store->QueryValue(key, value_name, limit, &value) != platform::ERROR_SUCCESS) return false;
  if (value.type != platform::REG_SZ) {
    platform::SetLastError(platform::ERROR_UNSUPPORTED_TYPE);
    return false;
  }
  std::u16string text = platform::RegSzText(value.data);
  // Data without its own zero may fill the buffer; the terminator must fit.
  if (text.size() >= capacity) {
    platform::SetLastError(platform::ERROR_MORE_DATA);
    return false;
  }
  *buffer = std::move(text);
  return true;
}

namespace {

// Opening for a write: a created or an opened key counts; "already exists"
// gets one more try.
bool OpenForWrite(CRegistryKey& key, HKEY root, std::u16string_view key_path) {
  if (key.Create(root, key_path)) {
    std::uint32_t disposition = key.GetDisposition();
    return disposition == platform::REG_CREATED_NEW_KEY ||
           disposition == platform::REG_OPENED_EXISTING_KEY;
  }
  // Reads the code Create has just left; another failing store call in between would replace it.
  if (platform::GetLastError() != platform::ERROR_ALREADY_EXISTS) return false;
  return key.Create(root, key_path);
}

}  // namespace

bool RegSetString(std::u16string_view key_path, std::u16string_view tpName,
                  std::u16string_view text, HKEY root) {
  CRegistryKey key;
  // A failed open skips the write, and the key closes when the local object goes out of scope.
  return OpenForWrite(key, root, key_path) && key.SetString(tpName, text);
}

bool RegSetDword(std::u16string_view key_path, std::u16string_view tpName, std::uint32_t value,
                 HKEY root) {
  CRegistryKey key;
  return OpenForWrite(key, root, key_path) && key.SetDword(tpName, value);
}

std::uint32_t RegGetDword(std::u16string_view key_path, std::u16string_view tpName, HKEY root) {
  CRegistryKey key;
  std::uint32_t value = 0;
  // A stored 0 and a failure return the same number, and a success does not clear the last error,
  // so the two cannot be told apart by that code alone.
  if (!key.Create(root, key_path) || !key.QueryDword(tpName, &value)) return 0;
  return value;
}

std::u16string RegGetString(std::u16string_view key_path, std::u16string_view tpName, HKEY root) {
  CRegistryKey key;
  std::u16string text;
  if (!key.Create(root, key_path) || !key.QueryString(tpName, kRegStringLimit, &text)) {
    return std::u16string();
  }
  return text;
}
