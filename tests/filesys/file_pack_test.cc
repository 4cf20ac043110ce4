#include "filesys/file_pack.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <vector>

#include "filesys/file_pack_format.h"
#include "platform/compiler_warnings.h"
#include "platform/wide_string.h"
#include "support/files.h"
#include "support/temp_folder.h"

using filesys::FilePack;

namespace {

using support::TempFolder;

// One record as the format lays it out.
std::string Record(const std::string& name, const std::string& data, std::uint16_t date = 0,
                   std::uint16_t time = 0, const std::string& extra = "",
                   std::uint32_t signature = filesys::kFilePackSignature) {
  // The order is header, name, extra field, data, with no padding: Record("a", "alpha") is 16 + 1
  // + 0 + 5 = 22 bytes. The name and extra lengths are 16-bit fields, so neither string may exceed
  // 65535 bytes.
  filesys::FilePackHeader header;
  header.signature = signature;
  header.data_size = static_cast<std::uint32_t>(data.size());
  header.date = date;
  header.time = time;
  header.name_length = static_cast<std::uint16_t>(name.size());
  header.extra_length = static_cast<std::uint16_t>(extra.size());
  auto bytes = filesys::EncodeFilePackHeader(header);
  return std::string(bytes.begin(), bytes.end()) + name + extra + data;
}

class FilePackTest : public ::testing::Test {
 protected:
  std::u16string Archive() const { return m_dir.Wide("test.pak"); }

  // The entry is closed when it goes out of scope, which finishes the record and frees the pack
  // for the next writer. A failed ASSERT leaves only this helper; the calling test goes on.
  void Put(FilePack& pack, const char16_t* name, const std::string& data) {
    auto entry = pack.OpenEntry(name, u"wb");
    ASSERT_NE(entry, nullptr) << platform::Utf16ToUtf8(pack.LastError());
    ASSERT_EQ(entry->Write(data.data(), 1, data.size()), data.size());
  }

  static std::string Get(FilePack& pack, const char16_t* name) {
    auto entry = pack.OpenEntry(name, u"rb");
    if (!entry) return "<none>";
    std::string data(static_cast<std::size_t>(entry->GetLength()), '\0');
    data.resize(entry->Read(data.data(), 1, data.size()));
    return data;
  }

  // Live entries of a fresh reading of the archive, name -> data.
  std::map<std::string, std::string> Contents() {
    // This is a second FilePack on the same file, so callers close their own pack first; otherwise
    // bytes could still be waiting in it. An archive that Open refuses fails here, which is why
    // tests with damaged archives use Listed instead.
    FilePack pack;
    EXPECT_TRUE(pack.Open(Archive().c_str())) << platform::Utf16ToUtf8(pack.LastError());
    std::map<std::string, std::string> contents;
    for (const auto& info : pack.Entries()) {
      contents[platform::Utf16ToUtf8(info.name)] = Get(pack, info.name.c_str());
    }
    return contents;
  }

  TempFolder m_dir{"filesys"};
};

TEST_F(FilePackTest, MissingArchiveIsCreatedEmptyAndFilesRoundTrip) {
  FilePack pack;
  ASSERT_TRUE(pack.Open(Archive().c_str()));
  // There is no archive-wide header: an empty archive has zero bytes, and the file size is the
  // plain sum of its records, here 26 + 32 = 58 after both files are in.
  EXPECT_EQ(std::filesystem::file_size(m_dir.File("test.pak")), 0u);
  EXPECT_TRUE(pack.Entries().empty());
  Put(pack, u"a.txt", "first");
  Put(pack, u"dir\\sub\\b.bin", std::string("\0\1\2", 3));
  // Closed entries read back at once, under the slash name.
  EXPECT_EQ(Get(pack, u"dir/sub/b.bin"), std::string("\0\1\2", 3));
  pack.Close();
  EXPECT_EQ(std::filesystem::file_size(m_dir.File("test.pak")),
            Record("a.txt", "first").size() + Record("dir/sub/b.bin", "...").size());
  EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"a.txt", "first"},
                                                            {"dir/sub/b.bin", {"\0\1\2", 3}}}));
}

// Open reads the records in large pieces; records of every size, with
// headers and names falling across the pieces' edges, and a long name and
// a large record among them, all come back, and a bad signature far in is
// still found.
TEST_F(FilePackTest, ManyRecordsOfEveryLengthReadBackWhole) {
  std::string bytes;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "dir" + std::to_string(i % 7) + "/f" + std::to_string(i);
    // 7919 and 1500 share no factor, so over 3000 rounds each length from 0 to 1499 occurs exactly
    // twice, empty data included. The first lengths are 0, 419 and 838.
    const std::string data(static_cast<std::size_t>((i * 7919) % 1500),
                           static_cast<char>('a' + i % 26));
    bytes += Record(name, data);
    expected[name] = data;
  }
  const std::string long_name(1000, 'n');
  bytes += Record(long_name, "long");
  expected[long_name] = "long";
  bytes += Record("large.bin", std::string(3u << 20, 'L'));
  expected["large.bin"] = std::string(3u << 20, 'L');
  bytes += Record("after", "tail");
  expected["after"] = "tail";
  m_dir.Write("test.pak", bytes);
  const auto contents = Contents();
  EXPECT_EQ(contents.size(), expected.size());
  EXPECT_TRUE(contents == expected);  // not printed: megabytes

  // The record "z" behind the bad one is well formed, but reading stops at the wrong signature, so
  // the entry count below stays at the 3003 good records.
  m_dir.Write("test.pak", bytes + Record("bad", "x", 0, 0, "", 0x12345678) + Record("z", "z"));
  FilePack pack;
  EXPECT_FALSE(pack.Open(Archive().c_str()));
  EXPECT_EQ(pack.Entries().size(), expected.size());
  EXPECT_TRUE(pack.IsReadOnly());
}

TEST_F(FilePackTest, ReplacingMarksTheOldRecordAndAppends) {
  {
    FilePack pack;
    ASSERT_TRUE(pack.Open(Archive().c_str()));
    Put(pack, u"res\\a.txt", "old");
    Put(pack, u"res/a.txt", "newer");
  }
  std::string bytes = m_dir.Read("test.pak");
  std::string first = Record("res/a.txt", "old");
  ASSERT_EQ(bytes.size(), first.size() + Record("res/a.txt", "newer").size());
  // The name begins right after the 16 header bytes. Deleting overwrites just its first character,
  // so the record keeps its length and a reader can still step over it to the next one at offset
  // 28.
  EXPECT_EQ(bytes[16], '|');                   // the old record, deleted
  EXPECT_EQ(bytes.substr(17, 8), "es/a.txt");  // the rest of its name stays
  EXPECT_EQ(bytes.substr(first.size() + 16, 9), "res/a.txt");
  EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"res/a.txt", "newer"}}));
}

TEST_F(FilePackTest, OfTwoLiveRecordsWithOneNameTheEarlierCounts) {
  // FilePack itself would mark the first "x" when writing the second, so the duplicate has to be
  // put together by hand.
  m_dir.Write("test.pak", Record("x", "one") + Record("x", "two") + Record("y", "three"));
  EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"x", "one"}, {"y", "three"}}));
}

// The later record of a name must not come back once the name is removed
// or replaced (fuzz/corpus/file_pack/duplicate-name-*).
TEST_F(FilePackTest, RemovingOrReplacingANameDeletesItsHiddenDuplicatesToo) {
  m_dir.Write("test.pak", Record("x", "one") + Record("x", "two") + Record("y", "three") +
                              Record("y", "four") + Record("y", "five"));
  {
    FilePack pack;
    ASSERT_TRUE(pack.Open(Archive().c_str()));
    // Marking only the first match would uncover "two" as the live "x" at the next Open, and the
    // same would happen with "four" and "five" behind "y".
    EXPECT_TRUE(pack.RemoveEntry(u"x"));
    Put(pack, u"y", "six");
  }
  EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"y", "six"}}));
}

TEST_F(FilePackTest, OpenEntryModes) {
  FilePack pack;
  ASSERT_TRUE(pack.Open(Archive().c_str()));
  Put(pack, u"e", "data");
  // A mode needs b together with r or w, in either case of letter. No accepted mode in this table
  // contains w, since that would replace the entry the later checks read.
  struct Case {
    const char16_t* mode;
    bool opens;
  } cases[] = {{u"rb", true},  {u"RB", true}, {u"r+b", true}, {u"r", false},
               {u"wt", false}, {u"b", false}, {u"", false}};
  for (const auto& c : cases) {
    // The returned handle is a temporary that dies within the statement; if it lived on, the next
    // round would fail with "Already opened".
    EXPECT_EQ(pack.OpenEntry(u"e", c.mode) != nullptr, c.opens) << platform::Utf16ToUtf8(c.mode);
  }
  EXPECT_EQ(pack.OpenEntry(u"missing", u"rb"), nullptr);
  EXPECT_EQ(pack.LastError(), u"A specified filePacked doesn't exist");

  auto reading = pack.OpenEntry(u"e", u"rb");
  ASSERT_NE(reading, nullptr);
  EXPECT_EQ(pack.OpenEntry(u"e", u"rb"), nullptr);
  EXPECT_EQ(pack.LastError(), u"Already opened");
  EXPECT_EQ(reading->Write("x", 1, 1), 0u);  // not the entry in writing

  // The limit of one writer holds for the whole pack, not for each name, while the reader on "e"
  // may stay open beside it. Closing the writer is enough to free the place, even though its
  // handle object still exists.
  auto writing = pack.OpenEntry(u"w1", u"wb");
  ASSERT_NE(writing, nullptr);
  EXPECT_EQ(pack.OpenEntry(u"w2", u"wb"), nullptr);
  EXPECT_EQ(pack.LastError(), u"A filePacked to write is Already opened");
  EXPECT_EQ(pack.OpenEntry(u"w1", u"rb"), nullptr);  // still in writing
  char c;
  EXPECT_EQ(writing->Read(&c, 1, 1), 0u);  // opened without r
  writing->Close();
  EXPECT_NE(pack.OpenEntry(u"w2", u"wb"), nullptr);
}

TEST_F(FilePackTest, NamesThatCannotBeStoredFaithfullyAreRefused) {
  FilePack pack;
  ASSERT_TRUE(pack.Open(Archive().c_str()));
  // Each refusal comes before anything is written: the character outside the code page cannot be
  // stored without changing the name, and the length limit is 1023 units, so 1024 fails and 1023
  // passes below.
  struct Case {
    std::u16string name;
    const char16_t* error;
  } cases[] = {
      {u"\u4E2D.txt", u"FilePack : the name does not fit the ANSI code page"},
      {u"", u"FilePack : a record needs a name"},
      {std::u16string(1024, u'n'), u"FilePack : the name is too long"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack.OpenEntry(c.name.c_str(), u"wb"), nullptr);
    EXPECT_EQ(pack.LastError(), c.error);
  }
  Put(pack, std::u16string(1023, u'n').c_str(), "fits");
  // This character is part of the code page, so the name survives the round trip and Contents
  // shows it in UTF-8 as the two bytes C3 A9.
  Put(pack, u"caf\u00E9.txt", "1252");
  pack.Close();
  EXPECT_EQ(Contents().at("caf\xC3\xA9.txt"), "1252");
}

TEST_F(FilePackTest, SeekRulesForReading) {
  FilePack pack;
  ASSERT_TRUE(pack.Open(Archive().c_str()));
  Put(pack, u"ten", "0123456789");
  // For reading, a position is good from 0 up to one below the length. A seek outside that range
  // returns 1 but still moves: offset 10 of 10 leaves Tell at 10 and -1 leaves it at -1, and reads
  // from there give nothing. From the end, -4 gives position 6 with 4 bytes left.
  struct Case {
    std::int32_t offset;
    int origin;
    int result;
    std::int64_t position;
    std::size_t readable;
  } cases[] = {
      {0, SEEK_SET, 0, 0, 10},  {9, SEEK_SET, 0, 9, 1},  {10, SEEK_SET, 1, 10, 0},
      {-1, SEEK_SET, 1, -1, 0}, {-1, SEEK_END, 0, 9, 1}, {0, SEEK_END, 1, 10, 0},
      {20, SEEK_SET, 1, 20, 0}, {-4, SEEK_END, 0, 6, 4},
  };
  for (const auto& c : cases) {
    // Each case takes a new handle so that it starts at position 0; the previous one is gone by
    // then, as a name can be open only once.
    auto entry = pack.OpenEntry(u"ten", u"rb");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Seek(c.offset, c.origin), c.result) << c.offset << " " << c.origin;
    EXPECT_EQ(entry->Tell(), c.position);
    char buffer[32];
    EXPECT_EQ(entry->Read(buffer, 1, sizeof buffer), c.readable) << c.offset << " " << c.origin;
  }
  auto entry = pack.OpenEntry(u"ten", u"rb");
  // 2 + 3 puts the position at 5, so two elements of two bytes take "5678" and leave the position
  // at 9, with only the "9" remaining.
  entry->Seek(2, SEEK_SET);
  EXPECT_EQ(entry->Seek(3, SEEK_CUR), 0);
  char buffer[4];
  ASSERT_EQ(entry->Read(buffer, 2, 2), 2u);  // whole elements only
  EXPECT_EQ(std::string(buffer, 4), "5678");
  EXPECT_EQ(entry->Read(buffer, 2, 2), 0u);  // one byte left: no whole element
}

TEST_F(FilePackTest, SeekAndWriteForTheEntryInWriting) {
  FilePack pack;
  ASSERT_TRUE(pack.Open(Archive().c_str()));
  auto entry = pack.OpenEntry(u"w", u"wb");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Write("abcdef", 1, 6), 6u);
  // A seek in writing reports success without checking the range, so its result says nothing about
  // whether the next Write will work; the write itself refuses a position before the data.
  EXPECT_EQ(entry->Seek(100, SEEK_SET), 0);  // always 0 while writing
  EXPECT_EQ(entry->Seek(2, SEEK_SET), 0);
  EXPECT_EQ(entry->Write("XY", 1, 2), 2u);  // overwrites, size stays
  EXPECT_EQ(entry->GetLength(), 6);
  // The position is 4 after "XY", so this leads to -6, which would lie in the record's own name
  // and header.
  EXPECT_EQ(entry->Seek(-10, SEEK_CUR), 0);
  EXPECT_EQ(entry->Write("!", 1, 1), 0u);  // never before the entry's data
  entry->Close();
  // The next record has to begin behind all six bytes of "w", not at the position last sought.
  Put(pack, u"next", "n");
  pack.Close();
  EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"w", "abXYef"}, {"next", "n"}}));
}

TEST_F(FilePackTest, TimeKeepsTheSecondInTheLowBits) {
  struct Case {
    std::uint16_t minute, second;
    std::uint16_t stored_time;
    std::uint16_t read_minute, read_second;
  } cases[] = {
      {15, 40, (10 << 11) | (15 << 5) | 40, 15, 8},
      {16, 40, (10 << 11) | (16 << 5) | 40, 17, 8},
      {16, 20, (10 << 11) | (16 << 5) | 20, 16, 20},
  };
  for (const auto& c : cases) {
    FilePack pack;
    ASSERT_TRUE(pack.Open(Archive().c_str()));
    auto entry = pack.OpenEntry(u"t", u"wb");
    ASSERT_NE(entry, nullptr);
    SYSTEMTIME when;
    when.year = 2024, when.month = 3, when.day = 5, when.hour = 10;
    when.minute = c.minute, when.second = c.second;
    ASSERT_TRUE(entry->SetTime(&when));
    entry->Close();
    EXPECT_FALSE(entry->SetTime(&when));  // only while writing
    pack.Close();

    ASSERT_TRUE(pack.Open(Archive().c_str()));
    auto info = pack.Entries().at(0);
    EXPECT_EQ(info.date, ((2024 - 1980) << 9) | (3 << 5) | 5);
    EXPECT_EQ(info.time, c.stored_time);
    auto reading = pack.OpenEntry(u"t", u"rb");
    SYSTEMTIME read;
    ASSERT_TRUE(reading->GetTime(&read));
    EXPECT_EQ(read.year, 2024);
    EXPECT_EQ(read.month, 3);
    EXPECT_EQ(read.day, 5);
    EXPECT_EQ(read.day_of_week, 2);  // a Tuesday
    EXPECT_EQ(read.hour, 10);
    EXPECT_EQ(read.minute, c.read_minute);
    EXPECT_EQ(read.second, c.read_second);
    EXPECT_EQ(read.milliseconds, 0);
  }
}

// A record as a writer leaves it while its entry is open.
std::string InWriting(std::string record) {
  // Only the size field changes; the name and the data bytes stay in place behind it.
  filesys::PutU32(reinterpret_cast<std::uint8_t*>(record.data()) + filesys::kFilePackSizeOffset,
                  filesys::kFilePackSizeInWriting);
  return record;
}

// The crash tails saved beside the archive, file name -> bytes; a name not
// of the form "test.pak.tail-YYYYMMDDTHHMMSSZ" (with "-N" after a clash)
// shows as "<misnamed>".
std::map<std::string, std::string> SavedTails(const TempFolder& dir) {
  static const std::regex tail_name(R"(test\.pak\.tail-\d{8}T\d{6}Z(-\d+)?)");
  std::map<std::string, std::string> tails;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("test.pak.") || name == "test.pak") continue;
    tails[name] = std::regex_match(name, tail_name) ? dir.Read(name) : "<misnamed>";
  }
  return tails;
}

std::vector<std::string> Values(const std::map<std::string, std::string>& map) {
  std::vector<std::string> values;
  values.reserve(map.size());
  for (const auto& [key, value] : map) values.push_back(value);
  return values;
}

// Reads through the pack it is given, so it also works after an Open that returned false but kept
// the records before the damage. An entry that cannot be opened is listed with empty data.
std::map<std::string, std::string> Listed(FilePack& pack) {
  std::map<std::string, std::string> listed;
  for (const auto& info : pack.Entries()) {
    auto entry = pack.OpenEntry(info.name.c_str(), u"rb");
    std::string data(info.size, '\0');
    data.resize(entry ? entry->Read(data.data(), 1, data.size()) : 0);
    listed[platform::Utf16ToUtf8(info.name)] = data;
  }
  return listed;
}

// Cut at every byte: a cut-off header, or the cut-off record a writer was in
// the middle of, is a crash tail that the next record replaces; a complete
// header whose size leads past the end is damage, and nothing is cut away.
TEST_F(FilePackTest, OnlyARecordInWritingOrACutOffHeaderIsACrashTail) {
  const std::string a = Record("a", "alpha"), b = Record("dir/b", "bravo!");
  const std::string c = InWriting(Record("c", std::string(40, 'c')));
  const std::string whole = a + b + c;
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    m_dir.Write("test.pak", whole.substr(0, cut));
    const std::size_t start = cut < a.size()              ? 0
                              : cut < a.size() + b.size() ? a.size()
                                                          : a.size() + b.size();
    const bool tail = cut - start < filesys::kFilePackHeaderSize || start == a.size() + b.size();
    std::map<std::string, std::string> expected;
    if (start > 0) expected["a"] = "alpha";
    if (start > a.size()) expected["dir/b"] = "bravo!";

    FilePack pack;
    EXPECT_EQ(pack.Open(Archive().c_str()), tail);
    EXPECT_EQ(Listed(pack), expected);
    if (!tail) {
      EXPECT_TRUE(pack.IsReadOnly());
      EXPECT_EQ(platform::Utf16ToUtf8(pack.LastError()),
                "FilePack::Open() : the record at offset " + std::to_string(start) +
                    " reaches past the end of the file (data size " +
                    std::to_string(start == 0 ? 5 : 6) + ", file size " + std::to_string(cut) +
                    ")");
      EXPECT_EQ(pack.OpenEntry(u"new", u"wb"), nullptr);
      pack.Close();
      EXPECT_EQ(m_dir.Read("test.pak"), whole.substr(0, cut));
      continue;
    }
    EXPECT_TRUE(SavedTails(m_dir).empty());
    Put(pack, u"new", "N");
    pack.Close();
    // What the new record replaces was saved beside the archive first.
    const std::string cut_away = whole.substr(start, cut - start);
    EXPECT_EQ(Values(SavedTails(m_dir)),
              cut_away.empty() ? std::vector<std::string>{} : std::vector<std::string>{cut_away});
    EXPECT_EQ(pack.SavedTail().path.empty(), cut_away.empty());
    EXPECT_EQ(pack.SavedTail().size, cut_away.size());
    for (const auto& [name, bytes] : SavedTails(m_dir)) {
      EXPECT_EQ(platform::Utf16ToUtf8(pack.SavedTail().path), m_dir.File(name));
      EXPECT_EQ(pack.SavedTail().offset, start);
      std::filesystem::remove(m_dir.File(name));
    }
    // The new record starts where the last complete one ends.
    EXPECT_EQ(m_dir.Read("test.pak").substr(0, start), whole.substr(0, start));
    EXPECT_EQ(m_dir.Read("test.pak").substr(start + 16, 3), "new");
    EXPECT_EQ(std::filesystem::file_size(m_dir.File("test.pak")),
              start + Record("new", "N").size());
    expected["new"] = "N";
    EXPECT_EQ(Contents(), expected);
  }
}

// A record that states the in-writing size is a crash tail only when
// nothing behind it parses as records up to the end of the file: complete
// records there mean its size was damaged, and they must not be cut away.
TEST_F(FilePackTest, RecordInWritingWithCompleteRecordsBehindItIsDamage) {
  const std::string a = Record("a", "alpha"), b = Record("b", "bravo");
  const std::string c = InWriting(Record("c", "charlie"));
  const std::string d = Record("d", "delta"), e = Record("dir/e", "echo"), f = Record("f", "");
  const std::string at_c = std::to_string(a.size() + b.size());
  const std::string at_d = std::to_string(a.size() + b.size() + c.size());
  const std::string damage = "FilePack::Open() : the record at offset " + at_c +
                             " states the size of a record in writing (4294967295), but "
                             "complete records follow it at offset " +
                             at_d;
  const struct {
    const char* what;
    std::string bytes;
    std::string message;  // empty: a crash tail, cut away after it is saved
  } cases[] = {
      {"third of six", a + b + c + d + e + f, damage},
      {"followed by one record", a + b + c + d, damage},
      {"followed by records and a crash tail", a + b + c + d + InWriting(e), damage},
      {"followed by records and a cut-off header", a + b + c + d + e.substr(0, 9), damage},
      {"records behind it cut short", a + b + c + d + e.substr(0, e.size() - 1), ""},
      {"a lone signature behind it", a + b + c + "pak\x1A" + std::string(30, 'x'), ""},
      {"nothing behind it but its own bytes", a + b + c.substr(0, c.size() - 3), ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    for (const auto& [name, bytes] : SavedTails(m_dir)) std::filesystem::remove(m_dir.File(name));
    m_dir.Write("test.pak", t.bytes);
    FilePack pack;
    const std::map<std::string, std::string> before = {{"a", "alpha"}, {"b", "bravo"}};
    if (!t.message.empty()) {
      EXPECT_FALSE(pack.Open(Archive().c_str()));
      EXPECT_EQ(platform::Utf16ToUtf8(pack.LastError()), t.message);
      EXPECT_TRUE(pack.IsReadOnly());
      EXPECT_EQ(Listed(pack), before);
      EXPECT_EQ(pack.OpenEntry(u"new", u"wb"), nullptr);
      EXPECT_FALSE(pack.RemoveEntry(u"a"));
      pack.Close();
      EXPECT_EQ(m_dir.Read("test.pak"), t.bytes);
      EXPECT_TRUE(SavedTails(m_dir).empty());
      continue;
    }
    ASSERT_TRUE(pack.Open(Archive().c_str())) << platform::Utf16ToUtf8(pack.LastError());
    EXPECT_EQ(Listed(pack), before);
    Put(pack, u"new", "N");
    pack.Close();
    EXPECT_EQ(m_dir.Read("test.pak").substr(0, a.size() + b.size()), a + b);
    EXPECT_EQ(std::filesystem::file_size(m_dir.File("test.pak")),
              a.size() + b.size() + Record("new", "N").size());
    EXPECT_EQ(Values(SavedTails(m_dir)),
              std::vector<std::string>{t.bytes.substr(a.size() + b.size())});
    auto expected = before;
    expected["new"] = "N";
    EXPECT_EQ(Contents(), expected);
  }
}

// A caller that writes the named entries again from files it holds may
// have the crash tail of one of them cut without a copy; any other tail is
// still saved by the first new record.
TEST_F(FilePackTest, OnlyATailOfANamedEntryIsDroppedWithoutACopy) {
  const std::string a = Record("a", "alpha");
  const std::string tail = InWriting(Record("dir/c", std::string(40, 'c'))).substr(0, 30);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::u16string> names;
    bool saved;
  };
  const Case cases[] = {
      {"its record is named", a + tail, {u"x", u"dir/c"}, false},
      {"named in native form", a + tail, {u"dir\\c"}, false},
      {"another record is named", a + tail, {u"dir/d", u"c"}, true},
      {"its name was cut off", a + tail.substr(0, 18), {u"dir/c"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_dir.Write("test.pak", c.bytes);
    FilePack pack;
    ASSERT_TRUE(pack.Open(Archive().c_str()));
    ASSERT_TRUE(pack.DropCrashTailOf(c.names));
    Put(pack, u"new", "N");
    pack.Close();
    EXPECT_EQ(Values(SavedTails(m_dir)), c.saved
                                             ? std::vector<std::string>{c.bytes.substr(a.size())}
                                             : std::vector<std::string>{});
    EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"a", "alpha"}, {"new", "N"}}));
    for (const auto& [name, bytes] : SavedTails(m_dir)) std::filesystem::remove(m_dir.File(name));
  }
}

// Each cut-off tail gets a file of its own: one saved in the same second as
// another, or under a name already taken, never replaces what is there.
TEST_F(FilePackTest, SavedTailsNeverReplaceOneAnother) {
  const std::string a = Record("a", "alpha");
  std::vector<std::string> kept;
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  for (std::time_t t = now; t < now + 3; ++t) {
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    m_dir.Write(std::string("test.pak.tail-") + stamp, "taken " + std::string(stamp));
    kept.push_back("taken " + std::string(stamp));
  }
  const std::string first = InWriting(Record("x", "first tail"));
  const std::string second = InWriting(Record("y", "second tail"));
  for (const std::string& tail : {first, second}) {
    m_dir.Write("test.pak", a + tail.substr(0, tail.size() - 2));
    FilePack pack;
    ASSERT_TRUE(pack.Open(Archive().c_str()));
    Put(pack, u"n", "N");
  }
  auto tails = Values(SavedTails(m_dir));
  std::sort(tails.begin(), tails.end());
  kept.push_back(first.substr(0, first.size() - 2));
  kept.push_back(second.substr(0, second.size() - 2));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(tails, kept);
  EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"a", "alpha"}, {"n", "N"}}));
}

// A tail that cannot be saved is not cut: the new record is refused and the
// archive keeps every byte. Root may write anywhere, so this runs as nobody.
TEST_F(FilePackTest, TailThatCannotBeSavedIsNotCut) {
  const std::string bytes = Record("a", "alpha") + InWriting(Record("b", "bravo"));
  m_dir.Write("test.pak", bytes.substr(0, bytes.size() - 1));
  namespace fs = std::filesystem;
  fs::permissions(m_dir.File("test.pak"), fs::perms::all);
  fs::permissions(m_dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    FilePack pack;
    if (!pack.Open(Archive().c_str()) || pack.IsReadOnly()) ::_exit(11);
    // Replacing: the old record is not marked deleted either.
    if (pack.OpenEntry(u"a", u"wb") != nullptr) ::_exit(12);
    const std::string why = platform::Utf16ToUtf8(pack.LastError());
    if (!why.starts_with("FilePack : the cut-off last record cannot be saved beside the archive: "))
      ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::permissions(m_dir.path(), fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10 no nobody, 11 not opened for writing, 12 written, 13 another message";
  EXPECT_EQ(m_dir.Read("test.pak"), bytes.substr(0, bytes.size() - 1));
  EXPECT_TRUE(SavedTails(m_dir).empty());
}

TEST_F(FilePackTest, DamageInTheMiddleKeepsEveryByte) {
  std::string damaged_size = Record("b", "bravo");
  // Offset 4 is the data size. With 70000 in it the walk cannot find "c" and "d", although both
  // are intact; treating this as a crash tail would let the next write destroy them.
  filesys::PutU32(reinterpret_cast<std::uint8_t*>(damaged_size.data()) + 4, 70000);
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {Record("a", "alpha") + damaged_size + Record("c", "charlie") + Record("d", "delta"),
       "FilePack::Open() : the record at offset 22 reaches past the end of the file (data size "
       "70000, file size 90)"},
      {Record("a", "alpha") + "junk",
       "FilePack::Open() : 4 stray bytes at offset 22 after the last record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    m_dir.Write("test.pak", c.bytes);
    FilePack pack;
    EXPECT_FALSE(pack.Open(Archive().c_str()));
    EXPECT_EQ(platform::Utf16ToUtf8(pack.LastError()), c.message);
    EXPECT_TRUE(pack.IsReadOnly());
    EXPECT_EQ(Listed(pack), (std::map<std::string, std::string>{{"a", "alpha"}}));
    EXPECT_EQ(pack.OpenEntry(u"n", u"wb"), nullptr);
    EXPECT_FALSE(pack.RemoveEntry(u"a"));
    pack.Close();
    EXPECT_EQ(m_dir.Read("test.pak"), c.bytes);
  }
}

// Any one damaged byte of a finished archive: adding an entry afterwards
// either appends behind every original byte or, for damage it can see,
// writes nothing at all.
TEST_F(FilePackTest, OneDamagedByteNeverCostsAByte) {
  std::string archive;
  for (const char* name : {"a.txt", "dir/b.txt", "c", "dir/sub/d.bin", "e"}) {
    // The data lengths vary with the bytes gathered so far, starting at 7 and 9, so the records do
    // not fall on regular offsets.
    archive += Record(name, std::string(7 + archive.size() % 13, name[0]), 0x5865, 0x51E8);
  }
  // The fixed seed repeats the same damage on each run, so a failing round can be found again by
  // its trace.
  std::mt19937 rng(12);
  for (int round = 0; round < 500; ++round) {
    std::string damaged = archive;
    const std::size_t at = rng() % damaged.size();
    // The mask lies between 1 and 255 and is never 0, so the chosen byte really changes.
    damaged[at] = static_cast<char>(damaged[at] ^ (1 + rng() % 255));
    SCOPED_TRACE("byte " + std::to_string(at));
    m_dir.Write("test.pak", damaged);
    {
      FilePack pack;
      if (pack.Open(Archive().c_str())) {
        Put(pack, u"new", "N");
      } else {
        EXPECT_EQ(pack.OpenEntry(u"new", u"wb"), nullptr);
      }
    }
    const std::string after = m_dir.Read("test.pak");
    // The size is checked first because a shortened file is the worst outcome; the prefix
    // comparison then covers each original byte, the damaged one included.
    ASSERT_GE(after.size(), damaged.size());
    ASSERT_EQ(after.substr(0, damaged.size()), damaged);
  }
}

// Until the last data byte is in the file the header states the in-writing
// size, never a size that a crash could leave short of its data.
TEST_F(FilePackTest, HeaderStatesTheInWritingSizeUntilTheEntryEnds) {
  // Looks at the file from outside while the pack is still open, so it sees what a crash at this
  // moment would leave. The record is the first in the archive, so its header is at offset 0.
  auto stated = [&] {
    const std::string bytes = m_dir.Read("test.pak");
    return filesys::DecodeFilePackHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()))
        .data_size;
  };
  FilePack pack;
  ASSERT_TRUE(pack.Open(Archive().c_str()));
  auto entry = pack.OpenEntry(u"e", u"wb");
  ASSERT_NE(entry, nullptr);
  const std::string chunk(300000, 'e');  // goes to the file at once
  ASSERT_EQ(entry->Write(chunk.data(), 1, chunk.size()), chunk.size());
  EXPECT_EQ(stated(), filesys::kFilePackSizeInWriting);
  ASSERT_EQ(entry->Write("tail", 1, 4), 4u);
  EXPECT_EQ(stated(), filesys::kFilePackSizeInWriting);
  entry->Close();
  EXPECT_EQ(stated(), chunk.size() + 4);
}

TEST_F(FilePackTest, WrongSignatureKeepsEarlierRecordsAndWritesNothing) {
  const std::string bytes =
      Record("a", "alpha") + Record("b", "bad", 0, 0, "", 0x12345678) + Record("c", "after");
  m_dir.Write("test.pak", bytes);
  FilePack pack;
  EXPECT_FALSE(pack.Open(Archive().c_str()));
  EXPECT_EQ(pack.LastError(), u"FilePack::Open() : Wrong Signature");
  EXPECT_EQ(Get(pack, u"a"), "alpha");
  EXPECT_EQ(Get(pack, u"c"), "<none>");
  EXPECT_TRUE(pack.IsReadOnly());
  EXPECT_EQ(pack.OpenEntry(u"n", u"wb"), nullptr);
  EXPECT_FALSE(pack.RemoveEntry(u"a"));
  pack.Close();
  EXPECT_EQ(m_dir.Read("test.pak"), bytes);
}

TEST_F(FilePackTest, LongNamesAndExtraFieldsAreWalkedPast) {
  m_dir.Write("test.pak", Record(std::string(9000, 'L'), "skipped") +
                              Record("x", "extra", 0, 0, std::string(20000, 'e')) +
                              Record("y", "last"));
  // The record with the 9000-byte name is left out of the listing, but its lengths are still used
  // to reach "x", and the 20000 extra bytes are passed over to find the right data and then "y".
  EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"x", "extra"}, {"y", "last"}}));
}

TEST_F(FilePackTest, HandlesOfRemovedRecordsGoDead) {
  FilePack pack;
  ASSERT_TRUE(pack.Open(Archive().c_str()));
  Put(pack, u"r", "reader data");
  // An open reader does not block replacing its entry; it is cut off from the record instead.
  auto reader = pack.OpenEntry(u"r", u"rb");
  ASSERT_NE(reader, nullptr);
  // Replacing the record must not let the old handle read the new one.
  Put(pack, u"r", "replacement");
  char buffer[32];
  EXPECT_EQ(reader->Read(buffer, 1, sizeof buffer), 0u);
  EXPECT_EQ(reader->GetLength(), 0);
  EXPECT_EQ(reader->Seek(0, SEEK_SET), 1);
  reader->Close();

  auto writer = pack.OpenEntry(u"w", u"wb");
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(writer->Write("part", 1, 4), 4u);
  // Removing the entry in writing also gives up the writer's place, so "after" can be written
  // while the dead handle still exists. Destroying that handle later must not touch the new
  // record.
  EXPECT_TRUE(pack.RemoveEntry(u"w"));
  EXPECT_EQ(writer->Write("more", 1, 4), 0u);
  EXPECT_FALSE(pack.RemoveEntry(u"w"));
  Put(pack, u"after", "A");  // writing is free again
  writer.reset();
  pack.Close();
  EXPECT_EQ(reader->Read(buffer, 1, sizeof buffer), 0u);  // archive closed
  EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"r", "replacement"}, {"after", "A"}}));
}

// Root may write any file, so the check runs in a child as nobody.
// The disk takes no more (a file size limit stands in for it): the
// entry's last bytes go out at its Close, which fails with the reason;
// what the entry holds afterwards is what reached the disk.
TEST_F(FilePackTest, AnEntryTheDiskCannotTakeFailsItsClose) {
  FilePack pack;
  ASSERT_TRUE(pack.Open(Archive().c_str()));
  Put(pack, u"first.txt", "small");
  auto entry = pack.OpenEntry(u"big.bin", u"wb");
  ASSERT_NE(entry, nullptr);
  const std::string big(5000, 'b');
  bool closed = true;
  {
    support::FileSizeLimit limit(1000);
    EXPECT_EQ(entry->Write(big.data(), 1, big.size()), big.size());  // gathered
    closed = entry->Close();
  }
  EXPECT_FALSE(closed);
  EXPECT_EQ(entry->GetError(), EFBIG);
  EXPECT_EQ(platform::Utf16ToUtf8(pack.LastError()),
            "FilePack : writing the archive failed: File too large");
  EXPECT_TRUE(entry->Close());  // closed already
  EXPECT_TRUE(pack.Close());
  auto contents = Contents();
  EXPECT_EQ(contents.at("first.txt"), "small");
  EXPECT_LT(contents.at("big.bin").size(), big.size());
}

// Root may write any file, so the check runs in a child as nobody.
TEST_F(FilePackTest, ArchiveThatCannotBeWrittenOpensReadOnly) {
  m_dir.Write("test.pak", Record("a", "alpha"));
  // The child needs to reach the file through its folder after giving up its rights, so the folder
  // is opened to all and only the archive is write-protected.
  std::filesystem::permissions(m_dir.path().string(), std::filesystem::perms::all);
  std::filesystem::permissions(m_dir.File("test.pak"), std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::group_read |
                                                           std::filesystem::perms::others_read);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to go first, since a process that has given up root may no longer change it.
    // _exit ends the child at once, without destructors or the rest of the test program, and its
    // code tells the parent which step failed.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    FilePack pack;
    if (!pack.Open(Archive().c_str())) ::_exit(11);
    if (!pack.IsReadOnly()) ::_exit(12);
    if (Get(pack, u"a") != "alpha") ::_exit(13);
    if (pack.OpenEntry(u"a", u"wb") != nullptr) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no nobody, 11 not opened, 12 not read-only, 13 not "
                                       "readable, 14 writable";
  EXPECT_EQ(m_dir.Read("test.pak"), Record("a", "alpha"));
}

TEST_F(FilePackTest, UnopenableArchiveFails) {
  FilePack pack;
  // Open creates a missing archive but not the folders leading to it.
  EXPECT_FALSE(pack.Open(m_dir.Wide("no/such/folder/x.pak").c_str()));
  EXPECT_EQ(pack.LastError(), u"FilePack::Open() : Failed to open");
  EXPECT_FALSE(pack.Open(m_dir.Wide("").c_str()));  // a folder
  EXPECT_EQ(pack.OpenEntry(u"a", u"rb"), nullptr);
}

// A writer killed in the middle of an entry leaves an archive that opens
// with every entry it had finished.
TEST_F(FilePackTest, KilledWriterLeavesEveryFinishedEntry) {
  const std::string chunk(8192, 'k');
  // Several rounds: each kill lands at another moment of a write.
  for (int round = 0; round < 16; ++round) {
    // Even rounds kill the writer in the very first record, odd ones behind three finished entries
    // of 10 * 8192 = 81920 bytes.
    const int finished = round % 2 == 0 ? 0 : 3;
    SCOPED_TRACE(round);
    std::filesystem::remove(m_dir.File("test.pak"));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      FilePack pack;
      if (!pack.Open(Archive().c_str())) ::_exit(2);
      for (int i = 0; i < finished; ++i) {
        // The handle closes at the end of each round, which finishes the record; without that the
        // next OpenEntry for writing would be refused.
        auto entry = pack.OpenEntry(platform::Utf8ToUtf16("e" + std::to_string(i)).c_str(), u"wb");
        for (int k = 0; k < 10; ++k) entry->Write(chunk.data(), 1, chunk.size());
      }
      auto entry = pack.OpenEntry(u"unfinished", u"wb");
      entry->Write(chunk.data(), 1, chunk.size());
      (void)!::write(ready[1], "m", 1);
      // Keep writing until killed; bounded in case the parent never kills.
      for (int k = 0; k < 100000; ++k) entry->Write(chunk.data(), 1, 100);
      ::_exit(3);
    }
    ::close(ready[1]);
    // The mark arrives only after the child has started the unfinished entry, so the kill cannot
    // come too early. With the parent's own write end closed, a child that dies before that makes
    // read return 0 instead of blocking.
    char mark = 0;
    ASSERT_EQ(::read(ready[0], &mark, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    // Death by signal shows that the entry was still open when the kill came; a normal exit would
    // mean that Open failed or that the child ran through its whole loop.
    ASSERT_TRUE(WIFSIGNALED(status));

    auto contents = Contents();
    for (int i = 0; i < finished; ++i) {
      UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
      EXPECT_EQ(contents["e" + std::to_string(i)], std::string(10 * chunk.size(), 'k'));
      UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE
    }
    contents.erase("unfinished");  // present or not, depending on the moment
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(finished));
    FilePack pack;
    ASSERT_TRUE(pack.Open(Archive().c_str()));
    // The archive must also take new entries after the crash, not merely be readable.
    Put(pack, u"later", "L");
    pack.Close();
    EXPECT_EQ(Contents().at("later"), "L");
  }
}

}  // namespace

namespace {

TEST_F(FilePackTest, WritesOfEverySizeArriveInOrder) {
  std::string expected;
  FilePack pack;
  ASSERT_TRUE(pack.Open(Archive().c_str()));
  pack.OpenEntry(u"big", u"wb");                // r needs an entry to exist
  auto entry = pack.OpenEntry(u"big", u"rwb");  // read and write: reads see every write
  ASSERT_NE(entry, nullptr);
  std::size_t round = 0;
  // Small and large sizes alternate, so a small write held back in memory has to land before the
  // large one that follows it. Together they make 570444 bytes, and the letter changes with each
  // write, so swapped pieces would show.
  for (std::size_t size : {1u, 8192u, 300000u, 7u, 262144u, 100u}) {
    std::string chunk(size, static_cast<char>('a' + round++));
    ASSERT_EQ(entry->Write(chunk.data(), 1, chunk.size()), chunk.size());
    expected += chunk;
  }
  ASSERT_EQ(entry->Seek(0, SEEK_SET), 0);
  std::string back(expected.size(), '\0');
  EXPECT_EQ(entry->Read(back.data(), 1, back.size()), expected.size());
  EXPECT_EQ(back, expected);
  entry->Close();
  const auto info = pack.Entries().at(0);
  pack.Close();
  // Behind the first, deleted record: the new one, its header stating the
  // exact size once the entry is closed.
  EXPECT_EQ(m_dir.Read("test.pak").substr(Record("big", "").size()),
            Record("big", expected, info.date, info.time));
}

}  // namespace
