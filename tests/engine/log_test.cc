/*
 * Checks the log classes and the two time keepers. Creating a LogManager registers it as the
 * singleton and creates the default log, MF.log, in the current directory. Further logs are
 * created and looked up by name through the manager. The timing tests sleep for known spans and
 * compare the measured time with bounds that tell counted from uncounted intervals.
 */
#include "engine/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/timer.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace Vela3D {
namespace {

namespace fs = std::filesystem;

// Log names are relative, so each test runs inside its own folder. TearDown() goes back to the old
// directory before the members are destroyed and the folder with them. m_temp must be declared
// before m_dir, which is initialised from it.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_old = fs::current_path();
    fs::current_path(m_dir);
  }
  void TearDown() override { fs::current_path(m_old); }
  fs::path m_old;
  support::TempFolder m_temp{"log_test"};
  const fs::path m_dir = m_temp.path();
};

TEST_F(LogTest, ManagerMakesEmptyDefaultLogAndMessagesAppendOneLine) {
  { std::ofstream(m_dir / "MF.log") << "old content"; }
  LogManager manager;
  EXPECT_EQ(LogManager::GetSingletonPtr(), &manager);
  ASSERT_NE(manager.GetDefaultLog(), nullptr);
  EXPECT_EQ(manager.GetDefaultLog(), manager.GetLog(u"MF.log"));
  // The old content is gone as soon as the manager exists, before a message is written.
  EXPECT_EQ(support::ReadFile(m_dir / "MF.log"), "");

  manager.GetDefaultLog()->LogMessage("hello", Log::LML_CRITICAL, true);
  manager.GetDefaultLog()->LogMessage("world", Log::LML_TRIVIAL, true);
  EXPECT_EQ(support::ReadFile(m_dir / "MF.log"), "hello\nworld\n");
}

TEST_F(LogTest, SingletonIsClearedWithTheManager) {
  { LogManager manager; }
  EXPECT_EQ(LogManager::GetSingletonPtr(), nullptr);
}

TEST_F(LogTest, LogWithoutFileNeverTouchesTheFileSystem) {
  LogManager manager;
  Log* quiet = manager.CreateLog(u"quiet.log", false, false, true);
  quiet->LogMessage("x");
  EXPECT_FALSE(fs::exists(m_dir / "quiet.log"));
  EXPECT_EQ(manager.GetDefaultLog(), manager.GetLog(u"MF.log"));
}

TEST_F(LogTest, CreateLogKeepsTheFirstLogOfAName) {
  LogManager manager;
  Log* first = manager.CreateLog(u"a.log", false, false, false);
  first->LogMessage("kept");
  // Asking for an existing name returns that log and leaves its file alone, but the second
  // argument still makes it the default.
  Log* again = manager.CreateLog(u"a.log", true, false, false);
  EXPECT_EQ(again, first);
  EXPECT_EQ(manager.GetDefaultLog(), first);
  EXPECT_EQ(support::ReadFile(m_dir / "a.log"), "kept\n");
  EXPECT_EQ(manager.GetLog(u"A.log"), nullptr);  // names compare exactly
}

TEST_F(LogTest, UnwritableLogFailsSilently) {
  Log log(u"no/such/folder/x.log", false, false);
  log.LogMessage("lost");
  EXPECT_FALSE(log.IsGood());
}

TEST(TimerTest, StoppedTimeIsNotCounted) {
  Timer timer;
  timer.Stop();
  const double at_stop = timer.GetCurTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(timer.GetCurTime(), at_stop);
  timer.Start();
  // The 30 ms asleep would break this bound if stopping did not exclude them.
  EXPECT_LT(timer.GetCurTime() - at_stop, 0.025);
  EXPECT_GE(timer.GetElapsedTime(), 0.0);
}

TEST(StopWatchTest, NestedStartsMeasureFromTheOutermost) {
  StopWatch watch;
  watch.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  watch.Start();
  watch.Stop();  // still running: the first Stop of two only unnests
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  watch.Stop();
  // Both sleeps count: 20 + 20 = 40 ms, less a little for rounding. Measuring from the inner Start
  // or ending at the first Stop would give about 20 ms.
  EXPECT_GE(watch.GetFTime(), 0.039f);
  EXPECT_LT(watch.GetFTime(), 5.0f);
}

TEST(StopWatchTest, HeldIntervalIsNotCounted) {
  StopWatch watch;
  watch.Start();
  watch.Hold();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  watch.Unhold();
  watch.Stop();
  EXPECT_LT(watch.GetFTime(), 0.045f);
  watch.Reset();
  EXPECT_EQ(watch.GetFTime(), 0.0f);
}

}  // namespace
}  // namespace Vela3D
