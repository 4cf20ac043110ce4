/*
 * Drives the registry store through its handle-based calls on a real file. CreateKey and OpenKey
 * turn a root and a path into a handle, and the value calls then work on that handle. Each call
 * returns its code, and failed ones also leave it in the last error and a readable reason in
 * LastRegistryFailure. Opening hands back a store even when the file is unusable; its status tells
 * why, and every later call fails. Several tests end one store and open the file again, to show
 * what has reached the disk.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/wide_string.h"
#include "support/temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<Registry> OpenStore() { return Registry::Open(m_path); }

  // Creates or opens a key that the test expects to get. The store is always given somewhere to
  // put the disposition, even when the caller does not ask for it.
  HKEY Create(Registry& store, std::u16string_view path, std::uint32_t* disposition = nullptr) {
    HKEY key = kNoKey;
    std::uint32_t ignored = 0;
    EXPECT_EQ(store.CreateKey(HKEY_LOCAL_MACHINE, path, u"REG_SZ", &key,
                              disposition ? disposition : &ignored),
              ERROR_SUCCESS);
    return key;
  }

  // Declared before m_path, which is built from it.
  support::TempFolder m_dir{"registry_test"};
  std::string m_path = m_dir.File("registry.db");
};

TEST_F(RegistryTest, CreateKeyMakesParentsAndReportsDisposition) {
  auto store = OpenStore();
  ASSERT_TRUE(store->status().ok()) << store->status().message();
  std::uint32_t disposition = 0;
  HKEY leaf = Create(*store, u"SOFTWARE\\Mirthworks\\Tumbly", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);

  // Parents exist now; other spellings reach the same key.
  HKEY parent = kNoKey;
  EXPECT_EQ(store->OpenKey(HKEY_LOCAL_MACHINE, u"software\\MIRTHWORKS", &parent), ERROR_SUCCESS);
  // Other case and a trailing backslash still give the same handle, not merely an equal key.
  EXPECT_EQ(Create(*store, u"Software\\mirthworks\\TUMBLY\\", &disposition), leaf);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // The parent was made on the way to the leaf, so naming it in CreateKey only opens it.
  EXPECT_EQ(Create(*store, u"SOFTWARE\\Mirthworks", &disposition), parent);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  std::vector<std::u16string> names;
  ASSERT_EQ(store->ListSubkeys(HKEY_LOCAL_MACHINE, &names), ERROR_SUCCESS);
  // One entry, in the spelling used first; the calls in other case neither added nor renamed
  // anything.
  EXPECT_EQ(names, std::vector<std::u16string>{u"SOFTWARE"});

  // The roots are separate trees.
  HKEY user = kNoKey;
  SetLastError(0);
  EXPECT_EQ(store->OpenKey(HKEY_CURRENT_USER, u"SOFTWARE", &user), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, BadKeyPathsAreRefused) {
  auto store = OpenStore();
  // A path may not begin with a backslash or have an empty part in the middle. A name one
  // character over the limit is refused with a different code.
  const struct {
    std::u16string path;
    std::uint32_t code;
  } cases[] = {
      {u"\\SOFTWARE", ERROR_BAD_PATHNAME},
      {u"SOFTWARE\\\\Tumbly", ERROR_BAD_PATHNAME},
      {std::u16string(kMaxKeyNameLength + 1, u'k'), ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    HKEY key = kNoKey;
    std::uint32_t disposition = 0;
    EXPECT_EQ(store->CreateKey(HKEY_LOCAL_MACHINE, c.path, u"", &key, &disposition), c.code);
    EXPECT_EQ(GetLastError(), c.code);
  }
  // The second path has a valid first part, so an empty list shows that paths are checked in full
  // before any parent is made.
  std::vector<std::u16string> names;
  ASSERT_EQ(store->ListSubkeys(HKEY_LOCAL_MACHINE, &names), ERROR_SUCCESS);
  EXPECT_TRUE(names.empty());
}

TEST_F(RegistryTest, ValuesPersistWithTheirTypeAndBytes) {
  {
    // The store goes out of scope with this block, so the values checked below come from the file.
    auto store = OpenStore();
    HKEY key = Create(*store, u"SOFTWARE\\Mirthworks\\Tumbly\\RunParam");
    ASSERT_EQ(store->SetValue(key, u"PROJECT_NAME", REG_SZ, RegSzData(u"TumblyNL")), ERROR_SUCCESS);
    ASSERT_EQ(store->SetValue(key, u"UPDATE_SVR_PORT", REG_DWORD, RegDwordData(8000)),
              ERROR_SUCCESS);
    ASSERT_EQ(store->SetValue(key, u"", REG_BINARY, {}), ERROR_SUCCESS);
  }
  auto store = OpenStore();
  HKEY key = kNoKey;
  ASSERT_EQ(store->OpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Mirthworks\\Tumbly\\RunParam", &key),
            ERROR_SUCCESS);
  RegValue value;
  ASSERT_EQ(store->QueryValue(key, u"project_name", 1000, &value), ERROR_SUCCESS);
  // The lookup ignores case, and the answer carries the name as it was stored.
  EXPECT_EQ(value.name, u"PROJECT_NAME");
  EXPECT_EQ(value.type, REG_SZ);
  EXPECT_EQ(value.data.size(), (8u + 1) * 2);
  EXPECT_EQ(RegSzText(value.data), u"TumblyNL");
  ASSERT_EQ(store->QueryValue(key, u"UPDATE_SVR_PORT", 4, &value), ERROR_SUCCESS);
  EXPECT_EQ(value.type, REG_DWORD);
  // 8000 is 0x1f40, stored low byte first as 40 1f 00 00.
  EXPECT_EQ(value.data, (std::vector<std::uint8_t>{0x40, 0x1f, 0, 0}));
  // A limit of 0 is enough for data of no bytes.
  ASSERT_EQ(store->QueryValue(key, u"", 0, &value), ERROR_SUCCESS);
  EXPECT_EQ(value.type, REG_BINARY);
  EXPECT_TRUE(value.data.empty());
}

TEST_F(RegistryTest, SetReplacesAnyTypeAndKeepsTheFirstSpelling) {
  auto store = OpenStore();
  HKEY key = Create(*store, u"K");
  ASSERT_EQ(store->SetValue(key, u"Port", REG_SZ, RegSzData(u"8000")), ERROR_SUCCESS);
  ASSERT_EQ(store->SetValue(key, u"PORT", REG_DWORD, RegDwordData(9000)), ERROR_SUCCESS);
  std::vector<RegValue> values;
  ASSERT_EQ(store->ListValues(key, &values), ERROR_SUCCESS);
  // The second write hit the same value, so type and data were replaced while the name kept its
  // first spelling.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, u"Port");
  EXPECT_EQ(values[0].type, REG_DWORD);
  EXPECT_EQ(values[0].data, RegDwordData(9000));
}

TEST_F(RegistryTest, QueryFailsOnLongerDataAndMissingValues) {
  auto store = OpenStore();
  HKEY key = Create(*store, u"K");
  ASSERT_EQ(store->SetValue(key, u"Name", REG_SZ, RegSzData(u"abcd")), ERROR_SUCCESS);  // 10 bytes
  RegValue value;
  SetLastError(0);
  // One byte short of the 10 stored. The type is still filled in, but the data stays empty and is
  // not cut to fit.
  EXPECT_EQ(store->QueryValue(key, u"Name", 9, &value), ERROR_MORE_DATA);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(value.type, REG_SZ);
  EXPECT_TRUE(value.data.empty());
  // The limit is inclusive: exactly 10 bytes pass.
  EXPECT_EQ(store->QueryValue(key, u"Name", 10, &value), ERROR_SUCCESS);
  EXPECT_EQ(value.data.size(), 10u);

  EXPECT_EQ(store->QueryValue(key, u"Other", 100, &value), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(store->DeleteValue(key, u"NAME"), ERROR_SUCCESS);
  EXPECT_EQ(store->QueryValue(key, u"Name", 100, &value), ERROR_FILE_NOT_FOUND);
  // Deleting a value that is gone is an error, not a silent success.
  EXPECT_EQ(store->DeleteValue(key, u"Name"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DeleteKeyRemovesTheTreeAndInvalidatesHandles) {
  auto store = OpenStore();
  HKEY top = Create(*store, u"A");
  HKEY leaf = Create(*store, u"A\\B\\C");
  ASSERT_EQ(store->SetValue(leaf, u"v", REG_DWORD, RegDwordData(1)), ERROR_SUCCESS);

  // Without the recursive flag a key that has subkeys is refused.
  EXPECT_EQ(store->DeleteKey(HKEY_LOCAL_MACHINE, u"A", false), ERROR_ACCESS_DENIED);
  EXPECT_EQ(store->DeleteKey(HKEY_LOCAL_MACHINE, u"", true), ERROR_INVALID_PARAMETER);
  // The parent exists but the named key does not. The failed call leaves the parent in place for
  // the deletion below.
  EXPECT_EQ(store->DeleteKey(HKEY_LOCAL_MACHINE, u"A\\X", true), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(store->DeleteKey(HKEY_LOCAL_MACHINE, u"a", true), ERROR_SUCCESS);

  HKEY key = kNoKey;
  EXPECT_EQ(store->OpenKey(HKEY_LOCAL_MACHINE, u"A", &key), ERROR_FILE_NOT_FOUND);
  RegValue value;
  // Handles into the deleted tree get a code of their own, not "not found", and this holds for the
  // nested leaf as well as for the top key.
  EXPECT_EQ(store->QueryValue(leaf, u"v", 4, &value), ERROR_KEY_DELETED);
  EXPECT_EQ(store->SetValue(top, u"v", REG_DWORD, RegDwordData(1)), ERROR_KEY_DELETED);
  // A new key never takes an old key's handle.
  EXPECT_NE(Create(*store, u"A"), top);
}

// Every way a store can be unwritable fails every call, reads included.
TEST_F(RegistryTest, UnwritableStoreFailsEveryCall) {
  {
    auto store = OpenStore();
    // Stored while the file is still writable, then read back at the end.
    ASSERT_EQ(store->SetValue(Create(*store, u"K"), u"v", REG_DWORD, RegDwordData(7)),
              ERROR_SUCCESS);
  }
  // A plain file, so the third case cannot make a folder below it.
  std::ofstream(m_dir.File("plain")) << "x";
  const struct {
    const char* what;
    fs::path chmod_path;  // made read-only first, when set
    std::string store;
  } cases[] = {
      {"read-only file", m_path, m_path},
      {"read-only folder", m_dir.path(), m_path},
      {"folder not creatable", {}, m_dir.File("plain") + "/sub/registry.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.chmod_path.empty()) {
      fs::permissions(c.chmod_path,
                      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    }
    // Opened after the permissions change, since the status is settled at opening.
    auto store = Registry::Open(c.store);
    EXPECT_FALSE(store->status().ok());
    HKEY key = kNoKey;
    std::uint32_t disposition = 0;
    RegValue value;
    EXPECT_EQ(store->OpenKey(HKEY_LOCAL_MACHINE, u"K", &key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(store->CreateKey(HKEY_LOCAL_MACHINE, u"K", u"", &key, &disposition),
              ERROR_ACCESS_DENIED);
    // No key can be opened on such a store, so the value calls use the root handle.
    EXPECT_EQ(store->QueryValue(HKEY_LOCAL_MACHINE, u"v", 4, &value), ERROR_ACCESS_DENIED);
    EXPECT_EQ(store->SetValue(HKEY_LOCAL_MACHINE, u"v", REG_DWORD, RegDwordData(1)),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(store->DeleteKey(HKEY_LOCAL_MACHINE, u"K", true), ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Gives back the owner's write permission so that the next case starts from a writable store
    // and the folder can be removed at the end.
    if (!c.chmod_path.empty()) {
      fs::permissions(c.chmod_path, fs::perms::owner_write, fs::perm_options::add);
    }
  }
  // Nothing was lost by the refused calls.
  auto store = OpenStore();
  // The key made before the cases is still there with its value of 7, although every refused round
  // tried to delete it.
  HKEY key = kNoKey;
  RegValue value;
  ASSERT_EQ(store->OpenKey(HKEY_LOCAL_MACHINE, u"K", &key), ERROR_SUCCESS);
  ASSERT_EQ(store->QueryValue(key, u"v", 4, &value), ERROR_SUCCESS);
  EXPECT_EQ(value.data, RegDwordData(7));
}

// Beside its code, a failed call leaves why it failed, for a person; a
// successful call leaves that as it was.
TEST_F(RegistryTest, AFailedCallLeavesItsReason) {
  auto store = OpenStore();
  HKEY key = kNoKey;
  EXPECT_EQ(store->OpenKey(HKEY_LOCAL_MACHINE, u"Missing", &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(LastRegistryFailure(), "registry store " + m_path + ": no such key or value");
  HKEY made = Create(*store, u"K");
  // Create succeeded in between, and the reason of the earlier failure is still there.
  EXPECT_EQ(LastRegistryFailure(), "registry store " + m_path + ": no such key or value");

  // The file stops being a database under the open store.
  std::ofstream(m_path, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
  // The store was sound when it was opened, so the damage shows only at this call, in its code and
  // its reason.
  EXPECT_EQ(store->SetValue(made, u"v", REG_DWORD, RegDwordData(1)), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(LastRegistryFailure(), "registry store " + m_path + ": file is not a database");

  // A store that fails every call gives its status.
  fs::permissions(m_path, fs::perms::owner_write, fs::perm_options::remove);
  // The file still holds the junk from above, yet the status speaks of read-only: permission is
  // checked before content.
  auto read_only = OpenStore();
  EXPECT_EQ(read_only->SetValue(HKEY_LOCAL_MACHINE, u"v", REG_DWORD, RegDwordData(1)),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(LastRegistryFailure(), read_only->status().message());
  EXPECT_EQ(LastRegistryFailure(), "registry store: " + m_path + " is read-only");
  fs::permissions(m_path, fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(RegistryTest, FileThatIsNoStoreIsCorrupt) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // it is opened as a store.
  std::ofstream(m_path) << std::string(4096, 'x');
  auto store = OpenStore();
  EXPECT_EQ(store->status().message(), "registry store " + m_path + ": not a registry store");
  HKEY key = kNoKey;
  // The code says corrupt here and not access denied, so callers can tell junk from a file they
  // may not write.
  EXPECT_EQ(store->OpenKey(HKEY_LOCAL_MACHINE, u"K", &key), ERROR_REGISTRY_CORRUPT);
}

// Two processes create the same keys and write into them at once: each key
// is created exactly once and no write is lost.
TEST_F(RegistryTest, TwoProcessesWriteAtOnceWithoutLoss) {
  // Has to stay small: the child returns its count plus 1 as an exit status, which holds 8 bits.
  // At most 100 + 1 = 101 fits; counts from 255 up would wrap.
  constexpr int kKeys = 100;
  OpenStore();  // the schema exists before the race
  auto race = [&](std::u16string_view who) {
    // Each process opens its own store after the fork, so no open database is carried over into
    // the child.
    auto store = OpenStore();
    int created = 0;
    for (int i = 0; i < kKeys; ++i) {
      std::uint32_t disposition = 0;
      HKEY key = kNoKey;
      std::u16string path = u"Race\\K" + Utf8ToUtf16(std::to_string(i));
      if (store->CreateKey(HKEY_LOCAL_MACHINE, path, u"", &key, &disposition) != ERROR_SUCCESS ||
          store->SetValue(key, who, REG_DWORD, RegDwordData(static_cast<std::uint32_t>(i))) !=
              ERROR_SUCCESS) {
        // One failed call spoils the whole run, so a lost or refused write cannot pass as a low
        // count.
        return -1;
      }
      created += disposition == REG_CREATED_NEW_KEY ? 1 : 0;
    }
    return created;
  };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves at once. A normal return would run the fixture's clean-up in the child and delete
  // the folder the parent is still using. A result of -1 becomes status 0.
  if (child == 0) ::_exit(race(u"child") + 1);  // 0 means failure
  int created_here = race(u"parent");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Undoes the shift: status 0 turns back into -1 and 41 into 40 keys created.
  int created_there = WEXITSTATUS(status) - 1;
  ASSERT_GE(created_here, 0);
  ASSERT_GE(created_there, 0);
  // Either process may win any key, for example 60 and 40, but the sum must be exact. More would
  // mean a key created twice, fewer one reported as new to neither.
  EXPECT_EQ(created_here + created_there, kKeys);

  auto store = OpenStore();
  for (int i = 0; i < kKeys; ++i) {
    HKEY key = kNoKey;
    std::vector<RegValue> values;
    ASSERT_EQ(store->OpenKey(HKEY_LOCAL_MACHINE, u"Race\\K" + Utf8ToUtf16(std::to_string(i)), &key),
              ERROR_SUCCESS);
    ASSERT_EQ(store->ListValues(key, &values), ERROR_SUCCESS);
    // One value from each process. Fewer would be a lost write, and more would mean that names
    // were doubled.
    ASSERT_EQ(values.size(), 2u) << i;
    // The child's value is expected first whichever process wrote first, so the list must come in
    // name order and not in order of writing.
    EXPECT_EQ(values[0].name, u"child");
    EXPECT_EQ(values[1].data, RegDwordData(static_cast<std::uint32_t>(i)));
  }
}

}  // namespace
}  // namespace platform
