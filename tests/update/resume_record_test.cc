/*
 * Checks the small text file kept beside a partial download, from which a later run decides
 * whether it may go on with it. The first test takes one record through writing, reading and
 * deletion together with its download. The second writes the record's text by hand, to fix which
 * texts count as a record and which read as none.
 */
#include "update/resume_record.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.h"
#include "support/temp_folder.h"

namespace update {
namespace {

TEST(ResumeRecordTest, WhatIsWrittenReadsBackAndGoesWithItsDownload) {
  support::TempFolder temp("resume_record");
  const std::string download = temp.File("main");
  support::WriteFile(download, "part");
  // The size is 6 * 2^30 = 6442450944, which does not fit in 32 bits, so a size cut to 32 bits on
  // either way would fail the comparison.
  const ResumeRecord record{"main", 7, "main", 6ULL << 30, "update.tumbly.nl:8000"};
  ASSERT_TRUE(WriteResumeRecord(download, record).ok());
  EXPECT_EQ(ReadResumeRecord(download), record);
  DeleteDownload(download);
  EXPECT_FALSE(std::filesystem::exists(download));
  EXPECT_FALSE(std::filesystem::exists(ResumeRecordPath(download)));
  EXPECT_EQ(ReadResumeRecord(download), std::nullopt);
}

// A record that does not read whole is no record: the download then starts
// afresh rather than going on from bytes of unknown origin.
TEST(ResumeRecordTest, ARecordThatDoesNotReadWholeIsNone) {
  support::TempFolder temp("resume_record");
  const std::string download = temp.File("main");
  // Cut at 30 characters this ends in "file=ma": the value is still a plausible name, but the size
  // and server lines are gone, and that makes it no record.
  const std::string good = "product=main\nversion=7\nfile=main\nsize=100\nserver=h:1\n";
  const struct {
    const char* what;
    std::string text;
    bool reads;
  } cases[] = {
      {"whole", good, true},
      {"a later key", good + "channel=beta\n", true},
      {"a key missing", "product=main\nversion=7\nfile=main\nsize=100\n", false},
      {"size 0", "product=main\nversion=7\nfile=main\nsize=0\nserver=h:1\n", false},
      {"size not a number", "product=main\nversion=7\nfile=main\nsize=1e3\nserver=h:1\n", false},
      {"version past 32 bits",
       "product=main\nversion=4294967296\nfile=main\nsize=100\nserver=h:1\n", false},
      {"a line without =", good + "garbage\n", false},
      {"cut short", good.substr(0, 30), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the record of the one before. The download itself is not written here,
    // as reading a record looks at the record's own text.
    support::WriteFile(ResumeRecordPath(download), c.text);
    EXPECT_EQ(ReadResumeRecord(download).has_value(), c.reads);
  }
}

}  // namespace
}  // namespace update
