/*
 * Checks how the file manager turns an engine path into an open handle: trimming and length limits
 * first, then which of disk, packs and name map the flags let it use. Tests place files or pack
 * entries, open them through the manager and read them back. Each test has its own manager and
 * folder, so flags, packs and mappings do not carry over.
 */
#include "filesys/file_mgr.h"

#include <gtest/gtest.h>

#include <ctime>

#include "filesys/file_pack.h"
#include "platform/file_system.h"
#include "support/temp_folder.h"

using filesys::CFileHandle;
using filesys::CFileMgr;
using filesys::FilePack;
using filesys::FM_DISK;
using filesys::FM_NAMEMAP;
using filesys::FM_PACK;

namespace {

using support::TempFolder;

class FileMgrTest : public ::testing::Test {
 protected:
  // Expects a handle still at its start. Cutting the string to the count Read returns makes a
  // short read show up as shorter text rather than as trailing zero bytes.
  std::string ReadAll(CFileHandle& handle) {
    std::string bytes(static_cast<std::size_t>(handle.GetLength()), '\0');
    bytes.resize(handle.Read(bytes.data(), 1, bytes.size()));
    return bytes;
  }

  TempFolder m_dir{"filesys"};
  CFileMgr m_mgr;
};

TEST_F(FileMgrTest, TrailingWhiteSpaceIsTrimmedAndBlankPathsOpenNothing) {
  m_dir.Write("a.txt", "abc");
  auto handle = m_mgr.Open((m_dir.Wide("a.txt") + u"  \t\r\n").c_str(), u"rb");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(ReadAll(*handle), "abc");
  EXPECT_EQ(m_mgr.Open(u"   ", u"rb"), nullptr);
  EXPECT_EQ(m_mgr.Open(u"", u"rb"), nullptr);
  EXPECT_EQ(m_mgr.Open(nullptr, u"rb"), nullptr);
}

TEST_F(FileMgrTest, PathsOver1023UnitsAreRefusedNotCut) {
  // A path of exactly 1023 units whose trimmed form names a real file opens;
  // one unit more is refused even though trimming would make it fit.
  m_dir.Write("f", "x");
  std::u16string base = m_dir.Wide("f");
  // Needs a base path of at most 1023 units, or the subtraction wraps. A base of 40 units, for
  // example, gets 983 spaces.
  std::u16string fits = base + std::u16string(1023 - base.size(), u' ');
  EXPECT_NE(m_mgr.Open(fits.c_str(), u"rb"), nullptr);
  EXPECT_EQ(m_mgr.Open((fits + u" ").c_str(), u"rb"), nullptr);
}

TEST_F(FileMgrTest, WriteModeCreatesAndBackslashesSeparate) {
  ASSERT_TRUE(CFileMgr::MakeFolder(m_dir.Wide("sub").c_str()));
  // Relies on Wide of an empty name ending in a separator, so that the file lands inside the
  // folder.
  std::u16string path = m_dir.Wide("") + u"sub\\new.bin";
  auto handle = m_mgr.Open(path.c_str(), u"wb+");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->Write("hello", 1, 5), 5u);
  EXPECT_EQ(handle->GetLength(), 5);  // buffered bytes count
  // C streams opened for update need a reposition between writing and reading. Reading one byte
  // from offset 1 gives 'e' and leaves the position at 2.
  EXPECT_EQ(handle->Seek(1, SEEK_SET), 0);
  char c = 0;
  EXPECT_EQ(handle->Read(&c, 1, 1), 1u);
  EXPECT_EQ(c, 'e');
  EXPECT_EQ(handle->Tell(), 2);
  // Takes over the handle and closes it, so the bytes are in the file before it is read by name.
  CFileMgr::CloseDiskFile(std::move(handle));
  EXPECT_EQ(m_dir.Read("sub/new.bin"), "hello");
  CFileMgr::CloseDiskFile(nullptr);  // ignored
}

// On Linux, fopen for reading succeeds on a folder and only the reads fail, so a null handle here
// is not a given.
TEST_F(FileMgrTest, FoldersAreNotOpenedAsFiles) {
  EXPECT_EQ(m_mgr.Open(m_dir.Wide("").c_str(), u"rb"), nullptr);
}

TEST_F(FileMgrTest, DiskTimeIsLocalTimeWithMonthFromOne) {
  m_dir.Write("t", "x");
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 0 is January and is expected back as 1.
  // So late on the 31st, a mix-up with UTC would show 1 February in zones west of it.
  tm.tm_year = 2021 - 1900, tm.tm_mon = 0, tm.tm_mday = 31, tm.tm_hour = 23, tm.tm_min = 59;
  tm.tm_sec = 58, tm.tm_isdst = -1;
  ASSERT_TRUE(platform::SetModificationTime(m_dir.File("t"), std::mktime(&tm)));
  auto handle = m_mgr.Open(m_dir.Wide("t").c_str(), u"rb");
  ASSERT_NE(handle, nullptr);
  SYSTEMTIME st;
  ASSERT_TRUE(handle->GetTime(&st));
  EXPECT_EQ(st.year, 2021);
  EXPECT_EQ(st.month, 1);
  EXPECT_EQ(st.day, 31);
  EXPECT_EQ(st.day_of_week, 0);  // a Sunday
  EXPECT_EQ(st.hour, 23);
  EXPECT_EQ(st.minute, 59);
  EXPECT_EQ(st.second, 58);
  EXPECT_EQ(st.milliseconds, 0);
  EXPECT_FALSE(handle->SetTime(&st));
  handle->Close();
  // st serves only as a one-byte buffer here.
  EXPECT_EQ(handle->Read(&st, 1, 1), 0u);  // closed: does nothing
  EXPECT_FALSE(handle->GetTime(&st));
}

TEST_F(FileMgrTest, SourcesAreSearchedByFlags) {
  auto pack = std::make_unique<FilePack>();
  ASSERT_TRUE(pack->Open(m_dir.Wide("p.pak").c_str()));
  {
    // The block closes the entry before the pack is handed over; an entry still in writing cannot
    // be opened for reading.
    auto entry = pack->OpenEntry(u"data/in_pack.txt", u"wb");
    ASSERT_NE(entry, nullptr);
    entry->Write("packed", 1, 6);
  }
  m_mgr.AddPack(std::move(pack));
  m_dir.Write("data/on_disk.txt", "disk");
  std::u16string disk = m_dir.Wide("data/on_disk.txt");

  m_mgr.SetFlags(FM_DISK);
  EXPECT_EQ(m_mgr.Open(u"data\\in_pack.txt", u"rb"), nullptr);
  EXPECT_NE(m_mgr.Open(disk.c_str(), u"rb"), nullptr);

  m_mgr.SetFlags(FM_PACK);
  EXPECT_EQ(m_mgr.Open(disk.c_str(), u"rb"), nullptr);
  auto handle = m_mgr.Open(u"data\\in_pack.txt", u"rb");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(ReadAll(*handle), "packed");
}

TEST_F(FileMgrTest, NameMapOpensTheMappedPathAndNeverLoops) {
  m_dir.Write("real/a.txt", "mapped");
  m_mgr.SetFlags(FM_DISK | FM_NAMEMAP);
  // A name mapped to a path with the same file name must not loop when that
  // path is missing too.
  m_mgr.AddNameMapping(u"a.txt", m_dir.Wide("real/a.txt"));
  m_mgr.AddNameMapping(u"gone.txt", m_dir.Wide("else/gone.txt"));
  // These two point at each other, so looking up a mapped result again would go round forever.
  m_mgr.AddNameMapping(u"x", u"y");
  m_mgr.AddNameMapping(u"y", u"x");

  // This folder does not exist; the mapping is found by the file name a.txt alone.
  auto handle = m_mgr.Open(u"C:\\nowhere\\a.txt", u"rb");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(ReadAll(*handle), "mapped");
  EXPECT_EQ(m_mgr.Open(u"gone.txt", u"rb"), nullptr);
  EXPECT_EQ(m_mgr.Open(u"x", u"rb"), nullptr);
  // The mappings stay registered, but without the flag they are not consulted.
  m_mgr.SetFlags(FM_DISK);
  EXPECT_EQ(m_mgr.Open(u"nowhere/a.txt", u"rb"), nullptr);
}

}  // namespace
