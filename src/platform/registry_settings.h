// The updater's registry settings: the keys and values it keeps, and the few
// classes and functions through which all of its registry access goes. They
// work on the process's default store (platform::DefaultRegistry).
//
// Nothing here reports: failures are false, 0, an empty text or the default,
// with the registry's error code left as the thread's last error
// (platform::GetLastError). Every key is opened with full access, creating it
// when missing - except by CRegistryReader - so reading from a missing key
// creates it, and a store that cannot be written fails reads and writes
// alike.
//
// These live in platform rather than app because the install layer's font
// installation writes the registry too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/registry.h"

// Keys, all under HKEY_LOCAL_MACHINE.
inline constexpr std::u16string_view kInstallPathListKey =
    u"SOFTWARE\\Mirthworks\\Tumbly\\InstallPathList";
inline constexpr std::u16string_view kRunParamKey = u"SOFTWARE\\Mirthworks\\Tumbly\\RunParam";
inline constexpr std::u16string_view kVersionListKey = u"SOFTWARE\\Mirthworks\\Tumbly\\VersionList";
inline constexpr std::u16string_view kFontsKey =
    u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";

// Value names of RunParam (PROJECT_NAME also under InstallPathList) and the
// updater's own entry in VersionList. Products use "project.product".
inline constexpr std::u16string_view kProjectNameValue = u"PROJECT_NAME";
inline constexpr std::u16string_view kGameExeNameValue = u"GAME_EXE_NAME";
inline constexpr std::u16string_view kUpdateServerAddrValue = u"UPDATE_SVR_ADDR";
inline constexpr std::u16string_view kUpdateServerPortValue = u"UPDATE_SVR_PORT";
inline constexpr std::u16string_view kUpdaterVersionValue = u"Updater";
// RunParam: the channel the game was installed from (none: live) and the
// installation's random id.
inline constexpr std::u16string_view kInstalledChannelValue = u"UPDATE_CHANNEL";
inline constexpr std::u16string_view kInstallationIdValue = u"INSTALLATION_ID";

// Data limits, in bytes.
inline constexpr std::size_t kRegStringLimit = 511;   // RegGetString, CRegistrySettings
inline constexpr std::size_t kRegReaderLimit = 1025;  // CRegistryReader::ReadString
inline constexpr std::u16string_view kRegKeyClass = u"REG_SZ";

// One open key. Closed until Create succeeds; the destructor closes it.
class CRegistryKey {
 public:
  CRegistryKey() = default;
  ~CRegistryKey() { Close(); }
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;

  // Opens `key_path` below `root`, creating it (and missing keys above it)
  // with the class text "REG_SZ". True when opened or created; the
  // disposition then is REG_CREATED_NEW_KEY (1) or REG_OPENED_EXISTING_KEY
  // (2). An open key is closed first.
  bool Create(platform::HKEY root, std::u16string_view key_path);
  void Close();

  bool IsOpen() const { return m_handle != platform::kNoKey; }
  // 0 before a successful Create.
  std::uint32_t GetDisposition() const { return m_disposition; }

  // Write a value unconditionally, replacing one of any type.
  bool SetString(std::u16string_view tpName, std::u16string_view text);
  bool SetDword(std::u16string_view tpName, std::uint32_t value);

  // A REG_DWORD of exactly 4 bytes. Longer data fails with ERROR_MORE_DATA,
  // any other type with ERROR_UNSUPPORTED_TYPE; *number is then unchanged.
  bool QueryDword(std::u16string_view tpName, std::uint32_t* number);
  // A REG_SZ of at most max_bytes bytes of data (ERROR_MORE_DATA beyond,
  // ERROR_UNSUPPORTED_TYPE for another type). The text ends at its zero
  // character, or after the whole characters read. *text is unchanged on
  // failure.
  bool QueryString(std::u16string_view tpName, std::size_t max_bytes, std::u16string* text);

 private:
  std::shared_ptr<platform::Registry> m_store;
  platform::HKEY m_handle = platform::kNoKey;
  std::uint32_t m_disposition = 0;
};

// A key that stays open for its owner's lifetime.
class CRegistrySettings {
 public:
  // Opens the key, creating it when missing; IsOpened says whether that
  // worked.
  explicit CRegistrySettings(std::u16string_view key_path,
                             platform::HKEY root = platform::HKEY_LOCAL_MACHINE);

  bool IsOpened() const { return m_opened; }

  // The stored REG_DWORD; on any failure the default is written over the
  // value as REG_DWORD and returned.
  std::uint32_t ReadDword(std::u16string_view tpName, std::uint32_t fallback);
  // The stored REG_SZ of at most 511 bytes of data; on any failure
  // (including longer data) the default is written over the value as REG_SZ
  // and returned.
  std::u16string ReadString(std::u16string_view tpName, std::u16string_view fallback);

  bool WriteDword(std::u16string_view tpName, std::uint32_t value);
  bool WriteString(std::u16string_view tpName, std::u16string_view text);

 private:
  CRegistryKey m_key;
  bool m_opened;
};

// Reads a string from an existing key under HKEY_LOCAL_MACHINE; it never
// creates the key. Stateless.
class CRegistryReader {
 public:
  // Reads the REG_SZ value into *buffer, a buffer of capacity characters
  // including the terminating zero: at most 1025 bytes of data and never
  // more than the buffer holds. False - and *buffer empty - when the key or
  // value is missing, the data is longer, or the text would not fit with its
  // terminator.
  bool ReadString(std::u16string* buffer, std::size_t capacity, std::u16string_view key_path,
                  std::u16string_view value_name) const;
};

// Open (create) the key, write the value as REG_SZ / REG_DWORD, close. True
// when written.
bool RegSetString(std::u16string_view key_path, std::u16string_view tpName,
                  std::u16string_view text, platform::HKEY root = platform::HKEY_LOCAL_MACHINE);
bool RegSetDword(std::u16string_view key_path, std::u16string_view tpName, std::uint32_t value,
                 platform::HKEY root = platform::HKEY_LOCAL_MACHINE);

// The stored REG_DWORD, or 0 on any failure; nothing is written (the key is
// created when missing).
std::uint32_t RegGetDword(std::u16string_view key_path, std::u16string_view tpName,
                          platform::HKEY root = platform::HKEY_LOCAL_MACHINE);
// The stored REG_SZ of at most 511 bytes of data, or the empty text on any
// failure.
std::u16string RegGetString(std::u16string_view key_path, std::u16string_view tpName,
                            platform::HKEY root = platform::HKEY_LOCAL_MACHINE);
