/*
 * Runs the registry key class, the reader, the settings class and the Reg functions against a
 * store file in a temporary folder. The fixture points the process-wide default store at that
 * file, and the functions under test reach it through that default, not through a parameter. Tests
 * plant exact types and bytes with Put, call the function under test, then look at what is stored
 * with Get, so a wrong conversion cannot hide behind its own inverse. Calls that fill in defaults
 * also write, so the order of reads within a test matters.
 */
#include "platform/registry_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/last_error.h"
#include "platform/wide_string.h"
#include "support/temp_folder.h"

namespace {

using platform::HKEY;
using platform::HKEY_LOCAL_MACHINE;
using platform::RegValue;

class RegistrySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::UseRegistryStore(m_path); }
  void TearDown() override { platform::UseRegistryStore(""); }

  // Raw access to the store, beside the functions under test.
  static platform::Registry& Store() { return *platform::DefaultRegistry(); }

  // Stores raw bytes under any type, making the key when it is missing. A failed ASSERT here
  // leaves only this helper; the test that called it goes on.
  static void Put(std::u16string_view key_path, std::u16string_view name, std::uint32_t type,
                  const std::vector<std::uint8_t>& data) {
    HKEY key = platform::kNoKey;
    std::uint32_t disposition = 0;
    ASSERT_EQ(Store().CreateKey(HKEY_LOCAL_MACHINE, key_path, u"", &key, &disposition), 0u);
    ASSERT_EQ(Store().SetValue(key, name, type, data), 0u);
  }

  // SIZE_MAX lifts the size limit, so even data that the functions under test refuse comes back
  // whole. On failure the test is marked failed and an empty RegValue is returned.
  static RegValue Get(std::u16string_view key_path, std::u16string_view name) {
    HKEY key = platform::kNoKey;
    RegValue value;
    EXPECT_EQ(Store().OpenKey(HKEY_LOCAL_MACHINE, key_path, &key), 0u);
    EXPECT_EQ(Store().QueryValue(key, name, SIZE_MAX, &value), 0u);
    return value;
  }

  // Opening does not create, so asking leaves the store as it was.
  static bool KeyExists(std::u16string_view key_path) {
    HKEY key = platform::kNoKey;
    return Store().OpenKey(HKEY_LOCAL_MACHINE, key_path, &key) == 0;
  }

  // Must stay above m_path, whose initialiser calls it; members are initialised in the order they
  // are declared.
  support::TempFolder m_dir{"registry_settings_test"};
  std::string m_path = m_dir.File("registry.db");
};

TEST_F(RegistrySettingsTest, KeyReportsCreatedThenOpened) {
  CRegistryKey key;
  // 0 stands for neither created nor opened, as no Create has run yet.
  EXPECT_EQ(key.GetDisposition(), 0u);
  ASSERT_TRUE(key.Create(HKEY_LOCAL_MACHINE, kRunParamKey));
  EXPECT_EQ(key.GetDisposition(), platform::REG_CREATED_NEW_KEY);
  // Create on an object that is already open is allowed and reports on the new call.
  ASSERT_TRUE(key.Create(HKEY_LOCAL_MACHINE, kRunParamKey));
  EXPECT_EQ(key.GetDisposition(), platform::REG_OPENED_EXISTING_KEY);
  key.Close();
  EXPECT_FALSE(key.IsOpen());
  // Cleared so that the code checked below can only come from SetDword on the closed key.
  platform::SetLastError(0);
  EXPECT_FALSE(key.SetDword(u"x", 1));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
}

TEST_F(RegistrySettingsTest, VersionFromAStoreWithoutVersionListIsZeroAndCreatesTheKey) {
  ASSERT_FALSE(KeyExists(kVersionListKey));
  // Reading a number from a missing key gives 0 and leaves the key behind, but with no value in
  // it, as the listing below shows.
  EXPECT_EQ(RegGetDword(kVersionListKey, u"TumblyNL.main"), 0u);
  ASSERT_TRUE(KeyExists(kVersionListKey));
  std::vector<RegValue> values;
  HKEY key = platform::kNoKey;
  ASSERT_EQ(Store().OpenKey(HKEY_LOCAL_MACHINE, kVersionListKey, &key), 0u);
  ASSERT_EQ(Store().ListValues(key, &values), 0u);
  EXPECT_TRUE(values.empty());
  // The error of the missing value is still there after several successful calls, so success does
  // not reset it.
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);

  ASSERT_TRUE(RegSetDword(kVersionListKey, u"TumblyNL.main", 42));
  // Value names match without regard to case.
  EXPECT_EQ(RegGetDword(kVersionListKey, u"tumblynl.MAIN"), 42u);
  EXPECT_EQ(Get(kVersionListKey, u"TumblyNL.main").data.size(), 4u);
}

TEST_F(RegistrySettingsTest, SetStringReplacesAnotherValueOfAnyType) {
  ASSERT_TRUE(RegSetString(kRunParamKey, kProjectNameValue, u"Other"));
  ASSERT_TRUE(RegSetString(kRunParamKey, kProjectNameValue, u"TumblyNL"));
  EXPECT_EQ(RegGetString(kRunParamKey, kProjectNameValue), u"TumblyNL");
  // Eight characters and the terminator at 2 bytes each, 18 bytes in all.
  EXPECT_EQ(Get(kRunParamKey, kProjectNameValue).data.size(), (8u + 1) * 2);

  ASSERT_TRUE(RegSetDword(kRunParamKey, kProjectNameValue, 5));
  EXPECT_EQ(RegGetString(kRunParamKey, kProjectNameValue), u"");  // a number is no text
  ASSERT_TRUE(RegSetString(kRunParamKey, kProjectNameValue, u"TumblyNL"));
  EXPECT_EQ(Get(kRunParamKey, kProjectNameValue).type, platform::REG_SZ);
  // Text is not parsed as a number, so the read gives 0.
  EXPECT_EQ(RegGetDword(kRunParamKey, kProjectNameValue), 0u);
}

// A port stored as text cannot be read as a number, so the default goes over
// it as REG_DWORD - also when the text is short enough to fit in 4 bytes.
TEST_F(RegistrySettingsTest, ReadDwordWritesTheDefaultOverAWrongValue) {
  // Type 0 means that nothing is stored beforehand. The bytes 78 56 34 12 read as 0x12345678. The
  // text "1" takes 2 bytes and its terminator 2 more, exactly the size of a number, so only the
  // type tells them apart; the five-byte case has the right type and fails on length.
  const struct {
    const char* what;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    std::uint32_t expect;
  } cases[] = {
      {"stored", platform::REG_DWORD, platform::RegDwordData(9000), 9000},
      {"stored low byte first", platform::REG_DWORD, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
      {"text", platform::REG_SZ, platform::RegSzData(u"8000"), 8000},
      {"short text", platform::REG_SZ, platform::RegSzData(u"1"), 8000},
      {"five bytes", platform::REG_DWORD, {1, 0, 0, 0, 0}, 8000},
      {"missing", 0, {}, 8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a subkey named after it. In a shared key the default written by one case
    // would be found by the next, and "missing" would not be missing.
    std::u16string key_path = std::u16string(kRunParamKey) + u"\\" + platform::Utf8ToUtf16(c.what);
    if (c.type != 0) Put(key_path, kUpdateServerPortValue, c.type, c.data);
    CRegistrySettings settings(key_path);
    ASSERT_TRUE(settings.IsOpened());
    EXPECT_EQ(settings.ReadDword(kUpdateServerPortValue, 8000), c.expect);
    // After the read the store holds the returned number as REG_DWORD in every case, whether it
    // was there before or has just been written.
    RegValue stored = Get(key_path, kUpdateServerPortValue);
    EXPECT_EQ(stored.type, platform::REG_DWORD);
    EXPECT_EQ(stored.data, platform::RegDwordData(c.expect));
  }
}

// The 511-byte limit of RegGetString and CRegistrySettings::ReadString.
TEST_F(RegistrySettingsTest, StringsOfAtMost511BytesRead) {
  std::vector<std::uint8_t> odd = platform::RegSzData(std::u16string(255, u'b'));
  odd.resize(511);  // 255 characters and half a terminator
  // Sizes include the terminator: 254 characters make (254 + 1) * 2 = 510 bytes and pass, while
  // 255 make 512, one byte over the limit. With half its terminator cut off the same length fits
  // in 511 and reads as 255 characters. The text with a zero inside is built with an explicit
  // length of 5, and reading stops at the zero.
  const struct {
    const char* what;
    std::vector<std::uint8_t> data;
    std::u16string expect;  // empty: counts as missing
  } cases[] = {
      {"510 bytes", platform::RegSzData(std::u16string(254, u'a')), std::u16string(254, u'a')},
      {"511 bytes", odd, std::u16string(255, u'b')},
      {"512 bytes", platform::RegSzData(std::u16string(255, u'c')), u""},
      {"600 bytes", platform::RegSzData(std::u16string(299, u'd')), u""},
      {"zero inside", platform::RegSzData(std::u16string(u"ab\0cd", 5)), u"ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Put(kRunParamKey, kUpdateServerAddrValue, platform::REG_SZ, c.data);
    // Must run before ReadString below, which writes its default over a value it cannot use.
    EXPECT_EQ(RegGetString(kRunParamKey, kUpdateServerAddrValue), c.expect);

    CRegistrySettings settings(kRunParamKey);
    std::u16string read = settings.ReadString(kUpdateServerAddrValue, u"default.host");
    if (c.expect.empty()) {
      EXPECT_EQ(read, u"default.host");
      EXPECT_EQ(Get(kRunParamKey, kUpdateServerAddrValue).data,
                platform::RegSzData(u"default.host"));
    } else {
      EXPECT_EQ(read, c.expect);
      // A readable value is left byte for byte as it was, even with half a terminator.
      EXPECT_EQ(Get(kRunParamKey, kUpdateServerAddrValue).data, c.data);
    }
  }
}

// An installation path counts as registered only when it fits both the
// 1025-byte limit and the caller's buffer with its terminator.
TEST_F(RegistrySettingsTest, ReaderRefusesPathsLongerThanItsLimitOrTheBuffer) {
  std::vector<std::uint8_t> no_zero(200, 'x');  // 100 characters, no terminator
  // Capacity counts characters, terminator included. 511 characters make 1024 bytes and need 512
  // places; 512 make 1026 and break the byte limit however large the buffer is. Data without a
  // terminator still needs a place for one, so 100 characters fail at capacity 100 and pass at
  // 101.
  const struct {
    const char* what;
    std::vector<std::uint8_t> data;
    std::size_t capacity;
    bool ok;
  } cases[] = {
      {"1024 bytes", platform::RegSzData(std::u16string(511, u'p')), 512, true},
      {"1026 bytes", platform::RegSzData(std::u16string(512, u'p')), 4096, false},
      {"fills the buffer", platform::RegSzData(std::u16string(99, u'p')), 100, true},
      {"over the buffer", platform::RegSzData(std::u16string(100, u'p')), 100, false},
      {"no room for the terminator", no_zero, 100, false},
      {"no terminator, room", no_zero, 101, true},
  };
  CRegistryReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Put(kInstallPathListKey, u"TumblyNL.main", platform::REG_SZ, c.data);
    // Old content shows that a refused read empties the string and does not leave it alone.
    std::u16string path = u"stale";
    EXPECT_EQ(reader.ReadString(&path, c.capacity, kInstallPathListKey, u"TumblyNL.main"), c.ok);
    EXPECT_EQ(path, c.ok ? platform::RegSzText(c.data) : u"");
  }
}

TEST_F(RegistrySettingsTest, ReaderNeverCreatesAKey) {
  CRegistryReader reader;
  std::u16string path;
  EXPECT_FALSE(reader.ReadString(&path, 512, kInstallPathListKey, u"TumblyNL.main"));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(KeyExists(kInstallPathListKey));

  // Now the key and the value exist, but a number is not accepted as a path.
  ASSERT_TRUE(RegSetDword(kInstallPathListKey, u"TumblyNL.main", 1));
  EXPECT_FALSE(reader.ReadString(&path, 512, kInstallPathListKey, u"TumblyNL.main"));
  ASSERT_TRUE(RegSetString(kInstallPathListKey, u"TumblyNL.main", u"/games/TumblyNL"));
  EXPECT_TRUE(reader.ReadString(&path, 512, kInstallPathListKey, u"tumblynl.main"));
  EXPECT_EQ(path, u"/games/TumblyNL");
}

TEST_F(RegistrySettingsTest, ReadOnlyStoreFailsEveryReadAndWrite) {
  // Both values are stored while the file is writable, so the empty results below come from
  // refusal and not from absence.
  ASSERT_TRUE(RegSetString(kInstallPathListKey, u"TumblyNL.main", u"/games/TumblyNL"));
  ASSERT_TRUE(RegSetDword(kVersionListKey, u"Updater", 3));
  std::filesystem::permissions(m_path, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  platform::UseRegistryStore(m_path);  // reopen: the store checks at opening

  CRegistryKey key;
  EXPECT_FALSE(key.Create(HKEY_LOCAL_MACHINE, kVersionListKey));
  // A failed Create reports neither created nor opened.
  EXPECT_EQ(key.GetDisposition(), 0u);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
  // 0 although 3 is stored: a store that cannot be written is not read either.
  EXPECT_EQ(RegGetDword(kVersionListKey, u"Updater"), 0u);
  EXPECT_EQ(RegGetString(kInstallPathListKey, u"TumblyNL.main"), u"");
  EXPECT_FALSE(RegSetDword(kVersionListKey, u"Updater", 4));
  EXPECT_FALSE(RegSetString(kFontsKey, u"Title", u"Title.ttf"));
  std::u16string path;
  EXPECT_FALSE(CRegistryReader().ReadString(&path, 512, kInstallPathListKey, u"TumblyNL.main"));
  CRegistrySettings settings(kRunParamKey);
  EXPECT_FALSE(settings.IsOpened());
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
  // Without an open key the reads fall back to their defaults.
  EXPECT_EQ(settings.ReadDword(kUpdateServerPortValue, 8000), 8000u);
  EXPECT_EQ(settings.ReadString(kProjectNameValue, u"TumblyNL"), u"TumblyNL");
}

// A key keeps the store it was opened on when the default store moves.
TEST_F(RegistrySettingsTest, OpenKeyKeepsItsStore) {
  CRegistrySettings settings(kRunParamKey);
  platform::UseRegistryStore(m_dir.File("other.db"));
  ASSERT_TRUE(settings.WriteDword(kUpdateServerPortValue, 8001));
  // The default is now the other file, where the port was never written; the write above went to
  // the first one.
  EXPECT_EQ(RegGetDword(kRunParamKey, kUpdateServerPortValue), 0u);
  platform::UseRegistryStore(m_path);
  EXPECT_EQ(RegGetDword(kRunParamKey, kUpdateServerPortValue), 8001u);
}

}  // namespace
