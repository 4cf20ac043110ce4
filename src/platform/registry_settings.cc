/*
 * Wraps the default store in a key object and a few helpers that turn its error codes into true or
 * false, defaults or empty results. CRegistryKey pairs a handle with the store it came from, and
 * its setters and getters convert between text or numbers and raw bytes. CRegistrySettings keeps
 * such a key open and writes a default back when a read fails, while the free functions open one
 * for a single call. CRegistryReader goes to the store directly, because CRegistryKey::Create
 * would create a missing key.
 */
#include "platform/registry_settings.h"

#include <algorithm>

#include "platform/last_error.h"

using platform::HKEY;

// Closing first means that a failed Create leaves the object closed rather than on its former key.
// The members are set together, and only after the store has succeeded.
bool CRegistryKey::Create(HKEY hRoot, std::u16string_view tpKeyPath) {
  Close();
  auto store = platform::DefaultRegistry();
  HKEY key = platform::kNoKey;
  std::uint32_t disposition = 0;
  if (store->CreateKey(hRoot, tpKeyPath, kRegKeyClass, &key, &disposition) !=
      platform::ERROR_SUCCESS) {
    return false;
  }
  // The handle is just an id within this store, so the two must stay paired; a later switch of the
  // default store does not affect this key.
  m_pStore = std::move(store);
  m_hKey = key;
  m_dwDisposition = disposition;
  return true;
}

void CRegistryKey::Close() {
  m_pStore.reset();
  m_hKey = platform::kNoKey;
  m_dwDisposition = 0;
}

bool CRegistryKey::SetString(std::u16string_view tpName, std::u16string_view tpText) {
  // An open handle implies a store, since Create and Close change both together, so this check
  // also guards the pointer used below.
  if (!IsOpen()) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return false;
  }
  return m_pStore->SetValue(m_hKey, tpName, platform::REG_SZ, platform::RegSzData(tpText)) ==
         platform::ERROR_SUCCESS;
}

bool CRegistryKey::SetDword(std::u16string_view tpName, std::uint32_t dwValue) {
  if (!IsOpen()) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return false;
  }
  return m_pStore->SetValue(m_hKey, tpName, platform::REG_DWORD, platform::RegDwordData(dwValue)) ==
         platform::ERROR_SUCCESS;
}

bool CRegistryKey::QueryDword(std::u16string_view tpName, std::uint32_t* pValue) {
  if (!IsOpen()) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return false;
  }
  platform::RegValue value;
  // The size limit is applied before the type is seen, so a long text fails with ERROR_MORE_DATA,
  // not as a wrong type. The text "A" takes 4 bytes, 41 00 00 00, and gets through; only the type
  // check keeps it from being read as 65.
  if (m_pStore->QueryValue(m_hKey, tpName, 4, &value) != platform::ERROR_SUCCESS) return false;
  // A short REG_SZ fits in 4 bytes too; its bytes are no number.
  if (value.type != platform::REG_DWORD || value.data.size() != 4) {
    platform::SetLastError(platform::ERROR_UNSUPPORTED_TYPE);
    return false;
  }
  *pValue = static_cast<std::uint32_t>(value.data[0]) |
            static_cast<std::uint32_t>(value.data[1]) << 8 |
            static_cast<std::uint32_t>(value.data[2]) << 16 |
            static_cast<std::uint32_t>(value.data[3]) << 24;
  return true;
}

bool CRegistryKey::QueryString(std::u16string_view tpName, std::size_t nMaxBytes,
                               std::u16string* pText) {
  if (!IsOpen()) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return false;
  }
  // Reading into a local first leaves *pText alone when the size or type is refused.
  platform::RegValue value;
  if (m_pStore->QueryValue(m_hKey, tpName, nMaxBytes, &value) != platform::ERROR_SUCCESS) {
    return false;
  }
  if (value.type != platform::REG_SZ) {
    platform::SetLastError(platform::ERROR_UNSUPPORTED_TYPE);
    return false;
  }
  *pText = platform::RegSzText(value.data);
  return true;
}

// m_Key is declared before m_bOpened and so is constructed first, which this initialiser depends
// on. If Create fails, the key stays closed: later reads return their defaults and writes fail
// with ERROR_INVALID_HANDLE.
CRegistrySettings::CRegistrySettings(std::u16string_view tpKeyPath, HKEY hRoot)
    : m_bOpened(m_Key.Create(hRoot, tpKeyPath)) {}

// A missing value, a wrong type and a wrong size are treated alike. After a miss, the last error
// still holds the query's code even if the default was stored, because a successful write does not
// clear it.
std::uint32_t CRegistrySettings::ReadDword(std::u16string_view tpName, std::uint32_t dwDefault) {
  std::uint32_t value = 0;
  if (m_Key.QueryDword(tpName, &value)) return value;
  // Whether the default could be stored does not change what is returned.
  (void)m_Key.SetDword(tpName, dwDefault);
  return dwDefault;
}

std::u16string CRegistrySettings::ReadString(std::u16string_view tpName,
                                             std::u16string_view tpDefault) {
  std::u16string text;
  // With the limit of 511 bytes, a text written by SetString can have at most 254 units: (254 + 1)
  // * 2 is 510, while 255 units need 512. A longer stored text is replaced by the default.
  if (m_Key.QueryString(tpName, kRegStringLimit, &text)) return text;
  (void)m_Key.SetString(tpName, tpDefault);
  return std::u16string(tpDefault);
}

bool CRegistrySettings::WriteDword(std::u16string_view tpName, std::uint32_t dwValue) {
  return m_Key.SetDword(tpName, dwValue);
}

bool CRegistrySettings::WriteString(std::u16string_view tpName, std::u16string_view tpText) {
  return m_Key.SetString(tpName, tpText);
}

bool CRegistryReader::ReadString(std::u16string* pBuffer, std::size_t nCapacity,
                                 std::u16string_view tpKeyPath,
                                 std::u16string_view tpValueName) const {
  // Cleared before anything can fail, so each failing return leaves the buffer empty.
  pBuffer->clear();
  if (nCapacity == 0) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  // One local reference serves both calls below, so the id is used in the store that issued it
  // even if the default is switched meanwhile.
  auto store = platform::DefaultRegistry();
  HKEY key = platform::kNoKey;
  if (store->OpenKey(platform::HKEY_LOCAL_MACHINE, tpKeyPath, &key) != platform::ERROR_SUCCESS) {
    return false;
  }
  platform::RegValue value;
  // The capacity is in characters, the limit in bytes. A capacity of 100 allows 200 bytes, that is
  // 99 characters and their zero; from 513 upward kRegReaderLimit is the smaller.
  std::size_t limit = std::min(kRegReaderLimit, nCapacity * 2);
  if (store->QueryValue(key, tpValueName, limit, &value) != platform::ERROR_SUCCESS) return false;
  if (value.type != platform::REG_SZ) {
    platform::SetLastError(platform::ERROR_UNSUPPORTED_TYPE);
    return false;
  }
  std::u16string text = platform::RegSzText(value.data);
  // Data without its own zero may fill the buffer; the terminator must fit.
  if (text.size() >= nCapacity) {
    platform::SetLastError(platform::ERROR_MORE_DATA);
    return false;
  }
  *pBuffer = std::move(text);
  return true;
}

namespace {

// Opening for a write: a created or an opened key counts; "already exists"
// gets one more try.
bool OpenForWrite(CRegistryKey& key, HKEY hRoot, std::u16string_view tpKeyPath) {
  if (key.Create(hRoot, tpKeyPath)) {
    std::uint32_t disposition = key.GetDisposition();
    return disposition == platform::REG_CREATED_NEW_KEY ||
           disposition == platform::REG_OPENED_EXISTING_KEY;
  }
  // Create has just failed in the store, and a failing store call sets the last error, so the code
  // read here belongs to that attempt.
  if (platform::GetLastError() != platform::ERROR_ALREADY_EXISTS) return false;
  return key.Create(hRoot, tpKeyPath);
}

}  // namespace

bool RegSetString(std::u16string_view tpKeyPath, std::u16string_view tpName,
                  std::u16string_view tpText, HKEY hRoot) {
  CRegistryKey key;
  // The value is written only if the key opened; the local key closes itself on return in either
  // case.
  return OpenForWrite(key, hRoot, tpKeyPath) && key.SetString(tpName, tpText);
}

bool RegSetDword(std::u16string_view tpKeyPath, std::u16string_view tpName, std::uint32_t dwValue,
                 HKEY hRoot) {
  CRegistryKey key;
  return OpenForWrite(key, hRoot, tpKeyPath) && key.SetDword(tpName, dwValue);
}

std::uint32_t RegGetDword(std::u16string_view tpKeyPath, std::u16string_view tpName, HKEY hRoot) {
  CRegistryKey key;
  std::uint32_t value = 0;
  // Goes through Create, so asking for a value can add the key. A returned 0 may be a stored 0 or
  // a failure; the last error tells them apart only if the caller reset it beforehand, since
  // success leaves it as it was.
  if (!key.Create(hRoot, tpKeyPath) || !key.QueryDword(tpName, &value)) return 0;
  return value;
}

std::u16string RegGetString(std::u16string_view tpKeyPath, std::u16string_view tpName, HKEY hRoot) {
  CRegistryKey key;
  std::u16string text;
  // A value of another type or of more than 511 bytes gives the same empty text as a missing one;
  // unlike CRegistrySettings::ReadString, the stored value is left as it is.
  if (!key.Create(hRoot, tpKeyPath) || !key.QueryString(tpName, kRegStringLimit, &text)) {
    return std::u16string();
  }
  return text;
}
