/*
 * Checks how temporary files are named, created and locked, and which of them a sweep removes. A
 * name carries its writer's process number, and a sweep tells a leftover from a file in use by
 * whether that process still runs, whether the file is older than it, and whether its lock is
 * held. The sweep tests plant files named for gone, live and zombie processes, run a TempFileSweep
 * and then compare the folder and the sweep's counters.
 */
#include "platform/temp_file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "platform/file_system.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using support::WriteFile;

// A process id that was in use and is free now.
pid_t GonePid() {
  // The child has to be reaped before its number counts as gone; until waitpid returns it may
  // still be a zombie. _exit keeps the child from running the test program's exit handlers or
  // flushing its copied streams.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  EXPECT_GT(child, 0);
  EXPECT_EQ(::waitpid(child, nullptr, 0), child);
  return child;
}

// Process 1234 with the default token gives ".mesh.pack.tmp.1234.0123456789abcdef"; other tokens
// keep several files of one process apart.
std::string Name(pid_t pid, const std::string& token = "0123456789abcdef") {
  return ".mesh.pack.tmp." + std::to_string(pid) + "." + token;
}

// Sets the file's modification time an hour back.
void MakeOld(const std::string& path) {
  // An hour puts the file before the start of this test process, as long as the tests have run for
  // less than that.
  const auto now = std::chrono::system_clock::now() - std::chrono::hours(1);
  ASSERT_TRUE(SetModificationTime(
      path, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
}

// The refused rows each miss the form in some part: the leading dot, a target name that is not
// empty, a process number without sign or leading zero, or the token. 4194304 still passes as a
// process number and 4194305 does not.
TEST(TempFileNameTest, OnlyTheTemporaryFormMatches) {
  struct Case {
    const char* name;
    bool ours;
  } const cases[] = {
      {".mesh.pack.tmp.1234.0123456789abcdef", true},
      {".Updater.sh.tmp.4194304.ffffffffffffffff", true},
      {"..hidden.tmp.7.0000000000000000", true},
      // A temporary file of a temporary file: a staged archive written beside.
      {"..mesh.pack.tmp.12.0123456789abcdef.tmp.12.fedcba9876543210", true},
      // What earlier builds wrote beside game archives.
      {".mesh.pack.tmp.1234.987654321", true},
      {".mesh.pack.tmp.1234.staged", true},
      // A player's files, and names close to ours.
      {"foo.tmp.txt", false},
      {".foo.tmp.txt", false},
      {".foo.tmp", false},
      {".foo.tmp.1234", false},
      {".foo.tmp.1234.", false},
      {"foo.tmp.1234.0123456789abcdef", false},
      {"..tmp.1234.0123456789abcdef", false},
      {".foo.tmp.0123.0123456789abcdef", false},
      {".foo.tmp.4194305.0123456789abcdef", false},
      {".foo.tmp.-1.0123456789abcdef", false},
      {".foo.tmp.12a.0123456789abcdef", false},
      {".foo.tmp.1234.0123456789ABCDEF", false},
      {".foo.tmp.1234.0123456789abcdef0", false},
      {".foo.tmp.1234.abc", false},
      {".foo.tmp.1234.12345678901", false},
      {".foo.tmp.1234.0123456789abcdef.txt", false},
      {".foo.TMP.1234.0123456789abcdef", false},
      {".foo.tmp.install", false},
      {".foo.tmp123456789", false},
      {".foo.part", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTempFileName(c.name), c.ours) << c.name;
  }
  pid_t pid = 0;
  ASSERT_TRUE(IsTempFileName(".a.tmp.4321.0123456789abcdef", &pid));
  EXPECT_EQ(pid, 4321);
}

TEST(TempFileNameTest, NamesAreFreshBesideTheTargetAndCarryOurProcess) {
  const std::string first = TempPathBeside("/some/folder/file.dat");
  const std::string second = TempPathBeside("/some/folder/file.dat");
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.starts_with("/some/folder/.file.dat.tmp." + std::to_string(::getpid()) + "."))
      << first;
  pid_t pid = 0;
  EXPECT_TRUE(IsTempFileName(fs::path(first).filename().string(), &pid)) << first;
  EXPECT_EQ(pid, ::getpid());
  EXPECT_TRUE(IsTempFileName(TempPathBeside("bare")));

  // A long name is cut, never inside a character, to fit a file name.
  std::string long_name;
  while (long_name.size() < 250) long_name += "\xc3\xa9";  // é
  // The name is 250 bytes, 125 characters of two bytes. With the leading dot and ".tmp." that is
  // already 256, over the limit of 255 before number and token are added, so the target's part
  // must shrink.
  const std::string cut = fs::path(TempPathBeside("/f/" + long_name)).filename().string();
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(IsTempFileName(cut)) << cut;
  // Measures what stands between the leading dot and ".tmp."; an odd number of bytes would mean
  // half an é.
  EXPECT_EQ(cut.substr(1, cut.find(".tmp.") - 1).size() % 2, 0u) << "a character was cut";
}

class TempFileSweepTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return m_dir.File(name); }
  bool Exists(const std::string& name) const { return m_dir.Exists(name); }

  support::TempFolder m_dir{"temp_file_sweep"};
};

TEST_F(TempFileSweepTest, RemovesWhatNoRunningProcessWritesAndNothingElse) {
  const pid_t gone = GonePid();
  const std::string stale = Name(gone);
  WriteFile(Path(stale), "half an archive");
  WriteFile(Path(Name(gone, "4242")), "an earlier build's");
  // Ours, written since we started: a staged file waiting for its commit.
  const std::string staged = Name(::getpid());
  WriteFile(Path(staged), "staged");
  // Ours by number but older than us: the number was reused.
  const std::string reused = Name(::getpid(), "00000000000000aa");
  WriteFile(Path(reused), "an earlier process's");
  MakeOld(Path(reused));
  // Of a live process started before the file was written.
  const std::string live = Name(::getppid(), "00000000000000bb");
  WriteFile(Path(live), "being written");
  // Not ours at all, and not files.
  for (const char* name : {"foo.tmp.txt", ".foo.tmp.txt", ".foo.tmp.install", ".foo.tmp123"}) {
    WriteFile(Path(name), "the player's");
  }
  // A folder and a link with matching names and a gone process: both must stay, and the link's
  // target must keep its text.
  fs::create_directories(Path(Name(gone, "00000000000000cc")));
  WriteFile(Path("target"), "a file a link leads to");
  fs::create_symlink(Path("target"), Path(Name(gone, "00000000000000dd")));
  // A zombie writes nothing.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  siginfo_t info{};
  // WNOWAIT waits for the child's exit without reaping it, so it is still a zombie during the
  // sweep. The waitpid after the sweep reaps it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  WriteFile(Path(Name(zombie)), "a zombie's");

  TempFileSweep sweep;
  sweep.Folder(m_dir.path().string());
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);

  EXPECT_FALSE(Exists(stale));
  EXPECT_FALSE(Exists(Name(gone, "4242")));
  EXPECT_FALSE(Exists(reused));
  EXPECT_FALSE(Exists(Name(zombie)));
  EXPECT_EQ(sweep.removed(), 4u);
  // 15 + 18 + 20 + 10 = 63 bytes, the contents of the four removed files.
  EXPECT_EQ(sweep.removed_bytes(), std::string("half an archive"
                                               "an earlier build's"
                                               "an earlier process's"
                                               "a zombie's")
                                       .size());
  EXPECT_TRUE(Exists(staged));
  EXPECT_TRUE(Exists(live));
  // Only staged and live count as kept; the player's files, the folder and the link are left alone
  // without being counted.
  EXPECT_EQ(sweep.kept(), 2u);
  for (const char* name : {"foo.tmp.txt", ".foo.tmp.txt", ".foo.tmp.install", ".foo.tmp123"}) {
    EXPECT_TRUE(Exists(name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(Path(Name(gone, "00000000000000cc"))));
  EXPECT_TRUE(fs::is_symlink(Path(Name(gone, "00000000000000dd"))));
  EXPECT_EQ(support::ReadFile(Path("target")), "a file a link leads to");
}

// A lock held is what keeps a file whose name and time alone say it is
// stale: a writer in another process-id namespace, or one that set its
// file's time back.
TEST_F(TempFileSweepTest, ALockedFileIsKeptUntilItsLockIsGone) {
  const std::string path = Path(Name(GonePid()));
  // The name's process is gone, so nothing but the lock speaks for this file. reset() closes the
  // descriptor, which releases the lock, and the next sweep must take the file.
  UniqueFd held = CreateTempFile(path, 0644);
  ASSERT_TRUE(held.valid());
  TempFileSweep().Folder(m_dir.path().string());
  EXPECT_TRUE(fs::exists(path));
  held.reset();
  TempFileSweep().Folder(m_dir.path().string());
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempFileSweepTest, ALiveWritersFileSurvivesASweepInAnotherProcess) {
  WriteFile(Path("settings.ini"), "old");
  auto writer = AtomicFileWriter::Create(Path("settings.ini"));
  ASSERT_TRUE(writer.ok()) << writer.message();
  ASSERT_TRUE(writer->Write("new"));
  // Older than its process by its time: only the lock tells it is live.
  MakeOld(writer->temp_path());
  // A failed expectation in the child would not reach this process, so the child folds its result
  // into the exit status. It leaves by _exit, so its copies of the writer and the fixture are
  // never destroyed and cannot touch files the parent still uses.
  const pid_t sweeper = ::fork();
  if (sweeper == 0) {
    TempFileSweep sweep;
    sweep.Folder(m_dir.path().string());
    ::_exit(sweep.removed() == 0 && sweep.kept() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(sweeper, &status, 0), sweeper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(writer->temp_path()));
  ASSERT_TRUE(writer->Commit());
  EXPECT_EQ(support::ReadFile(Path("settings.ini")), "new");
}

TEST_F(TempFileSweepTest, TreesAreWalkedOnceAndLinksAndOtherTargetsLeftAlone) {
  const pid_t gone = GonePid();
  WriteFile(Path("game/resource/maps/" + Name(gone)), "deep");
  WriteFile(Path("game/" + Name(gone)), "top");
  WriteFile(Path("elsewhere/" + Name(gone)), "behind a link");
  fs::create_directory_symlink(Path("elsewhere"), Path("game/link"));

  TempFileSweep folder_only;
  folder_only.Folder(Path("game"));
  EXPECT_FALSE(Exists("game/" + Name(gone)));
  EXPECT_TRUE(Exists("game/resource/maps/" + Name(gone)));

  // Put back because the first sweep took it. The tree now holds two files to remove, this one and
  // the deep one; the one in elsewhere is reachable from here only through the link and stays.
  WriteFile(Path("game/" + Name(gone)), "top again");
  TempFileSweep tree;
  tree.Tree(Path("game"));
  tree.Tree(Path("game/resource"));  // inside what was walked: not again
  EXPECT_EQ(tree.removed(), 2u);
  EXPECT_FALSE(Exists("game/resource/maps/" + Name(gone)));
  EXPECT_TRUE(Exists("elsewhere/" + Name(gone)));

  // Beside: only the temporary files of the one target.
  WriteFile(Path("fonts/.tumbly.ttf.tmp." + std::to_string(gone) + ".0123456789abcdef"), "ours");
  WriteFile(Path("fonts/.other.ttf.tmp." + std::to_string(gone) + ".0123456789abcdef"), "theirs");
  TempFileSweep beside;
  beside.Beside(Path("fonts/tumbly.ttf"));
  EXPECT_EQ(beside.removed(), 1u);
  EXPECT_TRUE(Exists("fonts/.other.ttf.tmp." + std::to_string(gone) + ".0123456789abcdef"));
}

TEST_F(TempFileSweepTest, CreateTempFileBesideLocksANewFileAndNeverTakesOneOver) {
  auto file = CreateTempFileBeside(Path("a.dat"), 0600);
  ASSERT_TRUE(file.ok()) << file.message();
  EXPECT_EQ(fs::path(file->path).parent_path(), m_dir.path());
  // An flock belongs to an open file description, so this second open conflicts with the writer's
  // lock even within one process. LOCK_NB makes the attempt fail at once instead of waiting.
  UniqueFd other(::open(file->path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the writer holds no lock";
  EXPECT_FALSE(CreateTempFile(file->path, 0600).valid());
  EXPECT_EQ(errno, EEXIST);

  // The folder is not created on the way, and the message names the target rather than the
  // temporary name.
  auto missing = CreateTempFileBeside(Path("no/such/a.dat"), 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(),
            "cannot create a file beside " + Path("no/such/a.dat") + ": No such file or directory");
}

}  // namespace
}  // namespace platform
