/*
 * Packs real folders from a temporary directory into an archive with install::PackFolderList, then
 * opens the archive again to compare names and bytes. The fixture holds the file manager,
 * uninstall log, progress recorder, scan list and message recorder, so repeated packings within a
 * test work on the same state. Besides the archive, the tests look at the progress calls, the log
 * entries, the messages shown and what remains on disk. Failures are brought about with real file
 * size limits, permissions and impossible paths, so the expected texts include the system's own
 * reason.
 */
#include "install/folder_packing.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "filesys/file_mgr.h"
#include "filesys/file_pack.h"
#include "filesys/file_pack_format.h"
#include "install/report_recorder.h"
#include "install/uninstall_log.h"
#include "platform/wide_string.h"
#include "support/files.h"
#include "support/temp_folder.h"
#include "support/unprivileged.h"

using filesys::CFileMgr;
using filesys::FilePack;
using filesys::FilePackEntryInfo;
using install::UninstallLog;

namespace {

namespace fs = std::filesystem;
using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

// Stores every progress call as text such as "a.txt 3/4", so one vector comparison covers the
// order, the number of calls and both counters. Nothing clears the list, so calls from several
// packings in one test would add up.
class RecordingPackProgress : public install::PackProgress {
 public:
  void OnPackFile(const std::u16string& tpName, std::uint32_t dwNow, std::uint32_t dwMax) override {
    calls.push_back(Utf16ToUtf8(tpName) + " " + std::to_string(dwNow) + "/" +
                    std::to_string(dwMax));
  }
  std::vector<std::string> calls;
};

// Reads the archive back into a map from entry name to bytes. An archive that does not open gives
// an empty map, which cannot pass for success here because the callers expect at least one entry.
std::map<std::string, std::string> PackContents(const std::string& path) {
  std::map<std::string, std::string> contents;
  FilePack pack;
  if (!pack.Open(Utf8ToUtf16(path).c_str())) return contents;
  for (const FilePackEntryInfo& info : pack.Entries()) {
    auto entry = pack.OpenEntry(info.name.c_str(), u"rb");
    // Filled to the recorded size before reading: if the entry does not open, the zero bytes stay
    // and a non-empty entry fails the comparison.
    std::string bytes(info.size, '\0');
    if (entry) entry->Read(bytes.data(), 1, bytes.size());
    contents[Utf16ToUtf8(info.name)] = bytes;
  }
  return contents;
}

class FolderPackingTest : public ::testing::Test {
 protected:
  // Creates missing parent folders and replaces a file that is already there. The stream is a
  // temporary, closed at the end of its statement, so the bytes are on disk before a packing
  // starts.
  void Put(const std::string& rel, const std::string& bytes) {
    fs::path path = m_dir.path() / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::u16string Path(const std::string& rel) const { return Utf8ToUtf16(m_dir.File(rel)); }
  // Packs to main/data.pak, with folders given relative to the temporary directory. Entry names
  // count from the archive's folder, so main/resource/a.txt is stored as resource/a.txt.
  bool Pack(const std::vector<std::string>& folders) {
    std::vector<std::u16string> list;
    list.reserve(folders.size());
    for (const std::string& folder : folders) list.push_back(Path(folder));
    // The call takes a bare pointer and a count, so the list must outlive it; the temporary path
    // string also lives until the full expression ends.
    return install::PackFolderList(m_files, Path("main/data.pak").c_str(), list.data(), &m_log,
                                   static_cast<int>(list.size()), &m_progress, &m_scan);
  }

  // Declared first and therefore destroyed last, after the file manager and the other members that
  // work with files inside it.
  support::TempFolder m_dir{"folder_packing_test"};
  CFileMgr m_files;
  UninstallLog m_log;
  RecordingPackProgress m_progress;
  std::vector<std::u16string> m_scan;
  install_testing::ReportRecorder m_reports;
};

TEST_F(FolderPackingTest, TwoFoldersPackedWithProgressFilesStayEmptyFoldersGo) {
  Put("main/resource/a.txt", "A");
  Put("main/resource/.cache/c.bin", "C");
  Put("main/resource/Thumbs.db", "T");
  Put("main/script/x/b.lua", "B");
  // The outer folder holds nothing but another folder, so it can go only once the inner one is
  // gone; checking the outer one covers both.
  fs::create_directories(m_dir.path() / "main/script/empty/deeper");
  ASSERT_TRUE(Pack({"main/resource", "main/script"}));
  EXPECT_EQ(PackContents(m_dir.File("main/data.pak")),
            (std::map<std::string, std::string>{{"resource/.cache/c.bin", "C"},
                                                {"resource/Thumbs.db", "T"},
                                                {"resource/a.txt", "A"},
                                                {"script/x/b.lua", "B"}}));
  // The counter runs on across both folders, and the total of 4 is already known at the first
  // call. Names come without their folder.
  EXPECT_EQ(m_progress.calls,
            (std::vector<std::string>{"c.bin 1/4", "Thumbs.db 2/4", "a.txt 3/4", "b.lua 4/4"}));
  EXPECT_TRUE(fs::exists(m_dir.File("main/script/x/b.lua")));
  EXPECT_FALSE(fs::exists(m_dir.File("main/script/empty")));
  EXPECT_EQ(m_log.Files().at(Path("main/data.pak")), UninstallLog::kWritten);
  EXPECT_EQ(m_log.Files().at(Path("main/script/x/b.lua")), UninstallLog::kPacked);
  EXPECT_TRUE(m_reports.shown().empty());
}

TEST_F(FolderPackingTest, PackingAgainReplacesEntriesAndKeepsContent) {
  Put("main/resource/a.txt", "old");
  ASSERT_TRUE(Pack({"main/resource"}));
  Put("main/resource/a.txt", "new");
  ASSERT_TRUE(Pack({"main/resource"}));
  // Nothing is written to the source between the second and third packing, so this run shows that
  // a repeat neither loses the content nor adds a second entry.
  ASSERT_TRUE(Pack({"main/resource"}));
  EXPECT_EQ(PackContents(m_dir.File("main/data.pak")),
            (std::map<std::string, std::string>{{"resource/a.txt", "new"}}));
}

// A packing killed while it wrote resource/b.txt left that record cut off
// (the in-writing size, part of the data); b.txt is still on disk. Packing
// again writes it whole and leaves no copy of the cut-off bytes beside the
// archive: they were a copy of the file on disk.
TEST_F(FolderPackingTest, ARecordCutOffByAKilledPackingIsWrittenAgainWithoutACopy) {
  Put("main/resource/a.txt", "A");
  ASSERT_TRUE(Pack({"main/resource"}));
  Put("main/resource/a.txt", "A");
  Put("main/resource/b.txt", "the whole of b");
  filesys::FilePackHeader header;
  // The size field carries the in-writing mark instead of a length. The record appended below has
  // the full 14-byte name but only 6 of the 14 data bytes ("the wh").
  header.data_size = filesys::kFilePackSizeInWriting;
  const std::string name = "resource/b.txt";
  header.name_length = static_cast<std::uint16_t>(name.size());
  const auto head = filesys::EncodeFilePackHeader(header);
  std::ofstream(m_dir.File("main/data.pak"), std::ios::binary | std::ios::app)
      << std::string(head.begin(), head.end()) << name << "the wh";

  ASSERT_TRUE(Pack({"main/resource"}));
  EXPECT_EQ(PackContents(m_dir.File("main/data.pak")),
            (std::map<std::string, std::string>{{"resource/a.txt", "A"},
                                                {"resource/b.txt", "the whole of b"}}));
  std::vector<std::string> beside;
  // Matching on the prefix catches a copy under any name that begins with the archive's own.
  for (const auto& entry : fs::directory_iterator(m_dir.path() / "main")) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with("data.pak")) beside.push_back(file);
  }
  EXPECT_EQ(beside, std::vector<std::string>{"data.pak"});
}

// The archive's disk takes no more (a file size limit stands in for it):
// the file it could not take is shown with the reason, once, the rest is
// not tried, and every file stays on disk.
TEST_F(FolderPackingTest, AFullDiskIsShownOnceAndTheFilesStay) {
  Put("main/resource/a.bin", std::string(5000, 'a'));
  Put("main/resource/b.bin", std::string(5000, 'b'));
  bool packed = true;
  {
    // The first 5000 bytes fit under 6000, a second 5000 do not. The limit is confined to this
    // block so that it does not apply to the checks after it.
    support::FileSizeLimit limit(6000);  // the files are there; the archive cannot hold both
    packed = Pack({"main/resource"});
  }
  EXPECT_FALSE(packed);
  EXPECT_EQ(m_reports.shown(),
            std::vector<std::string>{m_dir.File("main/resource/b.bin") +
                                     " could not be packed: FilePack : writing the archive "
                                     "failed: File too large"});
  // Progress is reported for a.bin only: the file that failed gets no call, although the total
  // still counts it.
  EXPECT_EQ(m_progress.calls, std::vector<std::string>{"a.bin 1/2"});
  EXPECT_EQ(support::ReadFile(m_dir.File("main/resource/a.bin")), std::string(5000, 'a'));
  EXPECT_EQ(support::ReadFile(m_dir.File("main/resource/b.bin")), std::string(5000, 'b'));
  EXPECT_EQ(m_log.Files().count(Path("main/resource/b.bin")), 0u);
}

TEST_F(FolderPackingTest, UnreadableFileIsShownAndLeftEmpty) {
  Put("main/resource/locked.txt", "secret");
  Put("main/resource/ok.txt", "ok");
  fs::permissions(m_dir.File("main/resource/locked.txt"), fs::perms::none);
  // Permission bits do not stop root from reading, so the packing has to run without privileges.
  // The result and the messages come back as one string, which is compared outside.
  const std::string seen = support::AsUnprivileged(m_dir.path(), [&] {
    std::string out = Pack({"main/resource"}) ? "packed" : "refused";
    for (const std::string& line : m_reports.shown()) out += "\n" + line;
    return out;
  });
  // One unreadable file does not fail the packing: it returns true, and the file's entry is
  // present but empty.
  EXPECT_EQ(seen, "packed\nReadFileOpen[" + m_dir.File("main/resource/locked.txt") + "] Failed");
  EXPECT_EQ(
      PackContents(m_dir.File("main/data.pak")),
      (std::map<std::string, std::string>{{"resource/locked.txt", ""}, {"resource/ok.txt", "ok"}}));
}

TEST_F(FolderPackingTest, RefusalsAreShown) {
  std::u16string folder = Path("main/resource");
  // A folder count of 0 is refused even though the folder pointer is valid.
  EXPECT_FALSE(install::PackFolderList(m_files, Path("main/data.pak").c_str(), &folder, &m_log, 0,
                                       nullptr, &m_scan));
  Put("main/data.pak", "");  // a file where the archive's folder would be
  EXPECT_FALSE(install::PackFolderList(m_files, Path("main/data.pak/inner.pak").c_str(), &folder,
                                       &m_log, 1, nullptr, &m_scan));
  // One message comes from the first call and two from the second, which reports the folder
  // outside the archive's folder and then the archive that could not be opened.
  ASSERT_EQ(m_reports.shown().size(), 3u);
  EXPECT_TRUE(m_reports.shown()[0].ends_with("nFolderCount[0]")) << m_reports.shown()[0];
  // The folder lies outside the archive's folder: it has no name inside.
  EXPECT_EQ(m_reports.shown()[1], "The folder " + m_dir.File("main/resource") +
                                      " is not packed: it does not lie in the folder of " +
                                      m_dir.File("main/data.pak/inner.pak"));
  EXPECT_EQ(m_reports.shown()[2],
            "filePack[" + m_dir.File("main/data.pak/inner.pak") + "] open failed");
}

}  // namespace
