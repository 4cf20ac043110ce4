/*
 * Exercises the writer that stores downloaded bytes in a file, from the start through the writes
 * to the end, along with the messages raised when a step fails. The tests run it on real files in
 * a temporary folder or through a subclass whose Open hands out a handle that takes only a few
 * bytes at a time. Message texts land in the fixture's presenter, so a test can compare the whole
 * list and notice an extra or missing one. Waits between retries are overridden, which keeps the
 * failing cases quick.
 */
#include "filesys/download_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "diag/report_error.h"
#include "platform/wide_string.h"
#include "support/temp_folder.h"

using filesys::CDownloadWriter;
using filesys::CFileHandle;
using filesys::FM_DISK;

namespace {

namespace fs = std::filesystem;

class RecordingPresenter : public diag::ReportPresenter {
 public:
  void ShowMessageBox(std::u16string_view /*caption*/, std::u16string_view text,
                      Icon /*icon*/) override {
    texts.push_back(platform::Utf16ToUtf8(text));
  }
  std::vector<std::string> texts;
};

// A handle that takes at most `per_write` bytes per Write.
class ShortWriteFile final : public CFileHandle {
 public:
  // The sink is borrowed from the ShortWriteWriter. That member is destroyed before the base class
  // part, so Close and destruction here must not touch it.
  ShortWriteFile(std::string* sink, std::size_t per_write) : m_sink(sink), m_per(per_write) {}
  bool Close() override { return true; }
  std::size_t Read(void*, std::size_t, std::size_t) override { return 0; }
  std::size_t Write(const void* buf, std::size_t size, std::size_t count) override {
    // The result counts bytes, which equals an element count only while size is 1. A limit of 0
    // makes no progress at all.
    std::size_t n = std::min(size * count, m_per);
    m_sink->append(static_cast<const char*>(buf), n);
    return n;
  }
  int Seek(std::int32_t, int) override { return 0; }
  std::int64_t GetLength() override { return static_cast<std::int64_t>(m_sink->size()); }
  std::int64_t Tell() override { return 0; }
  bool SetTime(const SYSTEMTIME*) override { return false; }
  bool GetTime(SYSTEMTIME*) override { return false; }

 private:
  std::string* m_sink;
  std::size_t m_per;
};

class ShortWriteWriter : public CDownloadWriter {
 public:
  explicit ShortWriteWriter(std::size_t per_write) : m_per(per_write) {}
  // Path and mode are ignored, so no file appears on disk. Handles from repeated calls would
  // append to the same sink.
  std::unique_ptr<CFileHandle> Open(const char16_t*, const char16_t*) override {
    return std::make_unique<ShortWriteFile>(&sink, m_per);
  }
  void WaitBeforeRetry() override { ++waits; }
  std::string sink;
  int waits = 0;

 private:
  std::size_t m_per;
};

class DownloadWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { diag::SetReportPresenter(&m_presenter); }
  // The presenter is a member of the fixture, so it is unregistered here before it is destroyed;
  // otherwise the registered pointer would dangle.
  void TearDown() override { diag::SetReportPresenter(nullptr); }
  std::u16string Wide(const std::string& name) const { return m_temp.Wide(name); }
  std::string Read(const std::string& name) const { return m_temp.Read(name); }

  support::TempFolder m_temp{"download_writer"};
  // Initialised from m_temp, so it has to stay declared after it.
  const std::string m_dir = m_temp.path().string();
  RecordingPresenter m_presenter;
};

TEST_F(DownloadWriterTest, WritesAFileUnderNewFolders) {
  CDownloadWriter writer;
  EXPECT_EQ(writer.GetFlags(), FM_DISK);
  // Mixes both separators on purpose: tmp\a/b\patch.zip must end up as tmp/a/b/patch.zip, and the
  // file must exist before the first write.
  ASSERT_TRUE(writer.StartFileWrite((Wide("tmp") + u"\\a/b\\patch.zip").c_str()));
  EXPECT_TRUE(fs::exists(m_dir + "/tmp/a/b/patch.zip"));
  EXPECT_EQ(writer.FileWrite("PK\3\4", 4), 4);
  EXPECT_EQ(writer.FileWrite("rest", 4), 4);
  // Zero is also what a failed write returns; the empty message list at the end shows that writing
  // nothing is no failure.
  EXPECT_EQ(writer.FileWrite("", 0), 0);
  ASSERT_TRUE(writer.EndFileWrite());
  EXPECT_EQ(Read("tmp/a/b/patch.zip"), "PK\3\4rest");
  EXPECT_TRUE(m_presenter.texts.empty());
}

// Nothing is written between start and end, so the empty result can only come from discarding the
// old content.
TEST_F(DownloadWriterTest, ExistingFileIsTruncated) {
  std::ofstream(m_dir + "/old.bin") << "a much longer old content";
  CDownloadWriter writer;
  ASSERT_TRUE(writer.StartFileWrite(Wide("old.bin").c_str()));
  ASSERT_TRUE(writer.EndFileWrite());
  EXPECT_EQ(Read("old.bin"), "");
}

TEST_F(DownloadWriterTest, SecondStartClosesTheFirstFile) {
  CDownloadWriter writer;
  ASSERT_TRUE(writer.StartFileWrite(Wide("one").c_str()));
  ASSERT_EQ(writer.FileWrite("first", 5), 5);
  ASSERT_TRUE(writer.StartFileWrite(Wide("two").c_str()));
  // The leftover file is reported, yet the second start still succeeds and later bytes go to the
  // new file.
  EXPECT_EQ(m_presenter.texts, std::vector<std::string>{"m_pfWriting is not NULL"});
  EXPECT_EQ(Read("one"), "first");  // closed, so flushed
  ASSERT_EQ(writer.FileWrite("second", 6), 6);
  ASSERT_TRUE(writer.EndFileWrite());
  EXPECT_EQ(Read("two"), "second");
}

TEST_F(DownloadWriterTest, FailuresAreReportedWithTheirMessages) {
  // A folder already standing under the target name lets the folder step pass and makes the open
  // itself fail.
  fs::create_directories(m_dir + "/folder");
  const std::string native = m_dir + "/folder";
  struct Case {
    // Each call is folded to a bool that is false on failure; for FileWrite that means a count of
    // 0.
    std::function<bool(CDownloadWriter&)> call;
    std::string message;
  } cases[] = {
      {[](CDownloadWriter& w) { return w.StartFileWrite(nullptr); }, "tpFilePath is NULL"},
      {[](CDownloadWriter& w) { return w.StartFileWrite(u"patch.zip"); },
       "MakeFolder Failed[patch.zip]"},
      {[&](CDownloadWriter& w) { return w.StartFileWrite(Wide("folder").c_str()); },
       "tpFilePath[" + native + "] open failed"},
      {[](CDownloadWriter& w) { return w.FileWrite(nullptr, 3) != 0; }, "pBuf is NULL"},
      {[](CDownloadWriter& w) { return w.FileWrite("abc", 3) != 0; }, "m_pfWriting is NULL"},
      {[](CDownloadWriter& w) { return w.EndFileWrite(); }, "m_pfWriting is NULL"},
  };
  for (const auto& c : cases) {
    // A new writer per case, so the write and end cases run with no file started.
    CDownloadWriter writer;
    m_presenter.texts.clear();
    EXPECT_FALSE(c.call(writer)) << c.message;
    // Comparing the whole list demands exactly one message per failure.
    EXPECT_EQ(m_presenter.texts, std::vector<std::string>{c.message});
  }
}

TEST_F(DownloadWriterTest, EndTwiceReportsTheSecond) {
  CDownloadWriter writer;
  ASSERT_TRUE(writer.StartFileWrite(Wide("f").c_str()));
  EXPECT_TRUE(writer.EndFileWrite());
  EXPECT_FALSE(writer.EndFileWrite());
  EXPECT_EQ(m_presenter.texts, std::vector<std::string>{"m_pfWriting is NULL"});
}

TEST_F(DownloadWriterTest, ShortWritesAreRetriedWithTheRest) {
  ShortWriteWriter writer(3);
  ASSERT_TRUE(writer.StartFileWrite(Wide("x").c_str()));
  // The pieces are 3, 3, 3 and 1 bytes, and the result is their sum. A retry that began again at
  // the front would leave 012012 in the sink.
  EXPECT_EQ(writer.FileWrite("0123456789", 10), 10);
  EXPECT_EQ(writer.sink, "0123456789");
  EXPECT_EQ(writer.waits, 3);  // four writes, a wait before each retry
  EXPECT_TRUE(m_presenter.texts.empty());
}

// A real file on a full disk (/dev/full refuses every write with ENOSPC):
// what the stream still buffers goes out only at the end, and a piece
// larger than the buffer fails at once. Either way the player learns the
// file and the reason, and the end is a failure.
TEST_F(DownloadWriterTest, AFullDiskIsToldWithTheFileAndTheReason) {
  // Open stays the real one here; only the pause between retries is removed.
  class NoWaitWriter : public CDownloadWriter {
    void WaitBeforeRetry() override {}
  };
  const std::string path = m_dir + "/TumblyUpdater.exe";
  // The link gives the device an ordinary name in the temporary folder, and the messages are
  // expected to show that name.
  fs::create_symlink("/dev/full", path);
  const std::string full = ": No space left on device";
  {
    NoWaitWriter writer;
    ASSERT_TRUE(writer.StartFileWrite(Wide("TumblyUpdater.exe").c_str()));
    EXPECT_EQ(writer.FileWrite("#!/bin/sh\n", 10), 10);  // buffered
    EXPECT_FALSE(writer.EndFileWrite());
    // Even a failed close lets go of the file, so the writer is not stuck in the writing state.
    EXPECT_FALSE(writer.IsWriting());
    EXPECT_EQ(m_presenter.texts,
              std::vector<std::string>{"tpFilePath[" + path + "] close failed" + full});
  }
  m_presenter.texts.clear();
  {
    NoWaitWriter writer;
    ASSERT_TRUE(writer.StartFileWrite(Wide("TumblyUpdater.exe").c_str()));
    const std::string piece(100000, 'x');
    EXPECT_EQ(writer.FileWrite(piece.data(), static_cast<int>(piece.size())), 0);
    // The failed write leaves the file open, so the end reports its own failure as a second
    // message instead of "m_pfWriting is NULL".
    EXPECT_FALSE(writer.EndFileWrite());
    EXPECT_EQ(m_presenter.texts, (std::vector<std::string>{
                                     "fwrite failed nSize[100000] tpFilePath[" + path + "]" + full,
                                     "tpFilePath[" + path + "] close failed" + full}));
  }
}

TEST_F(DownloadWriterTest, GivesUpAfterAThousandWrites) {
  ShortWriteWriter writer(0);
  ASSERT_TRUE(writer.StartFileWrite(Wide("x").c_str()));
  EXPECT_EQ(writer.FileWrite("0123456789", 10), 0);
  // One wait lies between two neighbouring writes, so there is one fewer than writes; after the
  // last attempt nothing is waited for.
  EXPECT_EQ(writer.waits, CDownloadWriter::kMaxWrites - 1);
  EXPECT_EQ(m_presenter.texts, std::vector<std::string>{"fwrite failed nSize[10]"});
}

}  // namespace
