#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "delta/delta.h"
#include "install/content_manifest.h"
#include "install/file_writer.h"
#include "install/report_recorder.h"
#include "install/uninstall_log.h"
#include "install/zip_extraction.h"
#include "platform/compiler_warnings.h"
#include "platform/settings.h"
#include "platform/temp_file.h"
#include "platform/wide_string.h"
#include "support/delta_patch.h"
#include "support/patch_fixture.h"
#include "support/temp_folder.h"

using install::CFileProcEvent;
using install::CFileWriter;
using install::UninstallLog;

namespace {

namespace fs = std::filesystem;
using install_testing::Entries;
using install_testing::RawEntry;
using install_testing::RawZipEntry;
using install_testing::ReadFile;
using install_testing::ReadGameArchive;
using install_testing::WriteFile;
using install_testing::WriteGameArchive;
using install_testing::WriteZip;
using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;
using Lines = std::vector<std::string>;

// An entry changed by `change`, for the fields RawEntry leaves alone.
template <typename Change>
RawZipEntry With(RawZipEntry entry, Change change) {
  change(entry);
  return entry;
}

// The bytes of a self-extractor's stub: a script line, then binary.
std::string Stub() {
  std::string stub = "#!/bin/sh\nexec unzip \"$0\"\n";
  for (int i = 0; i < 1500; ++i) stub += static_cast<char>((i * 37 + 11) % 256);
  return stub;
}

class ExtractRecorder : public CFileProcEvent {
 public:
  void NotifyCopy(const char16_t*, std::uint32_t, std::uint32_t) override {}
  void NotifyExtract(const char16_t* archive_path, const char16_t* tpName,
                     std::uint32_t archive_percent, std::uint32_t total_percent) override {
    std::string zip = Utf16ToUtf8(archive_path);
    lines.push_back(zip.substr(zip.rfind('/') + 1) + " " + Utf16ToUtf8(tpName) + " " +
                    std::to_string(archive_percent) + " " + std::to_string(total_percent));
  }
  void NotifyPack(const char16_t*, std::uint32_t, std::uint32_t) override {}
  void NotifyCode4(const char16_t*, std::uint32_t, std::uint32_t) override {}
  Lines lines;
};

class ZipExtractionTest : public ::testing::Test {
 protected:
  fs::path Path(const std::string& rel) const { return m_dir.path() / rel; }
  std::u16string Wide(const std::string& rel) const { return Utf8ToUtf16(Path(rel).string()); }

  // Extracts temp/main into game and temp/maps into game/maps.
  bool Extract() {
    // The two arrays and m_logs run in parallel: index 0 is main with m_logs[0], index 1 is maps
    // with m_logs[1]. A test may leave either zip unwritten.
    std::u16string zips[] = {Wide("temp/main"), Wide("temp/maps")};
    std::u16string targets[] = {Wide("game"), Wide("game/maps")};
    return m_writer.ExtractZips(zips, targets, m_logs, 2);
  }
  // Cuts the game folder and its slash off each path, so "maps/m1=1" stands for a file below
  // game/maps. The order is that of the log's paths, not of extraction: in the first test c comes
  // before data/, though the zip has it last.
  Lines Logged(int i) const {
    Lines out;
    std::string prefix = Path("game").string() + "/";
    for (const auto& [path, value] : m_logs[i].Files()) {
      out.push_back(Utf16ToUtf8(path).substr(prefix.size()) + "=" + std::to_string(value));
    }
    return out;
  }

  // The order of these members matters. The game folder has to exist before m_cwd makes it the
  // working folder, and m_writer takes the address of m_progress, which is therefore declared
  // first. Destruction runs backwards, so m_cwd goes before the folder it refers to.
  support::TempFolder m_dir{"zip_extraction"};
  bool m_made = fs::create_directories(m_dir.path() / "game");
  install_testing::WorkingFolder m_cwd{m_dir.path() / "game"};
  install_testing::ReportRecorder m_reports;
  ExtractRecorder m_progress;
  CFileWriter m_writer{&m_progress};
  UninstallLog m_logs[2];
};

TEST_F(ZipExtractionTest, TwoArchivesAreExtractedWithProgressLoggedAndDeleted) {
  WriteZip(Path("temp/main"), {{"a.txt", "A"}, {"data/", ""}, {"data/b.txt", "B"}, {"c", "C"}});
  WriteZip(Path("temp/maps"), {{"m1", "1"}, {"m2", "2"}, {"sub/m3", "3"}, {"m4", "4"}});
  ASSERT_TRUE(Extract());
  // The first number leaves the current entry out and the second counts it in. For sub/m3, two of
  // four entries are done, which gives 50, and it is the seventh of eight overall: 700 / 8 is
  // 87.5, cut to 87.
  EXPECT_EQ(m_progress.lines,
            (Lines{"main a.txt 0 12", "main data/ 25 25", "main data/b.txt 50 37", "main c 75 50",
                   "maps m1 0 62", "maps m2 25 75", "maps sub/m3 50 87", "maps m4 75 100"}));
  EXPECT_EQ(ReadFile(Path("game/data/b.txt")), "B");
  EXPECT_EQ(ReadFile(Path("game/maps/sub/m3")), "3");
  EXPECT_EQ(Logged(0), (Lines{"a.txt=1", "c=1", "data/=1", "data/b.txt=1"}));
  EXPECT_EQ(Logged(1), (Lines{"maps/m1=1", "maps/m2=1", "maps/m4=1", "maps/sub/m3=1"}));
  EXPECT_FALSE(fs::exists(Path("temp/main")));
  EXPECT_FALSE(fs::exists(Path("temp/maps")));
  EXPECT_TRUE(m_reports.shown().empty());
}

// A zip that is not there is no failure. The total is worked out from main's two entries alone, so
// it still reaches 100.
TEST_F(ZipExtractionTest, MissingArchiveIsLeftOutOfTheCount) {
  WriteZip(Path("temp/main"), {{"a", "A"}, {"b", "B"}});
  ASSERT_TRUE(Extract());
  EXPECT_EQ(m_progress.lines, (Lines{"main a 0 50", "main b 50 100"}));
  EXPECT_FALSE(fs::exists(Path("temp/main")));
}

TEST_F(ZipExtractionTest, EntriesOfAGameArchiveFolderGoIntoTheArchive) {
  WriteGameArchive(Path("game/resource/mesh.pack"), {"sub"}, {{"sub/old.x", "old"}});
  // Once mesh.pack exists, entries below resource/mesh/ belong to it, and a loose file of the same
  // name is not overwritten. It starts out read-only and must end writable with its old text,
  // whereas readonly.txt is truly replaced.
  WriteFile(Path("game/resource/mesh/a.x"), "stale copy on disk");
  fs::permissions(Path("game/resource/mesh/a.x"), fs::perms::owner_read);
  WriteFile(Path("game/readonly.txt"), "old");
  fs::permissions(Path("game/readonly.txt"), fs::perms::owner_read);
  // Routing ignores case: resource/Mesh/SUB/old.x replaces the member sub/old.x, which keeps its
  // spelling in the archive. There is no other.pack, so resource/other/b.x becomes a file on disk.
  WriteZip(Path("temp/main"), {{"resource/mesh/a.x", "mesh a"},
                               {"resource/Mesh/SUB/old.x", "replaced"},
                               {"resource/other/b.x", "on disk"},
                               {"readonly.txt", "new"}});
  ASSERT_TRUE(Extract());
  EXPECT_EQ(ReadGameArchive(Path("game/resource/mesh.pack")),
            (std::map<std::string, std::string>{{"sub/old.x", "replaced"}, {"a.x", "mesh a"}}));
  EXPECT_EQ(ReadFile(Path("game/resource/mesh/a.x")), "stale copy on disk");
  EXPECT_NE(fs::status(Path("game/resource/mesh/a.x")).permissions() & fs::perms::owner_write,
            fs::perms::none);
  // The entry went into the archive, so no folder in the zip's spelling may appear on disk.
  EXPECT_FALSE(fs::exists(Path("game/resource/Mesh")));
  EXPECT_EQ(ReadFile(Path("game/resource/other/b.x")), "on disk");
  EXPECT_EQ(ReadFile(Path("game/readonly.txt")), "new");
  // Members are logged like files, under the path they would have on disk and in the zip's own
  // spelling. Capital M sorts before small m.
  EXPECT_EQ(Logged(0), (Lines{"readonly.txt=1", "resource/Mesh/SUB/old.x=1", "resource/mesh/a.x=1",
                              "resource/other/b.x=1"}));
}

// Over the installation a kept manifest describes, a full package takes
// out what that manifest lists and the package's does not, on disk and in
// the archives, and leaves the player's changed file; a package that does
// not go in whole, or that is not a full package, takes out nothing.
TEST_F(ZipExtractionTest, AFullPackageTakesOutWhatTheKeptManifestListsAndItDoesNot) {
  auto line = [](const std::string& name, const std::string& bytes, bool user = false) {
    return install::ManifestEntry{name, bytes.size(),
                                  install::HashBytes(bytes.data(), bytes.size()), user};
  };
  auto manifest = [](std::uint32_t version, std::vector<install::ManifestEntry> entries) {
    install::ContentManifest m{"main", version, std::move(entries)};
    std::sort(m.entries.begin(), m.entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return m;
  };
  std::vector<std::optional<install::ContentManifest>> kept = {
      manifest(1, {line("Old.txt", "old"), line("keep.txt", "k1"), line("resource/mesh/a.x", "a1"),
                   line("resource/mesh/gone.x", "gone"), line("settings.ini", "volume=50", true),
                   line("notes.ini", "n", true)})};
  const install::ContentManifest now =
      manifest(3, {line("keep.txt", "k3"), line("resource/mesh/a.x", "a3"),
                   line("settings.ini", "volume=50", true)});
  const Entries full = {{"keep.txt", "k3"},
                        {"resource/mesh/a.x", "a3"},
                        {"settings.ini", "volume=50"},
                        {"_manifest.dat", install::FormatManifest(now)}};
  struct Case {
    const char* what;
    Entries entries;
    bool goes_in;
    bool takes_out;
  } const cases[] = {
      {"full package", full, true, true},
      {"fails at its last entry",
       [&] {
         Entries e = full;
         e.emplace_back("blocker/x", "x");
         return e;
       }(),
       false, false},
      {"not a full package", {full[0], full[3]}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The game folder is the working folder: emptied, not removed.
    for (const auto& entry : fs::directory_iterator(Path("game"))) fs::remove_all(entry.path());
    WriteGameArchive(Path("game/resource/mesh.pack"), {}, {{"a.x", "a1"}, {"gone.x", "gone"}});
    WriteFile(Path("game/old.txt"), "old");
    WriteFile(Path("game/keep.txt"), "k1");
    WriteFile(Path("game/settings.ini"), "volume=90");
    WriteFile(Path("game/notes.ini"), "n");
    WriteFile(Path("game/mine.txt"), "the player's");
    WriteFile(Path("game/blocker"), "a file where the package wants a folder");
    WriteZip(Path("temp/main"), c.entries);
    std::u16string zips[] = {Wide("temp/main")};
    std::u16string targets[] = {Wide("game")};
    EXPECT_EQ(m_writer.ExtractZips(zips, targets, m_logs, 1, nullptr, &kept), c.goes_in);
    EXPECT_EQ(fs::exists(Path("game/old.txt")), !c.takes_out);
    EXPECT_EQ(ReadGameArchive(Path("game/resource/mesh.pack")).count("gone.x"),
              c.takes_out ? 0u : 1u);
    EXPECT_EQ(ReadFile(Path("game/keep.txt")), c.goes_in ? "k3" : "k1");
    EXPECT_FALSE(fs::exists(Path("game/resource/mesh")));
    EXPECT_EQ(ReadFile(Path("game/settings.ini")), "volume=90");
    EXPECT_EQ(ReadFile(Path("game/notes.ini")), "n");  // a player's file is never taken out
    EXPECT_EQ(ReadFile(Path("game/mine.txt")), "the player's");
  }
  // Without a kept manifest nothing is taken out.
  WriteFile(Path("game/old.txt"), "old");
  WriteZip(Path("temp/main"), full);
  std::u16string zips[] = {Wide("temp/main")};
  std::u16string targets[] = {Wide("game")};
  ASSERT_TRUE(m_writer.ExtractZips(zips, targets, m_logs, 1));
  EXPECT_TRUE(fs::exists(Path("game/old.txt")));
}

TEST_F(ZipExtractionTest, ThumbsDbAndNamesLeadingOutAreSkippedUnlogged) {
  // Two kinds of skipping: Thumbs.db in any mix of case is dropped without a word, while a name
  // that leads out is reported. What counts is where the whole path ends, so sub/../kept is
  // accepted as kept, but sub/../../escape2 climbs above the target.
  WriteZip(Path("temp/main"), {{"Thumbs.db", "t"},
                               {"folder/THUMBS.DB", "t"},
                               {"../escape", "e"},
                               {"/abs", "a"},
                               {"c:/drive", "d"},
                               {"sub/../../escape2", "e"},
                               {"sub/../kept", "k"}});
  ASSERT_TRUE(Extract());
  // Skipped entries still send their progress notice, so all seven are counted.
  EXPECT_EQ(m_progress.lines.size(), 7u);
  EXPECT_EQ(Logged(0), (Lines{"kept=1"}));
  EXPECT_EQ(ReadFile(Path("game/kept")), "k");
  // The name is resolved before anything is written, so the sub that .. cancels is never made.
  EXPECT_FALSE(fs::exists(Path("game/sub")));
  EXPECT_FALSE(fs::exists(Path("escape")));
  EXPECT_FALSE(fs::exists(Path("escape2")));
  EXPECT_FALSE(fs::exists(Path("game/Thumbs.db")));
  EXPECT_FALSE(fs::exists(Path("game/folder/THUMBS.DB")));
  Lines expected;
  for (const char* name : {"../escape", "/abs", "c:/drive", "sub/../../escape2"}) {
    expected.push_back(std::string("Entry \"") + name + "\" of " + Path("temp/main").string() +
                       " is skipped: it leads outside its folder");
  }
  EXPECT_EQ(m_reports.shown(), expected);
}

// A file of that name would be taken for what a killed run left and swept:
// the patch does not go in (nothing of it is lost unsaid); a player's
// look-alike name is installed as any other.
TEST_F(ZipExtractionTest, AnEntryNamedAsATemporaryFileFailsThePatch) {
  const std::string temporary = "data/.level.dat.tmp.1234.0123456789abcdef";
  WriteZip(Path("temp/main"), {{"data/level.tmp.txt", "kept"}, {temporary, "x"}});
  EXPECT_FALSE(Extract());
  EXPECT_FALSE(fs::exists(Path("game/" + temporary)));
  EXPECT_FALSE(fs::exists(Path("game/data/level.tmp.txt")));
  EXPECT_EQ(
      m_reports.shown(),
      Lines{"Zip Extract failed [" + Path("temp/main").string() + "-0\r\nEntry \"" + temporary +
            "\" cannot be written: the name is one the install uses for its own "
            "files"});
  m_reports.clear();
  WriteZip(Path("temp/main"), {{"data/level.tmp.txt", "kept"}});
  ASSERT_TRUE(Extract());
  EXPECT_EQ(ReadFile(Path("game/data/level.tmp.txt")), "kept");
  EXPECT_TRUE(m_reports.shown().empty());
}

// What makers write for one tree: "./" in front, doubled or backslash
// separators. The name is normalised before it is routed or written.
TEST_F(ZipExtractionTest, NamesAreNormalisedBeforeRoutingAndExtraction) {
  WriteGameArchive(Path("game/resource/mesh.pack"), {"sub"}, {{"sub/old.x", "old"}});
  install_testing::WriteRawZip(
      Path("temp/main"),
      {RawEntry("./"), RawEntry("./resource/"), RawEntry("./resource/mesh/"),
       RawEntry("./resource/mesh/sub/"), RawEntry("./resource/mesh/a.x", "A"),
       RawEntry("resource\\mesh\\sub\\old.x", "B"), RawEntry("data//deep/./c.txt", "C"),
       RawEntry("data\\d.txt", "D"), RawEntry("./e.txt", "E")});
  ASSERT_TRUE(Extract());
  // The backslash name resource\mesh\sub\old.x has to reach the member sub/old.x, which works only
  // if separators are unified before the archive is chosen.
  EXPECT_EQ(ReadGameArchive(Path("game/resource/mesh.pack")),
            (std::map<std::string, std::string>{{"sub/old.x", "B"}, {"a.x", "A"}}));
  EXPECT_EQ(ReadFile(Path("game/data/deep/c.txt")), "C");
  EXPECT_EQ(ReadFile(Path("game/data/d.txt")), "D");
  EXPECT_EQ(ReadFile(Path("game/e.txt")), "E");
  // The folders the archive holds are not made on disk.
  EXPECT_FALSE(fs::exists(Path("game/resource/mesh")));
  EXPECT_TRUE(m_reports.shown().empty());
}

TEST_F(ZipExtractionTest, RefusedFirstArchiveIsShownDeletedAndNothingIsExtracted) {
  // A stub in front, and offsets moved by more than its length: the
  // directory would lie past the end record, where the file has none.
  const std::string stub = Stub();
  WriteZip(Path("temp/plain"), {{"a.txt", "A"}, {"b.txt", "B"}});
  const std::string plain = ReadFile(Path("temp/plain"));
  const std::size_t end = plain.rfind("PK\x05\x06");
  const std::uint32_t directory_size =
      static_cast<std::uint8_t>(plain[end + 12]) | static_cast<std::uint8_t>(plain[end + 13]) << 8;
  const std::uint32_t directory_offset =
      static_cast<std::uint8_t>(plain[end + 16]) | static_cast<std::uint8_t>(plain[end + 17]) << 8;
  install_testing::WriteRawZip(Path("temp/plain64"), {RawEntry("a.txt", "A")}, true);
  const std::string plain64 = ReadFile(Path("temp/plain64"));
  const std::size_t end64 = plain64.rfind("PK\x06\x06");
  const std::string directory64_size = std::to_string(end64 - plain64.find("PK\x01\x02"));
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string reason;
  } const cases[] = {
      {"damaged", [](const fs::path& p) { WriteFile(p, "PK\x03\x04 not really a zip"); },
       "Not a zip archive"},
      {"duplicate names",
       [](const fs::path& p) {
         WriteZip(p, {{"a/x", "1"}, {"A/X", "2"}});
       },
       "The entries \"a/x\" and \"A/X\" name the same file"},
      {"duplicate once normalised",
       [](const fs::path& p) {
         WriteZip(p, {{"./a/x", "1"}, {"a//x", "2"}});
       },
       "The entries \"./a/x\" and \"a//x\" name the same file"},
      {"local and central names differ",
       [](const fs::path& p) {
         install_testing::WriteRawZip(
             p, {RawEntry("a.txt", "A"),
                 With(RawEntry("b.txt", "B"), [](auto& e) { e.local_name = "../b"; })});
       },
       "Entry \"b.txt\" is named \"../b\" in its local header"},
      {"entries overlapping",
       [](const fs::path& p) {
         // Two central records for the same bytes: the second one's name
         // and offset made those of the first.
         install_testing::WriteRawZip(p, {RawEntry("a", "same"), RawEntry("b", "same")});
         std::string zip = ReadFile(p);
         const std::size_t second = zip.rfind("PK\x01\x02");
         zip[second + 46] = 'a';
         for (int i = 0; i < 4; ++i) zip[second + 42 + i] = '\0';
         WriteFile(p, zip);
       },
       "Entries \"a\" and \"a\" overlap"},
      {"directory past the end record",
       [&](const fs::path& p) {
         WriteFile(p, install_testing::MoveOffsets(install_testing::WithStub(stub, plain),
                                                   stub.size() + 4000, stub.size() + 4000));
       },
       "The end record puts the central directory of the archive past itself (" +
           std::to_string(directory_size) + " bytes at offset " +
           std::to_string(directory_offset + stub.size() + 4000) +
           "; the end record is at offset " + std::to_string(end + stub.size()) + ")"},
      {"ZIP64 directory past the end record",
       [&](const fs::path& p) {
         WriteFile(p, install_testing::MoveOffsets(install_testing::WithStub(stub, plain64),
                                                   stub.size() + 4000, stub.size() + 4000));
       },
       "The end record puts the central directory of the archive past itself (" + directory64_size +
           " bytes at offset " +
           std::to_string(end64 - std::stoul(directory64_size) + stub.size() + 4000) +
           "; the end record is at offset " + std::to_string(end64 + stub.size()) + ")"},
      {"stub, directory moved but not the entries",
       [&](const fs::path& p) {
         WriteFile(p, install_testing::MoveOffsets(install_testing::WithStub(stub, plain), 0,
                                                   stub.size()));
       },
       "Entry \"a.txt\" has no local header where the central directory puts it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_reports.clear();
    c.make(Path("temp/main"));
    WriteZip(Path("temp/maps"), {{"m", "1"}});
    EXPECT_FALSE(Extract());
    ASSERT_EQ(m_reports.shown().size(), 1u);
    EXPECT_EQ(m_reports.shown()[0],
              "Zip Extract failed [" + Path("temp/main").string() + "-0\r\n" + c.reason);
    EXPECT_FALSE(fs::exists(Path("temp/main")));
    EXPECT_TRUE(fs::exists(Path("temp/maps")));
    EXPECT_FALSE(fs::exists(Path("game/maps")));
  }
}

// Having no entries is a success, not a refusal: no progress is sent, and the zip is deleted like
// one that was extracted.
TEST_F(ZipExtractionTest, EmptyArchiveIsOpenedAndDeleted) {
  WriteZip(Path("temp/main"), {});
  ASSERT_TRUE(Extract());
  EXPECT_TRUE(m_progress.lines.empty());
  EXPECT_FALSE(fs::exists(Path("temp/main")));
}

TEST_F(ZipExtractionTest, UnreadableGameArchiveEndsTheStepWithNothingWrittenBack) {
  WriteGameArchive(Path("game/resource/mesh.pack"), {}, {{"a.x", "old"}});
  // The exact bytes are kept for comparison, because mesh.pack itself is readable and its new
  // member comes first in the zip. It must still not be rewritten when maps.pack turns out
  // unreadable.
  std::string mesh = ReadFile(Path("game/resource/mesh.pack"));
  // Tables intact, member data cut short: opens, but does not load.
  WriteGameArchive(Path("game/resource/maps.pack"), {}, {{"m.x", std::string(5000, 'm')}});
  fs::resize_file(Path("game/resource/maps.pack"),
                  fs::file_size(Path("game/resource/maps.pack")) - 8);
  WriteZip(Path("temp/main"), {{"resource/mesh/a.x", "new"}, {"resource/maps/m.x", "m"}});
  EXPECT_FALSE(Extract());
  ASSERT_EQ(m_reports.shown().size(), 1u);
  EXPECT_EQ(m_reports.shown()[0],
            "The game archive ./resource/maps.pack cannot be read: member ./resource/maps/m.x is "
            "damaged");
  EXPECT_EQ(ReadFile(Path("game/resource/mesh.pack")), mesh);
  // The fault lies in the installation and not in the download, so the zip stays.
  EXPECT_TRUE(fs::exists(Path("temp/main")));
}

// Filled by the extract hook, whose lambda captures nothing and so needs a global to write to. A
// test that uses it clears it first.
std::vector<std::size_t> g_hooked;

// Files left beside their targets anywhere under `root`.
Lines TemporaryFiles(const fs::path& root) {
  Lines out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = entry.path().filename().string();
    // Matches staging names such as .last.tmp.install, which an entry uses until it is moved over
    // its target.
    if (name.find(".tmp.") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Far more entries than are in flight at once, of mixed kinds: every entry
// lands whole, and each goes into place in entry order.
TEST_F(ZipExtractionTest, ManyEntriesGoIntoPlaceInEntryOrder) {
  WriteGameArchive(Path("game/resource/mesh.pack"), {}, {{"old.x", "old"}});
  install_testing::Entries entries;
  for (int i = 0; i < 400; ++i) {
    UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
    std::string name = "d" + std::to_string(i % 9) + "/f" + std::to_string(i);
    if (i % 50 == 0) entries.emplace_back("e" + std::to_string(i) + "/", "");
    UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE
    if (i % 7 == 0) name = "resource/mesh/m" + std::to_string(i);
    entries.emplace_back(name, std::string(static_cast<std::size_t>(i * 97 % 20000),
                                           static_cast<char>('a' + i % 26)));
  }
  WriteZip(Path("temp/main"), entries);
  g_hooked.clear();
  install::SetExtractHookForTesting([](std::size_t done) { g_hooked.push_back(done); });
  const bool ok = Extract();
  install::SetExtractHookForTesting(nullptr);
  ASSERT_TRUE(ok);
  std::vector<std::size_t> expected(entries.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(g_hooked, expected);
  std::map<std::string, std::string> in_archive = ReadGameArchive(Path("game/resource/mesh.pack"));
  for (const auto& [name, bytes] : entries) {
    if (name.back() == '/') {
      EXPECT_TRUE(fs::is_directory(Path("game/" + name))) << name;
    } else if (name.starts_with("resource/mesh/")) {
      EXPECT_EQ(in_archive[name.substr(14)], bytes) << name;
    } else {
      EXPECT_EQ(ReadFile(Path("game/" + name)), bytes) << name;
    }
  }
  EXPECT_EQ(m_logs[0].Files().size(), entries.size());
  EXPECT_EQ(TemporaryFiles(Path("game")), Lines{});
}

std::string g_blocker;
std::size_t g_block_at = 0;  // the entry staged last

// A target that a folder took after staging cannot be renamed over: the
// commit stops, naming the target and the system's reason, and the patch
// stays for the next run. So too when the commit renames on several
// threads (a patch of many files in many folders).
TEST_F(ZipExtractionTest, ATargetTakenAfterStagingIsShownWithTheReason) {
  for (const int files : {2, 3000}) {
    SCOPED_TRACE(files);
    install_testing::Entries entries;
    for (int i = 0; i < files; ++i) {
      entries.emplace_back("d" + std::to_string(i % 13) + "/f" + std::to_string(i), "x");
    }
    WriteZip(Path("temp/main"), entries);
    const std::string blocked = entries[static_cast<std::size_t>(files / 2)].first;
    g_blocker = Path("game/" + blocked).string();
    g_block_at = static_cast<std::size_t>(files);
    install::SetExtractHookForTesting([](std::size_t done) {
      if (done == g_block_at) WriteFile(g_blocker + "/inside", "taken");
    });
    const bool ok = Extract();
    install::SetExtractHookForTesting(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(m_reports.shown(), Lines{g_blocker + " cannot be put into place: Is a directory"});
    EXPECT_EQ(ReadFile(Path("game/" + blocked + "/inside")), "taken");
    EXPECT_EQ(TemporaryFiles(Path("game")), Lines{});
    EXPECT_TRUE(fs::exists(Path("temp/main")));
    m_reports.clear();
    // The game folder is the working folder: only what it holds goes.
    for (const auto& entry : fs::directory_iterator(Path("game"))) fs::remove_all(entry.path());
  }
}

// Entries are read whole or in pieces, many together or one by one, and
// through libzip for a method the reader does not decode itself: every
// way gives the bytes stored, on disk and in a game archive alike.
TEST_F(ZipExtractionTest, EntriesOfEverySizeAndMethodComeOutExactly) {
  // The fixed seed makes the contents the same in each run, so a mismatch can be reproduced.
  std::minstd_rand rng(7);
  auto bytes = [&](std::size_t size) {
    // Sixteen letters: half compressible, with few long matches.
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>('a' + rng() % 16);
    return out;
  };
  install_testing::Entries entries = {{"empty", ""}, {"one", "1"}};
  for (int i = 0; i < 150; ++i) {
    entries.emplace_back("small/f" + std::to_string(i), bytes(1 + rng() % 3000));
  }
  // Sizes on both sides of the 4 MiB limit above which entries are read in pieces: exactly at it,
  // one byte over, and well past it. The two archive members below, 5000 bytes and 5 MiB, do the
  // same for the path into a game archive.
  for (std::size_t size :
       {std::size_t{4} << 20, (std::size_t{4} << 20) + 1, std::size_t{6} << 20}) {
    entries.emplace_back("large/f" + std::to_string(size), bytes(size));
  }
  entries.emplace_back("resource/mesh/small.x", bytes(5000));
  entries.emplace_back("resource/mesh/large.x", bytes(std::size_t{5} << 20));
  // libzip's own reading does not change with the size: small ones do.
  const struct {
    const char* what;
    std::int32_t method;
    std::size_t largest;
  } methods[] = {{"deflated", ZIP_CM_DEFLATE, SIZE_MAX},
                 {"stored", ZIP_CM_STORE, SIZE_MAX},
                 {"bzip2", ZIP_CM_BZIP2, 5000}};
  for (const auto& method : methods) {
    SCOPED_TRACE(method.what);
    install_testing::Entries some;
    for (const auto& entry : entries) {
      // The limit is inclusive, so bzip2 still gets the 5000-byte archive member and the small
      // files, but none of the large ones.
      if (entry.second.size() <= method.largest) some.push_back(entry);
    }
    // Made afresh for each method, so members left by the one before cannot hide a missing write.
    WriteGameArchive(Path("game/resource/mesh.pack"), {}, {{"old.x", "old"}});
    install_testing::WriteZipWithMethod(Path("temp/main"), some, method.method);
    ASSERT_TRUE(Extract());
    auto members = ReadGameArchive(Path("game/resource/mesh.pack"));
    for (const auto& [name, data] : some) {
      if (name.starts_with("resource/mesh/")) {
        EXPECT_EQ(members[name.substr(14)], data) << name;
      } else {
        EXPECT_EQ(ReadFile(Path("game/" + name)), data) << name;
      }
    }
    EXPECT_EQ(TemporaryFiles(Path("game")), Lines{});
    EXPECT_TRUE(m_reports.shown().empty());
  }
}

// Bytes in front of an archive (a self-extractor's stub) do not hide it:
// the end record says where the archive starts, as unzip reads it, both
// when its offsets count from the archive's own start (the stub simply put
// in front) and when they count from the file's start (`zip -A`). Every
// entry comes out through the real extraction, by both ways of reading
// (deflated and stored ones straight from the file, bzip2 through libzip),
// from classic and ZIP64 end records alike.
TEST_F(ZipExtractionTest, ArchivesWithBytesInFrontInstallFromTheirRealStart) {
  const std::string big = [] {
    std::string out(300000, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i * i % 23);
    return out;
  }();
  const Entries entries = {{"a.txt", "alpha"},
                           {"data/", ""},
                           {"data/big.bin", big},
                           {"data/empty", ""},
                           {"resource/mesh/new.x", "member"}};
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
  } bases[] = {
      {"deflated", [&](const fs::path& p) { WriteZip(p, entries); }},
      {"stored", [&](const fs::path& p) { WriteZip(p, entries, true); }},
      {"bzip2",
       [&](const fs::path& p) { install_testing::WriteZipWithMethod(p, entries, ZIP_CM_BZIP2); }},
      {"ZIP64 end record",
       [&](const fs::path& p) {
         install_testing::WriteRawZip(
             p,
             {RawEntry("a.txt", "alpha"), RawEntry("data/", ""), RawEntry("data/big.bin", big),
              With(RawEntry("data/empty", ""), [](auto& e) { e.descriptor = true; }),
              RawEntry("resource/mesh/new.x", "member")},
             /*zip64_end=*/true);
       }},
  };
  const std::string stub = Stub();
  const struct {
    const char* what;
    std::function<std::string(const std::string&)> shape;
  } shapes[] = {
      {"as made", [](const std::string& zip) { return zip; }},
      {"stub, offsets from the archive's start",
       [&](const std::string& zip) { return install_testing::WithStub(stub, zip); }},
      {"stub, offsets from the file's start",
       [&](const std::string& zip) {
         return install_testing::MoveOffsets(install_testing::WithStub(stub, zip), stub.size(),
                                             stub.size());
       }},
  };
  for (const auto& base : bases) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(base.what) + ", " + shape.what);
      m_reports.clear();
      // The game folder itself is the working folder: only what it holds goes.
      for (const auto& entry : fs::directory_iterator(Path("game"))) fs::remove_all(entry.path());
      WriteGameArchive(Path("game/resource/mesh.pack"), {}, {{"old.x", "old"}});
      base.make(Path("temp/main"));
      WriteFile(Path("temp/main"), shape.shape(ReadFile(Path("temp/main"))));
      const bool extracted = Extract();
      EXPECT_TRUE(extracted) << (m_reports.shown().empty() ? "" : m_reports.shown()[0]);
      if (!extracted) continue;
      EXPECT_EQ(ReadFile(Path("game/a.txt")), "alpha");
      EXPECT_TRUE(fs::is_directory(Path("game/data")));
      EXPECT_TRUE(ReadFile(Path("game/data/big.bin")) == big);  // not printed: 300 kB
      EXPECT_EQ(fs::file_size(Path("game/data/big.bin")), big.size());
      EXPECT_EQ(ReadFile(Path("game/data/empty")), "");
      EXPECT_EQ(ReadGameArchive(Path("game/resource/mesh.pack")),
                (std::map<std::string, std::string>{{"old.x", "old"}, {"new.x", "member"}}));
      EXPECT_FALSE(fs::exists(Path("game/resource/mesh")));
      EXPECT_EQ(TemporaryFiles(Path("game")), Lines{});
      EXPECT_TRUE(m_reports.shown().empty());
      EXPECT_FALSE(fs::exists(Path("temp/main")));
    }
  }
}

// Each entry sees the disk as the entries before it left it: a file entry
// below a file that went in just before cannot be written, and the patch
// does not go in (a version is recorded only for a patch that went in
// whole).
TEST_F(ZipExtractionTest, EntryBelowAFileExtractedJustBeforeFailsThePatch) {
  WriteZip(Path("temp/main"), {{"x", "file"}, {"x/y", "below"}, {"z", "Z"}});
  EXPECT_FALSE(Extract());
  EXPECT_EQ(m_reports.shown(),
            Lines{"Zip Extract failed [" + Path("temp/main").string() +
                  "-0\r\nEntry \"x/y\" cannot be written: a file of the same patch stands in its "
                  "way"});
  EXPECT_FALSE(fs::exists(Path("game/x")));
  EXPECT_FALSE(fs::exists(Path("game/z")));
  EXPECT_TRUE(fs::exists(Path("temp/main")));
}

// Everything under `root`: files by content, game archives by member,
// folders by name.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // A folder is keyed with a slash at its end and no content, a member as archive:name, for
  // example resource/mesh.pack:a.x. Comparing two maps thus shows new folders and changed members
  // as well as changed files.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      out[rel + "/"] = "";
    } else if (entry.path().extension() == ".pack") {
      for (const auto& [name, bytes] : ReadGameArchive(entry.path())) out[rel + ":" + name] = bytes;
    } else {
      out[rel] = ReadFile(entry.path());
    }
  }
  return out;
}

// The files of version 1 that the delta tests patch: one on disk in
// another case than the patch names it, one in a subfolder, one member of
// a game archive.
void WriteVersionOne(const fs::path& game) {
  WriteGameArchive(game / "resource/mesh.pack", {}, {{"a.x", "mesh of version 1"}});
  WriteFile(game / "Big.TXT", "big file of version 1, with some text to keep");
  WriteFile(game / "data/c.bin", "c of version 1");
}

std::vector<install_testing::PatchFile> VersionTwo() {
  return {install_testing::AsDelta("big.txt", "big file of version 2, with some text to keep",
                                   "big file of version 1, with some text to keep"),
          install_testing::AsDelta("data/c.bin", "c of version 2", "c of version 1"),
          install_testing::AsDelta("resource/mesh/a.x", "mesh of version 2", "mesh of version 1"),
          install_testing::Whole("new.txt", "new in version 2"),
          install_testing::Unchanged("old.txt", "unchanged")};
}

// Deltas go in where whole files would: a disk file (found in the case it
// has on disk) replaced, a member put into its archive. Neither the marker
// nor a delta is written as a file, and the progress names the file a
// delta makes.
TEST_F(ZipExtractionTest, DeltasAreAppliedToDiskFilesAndGameArchiveMembers) {
  WriteVersionOne(Path("game"));
  install_testing::WriteDeltaPatch(Path("temp/main"), "main", 2, VersionTwo());
  ASSERT_TRUE(Extract());
  EXPECT_EQ(ReadFile(Path("game/Big.TXT")), "big file of version 2, with some text to keep");
  EXPECT_FALSE(fs::exists(Path("game/big.txt")));
  EXPECT_EQ(ReadFile(Path("game/data/c.bin")), "c of version 2");
  EXPECT_EQ(ReadFile(Path("game/new.txt")), "new in version 2");
  EXPECT_EQ(ReadGameArchive(Path("game/resource/mesh.pack")),
            (std::map<std::string, std::string>{{"a.x", "mesh of version 2"}}));
  EXPECT_FALSE(fs::exists(Path("game/_delta")));
  // The marker counts as an entry but shows as none.
  EXPECT_EQ(m_progress.lines,
            (Lines{"main big.txt 16 33", "main data/c.bin 33 50", "main resource/mesh/a.x 50 66",
                   "main new.txt 66 83", "main _manifest.dat 83 100"}));
  // As the patch names them, as for whole files.
  EXPECT_EQ(Logged(0), (Lines{"big.txt=1", "data/c.bin=1", "new.txt=1", "resource/mesh/a.x=1"}));
  EXPECT_EQ(Snapshot(Path("game")).size(), 6u) << "nothing left beside the files";
  EXPECT_FALSE(fs::exists(Path("temp/main")));
  EXPECT_TRUE(m_reports.shown().empty());
}

// A run killed during its commit may have put some results in already; run
// again, the same patch finds those files at their new content and leaves
// them, applying the rest.
TEST_F(ZipExtractionTest, AFileAlreadyAtItsNewContentIsLeftAsItIs) {
  WriteVersionOne(Path("game"));
  WriteFile(Path("game/Big.TXT"), "big file of version 2, with some text to keep");
  WriteGameArchive(Path("game/resource/mesh.pack"), {}, {{"a.x", "mesh of version 2"}});
  install_testing::WriteDeltaPatch(Path("temp/main"), "main", 2, VersionTwo());
  ASSERT_TRUE(Extract());
  EXPECT_EQ(ReadFile(Path("game/Big.TXT")), "big file of version 2, with some text to keep");
  EXPECT_EQ(ReadFile(Path("game/data/c.bin")), "c of version 2");
  EXPECT_EQ(ReadGameArchive(Path("game/resource/mesh.pack")),
            (std::map<std::string, std::string>{{"a.x", "mesh of version 2"}}));
  EXPECT_TRUE(m_reports.shown().empty());
}

// A patch whose deltas do not add up is damaged: nothing of it goes in, it
// is shown, and no full package is asked for (a damaged download is
// fetched again like any other).
TEST_F(ZipExtractionTest, ADamagedDeltaPatchChangesNothing) {
  using install_testing::DeltaPatchEntries;
  auto named = [](Entries& entries, const std::string& name) -> std::string& {
    for (auto& [entry, bytes] : entries) {
      if (entry == name) return bytes;
    }
    throw std::runtime_error("no entry " + name);
  };
  auto drop = [](Entries& entries, const std::string& name) {
    std::erase_if(entries, [&](const auto& entry) { return entry.first == name; });
  };
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from);
    return text.replace(at, from.size(), to);
  };
  struct Case {
    const char* what;
    std::function<void(Entries&)> damage;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a marker of another form",
       [&](Entries& e) { named(e, "_delta") = "tumbly-patch-deltas 2\n"; },
       "deltas of a form this updater does not know"},
      {"a marker without its line feed",
       [&](Entries& e) { named(e, "_delta") = "tumbly-patch-deltas 1"; },
       "deltas of a form this updater does not know"},
      {"deltas without the marker", [&](Entries& e) { drop(e, "_delta"); },
       "deltas without their marker"},
      {"a delta without its line",
       [&](Entries& e) {
         named(e, "_manifest.dat") =
             replace(named(e, "_manifest.dat"), " d data/c.bin", " f data/c.bin");
       },
       "The delta of \"data/c.bin\" has no line in the manifest"},
      {"a line without its delta", [&](Entries& e) { drop(e, "_delta/data/c.bin"); },
       "names the delta \"data/c.bin\", which the patch lacks"},
      {"a file both whole and as a delta",
       [&](Entries& e) { e.emplace_back("DATA/C.bin", "c of version 2"); },
       "brings \"data/c.bin\" both whole and as a delta"},
      {"no manifest", [&](Entries& e) { drop(e, "_manifest.dat"); },
       "no content manifest that names them"},
      {"a short delta that makes another file",
       [&](Entries& e) {
         named(e, "_delta/data/c.bin") =
             DeltaPatchEntries(
                 "main", 2,
                 {install_testing::AsDelta("data/c.bin", "c of version 3", "c of version 1")})[1]
                 .second;
       },
       "is damaged: the result does not match the hash expected"},
      {"a full delta that makes another file",
       [&](Entries& e) {
         delta::MakeOptions full;
         full.short_form = false;
         full.worth_limit = 1000;
         full.reuse_rule = false;
         named(e, "_delta/data/c.bin") =
             delta::MakeDelta("c of version 1", "c of version 3", full).value().bytes;
       },
       "does not give the file its manifest line names"},
      {"a delta whose frame is damaged",
       [&](Entries& e) {
         std::string& bytes = named(e, "_delta/data/c.bin");
         bytes.back() = static_cast<char>(bytes.back() ^ 0x55);
       },
       "Entry \"_delta/data/c.bin\" is damaged: "},
      {"a delta cut short", [&](Entries& e) { named(e, "_delta/data/c.bin").resize(8); },
       "Entry \"_delta/data/c.bin\" is damaged: not a delta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Path("game"));
    WriteVersionOne(Path("game"));
    Entries entries = DeltaPatchEntries("main", 2, VersionTwo());
    c.damage(entries);
    WriteZip(Path("temp/main"), entries);
    const auto before = Snapshot(Path("game"));
    m_reports.clear();
    std::u16string zips[] = {Wide("temp/main")};
    std::u16string targets[] = {Wide("game")};
    int stale = 7;
    EXPECT_FALSE(m_writer.ExtractZips(zips, targets, m_logs, 1, &stale));
    EXPECT_EQ(stale, -1);
    EXPECT_EQ(Snapshot(Path("game")), before);
    ASSERT_EQ(m_reports.shown().size(), 1u);
    EXPECT_NE(m_reports.shown()[0].find(c.reason), std::string::npos) << m_reports.shown()[0];
  }
}

// A delta is never applied to another file than the one it was made from:
// a base that is missing or changed makes the patch change nothing, and
// the install names the patch whose full package is needed (silently: the
// updater says what it does about it).
TEST_F(ZipExtractionTest, ADeltaWhoseFileChangedChangesNothingAndAsksForTheFullPackage) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"a disk file changed",
       [](const fs::path& game) { WriteFile(game / "data/c.bin", "c changed by the player"); }},
      {"a disk file missing", [](const fs::path& game) { fs::remove(game / "data/c.bin"); }},
      {"a disk file the same size",
       [](const fs::path& game) { WriteFile(game / "data/c.bin", "c of version 9"); }},
      {"a member changed",
       [](const fs::path& game) {
         WriteGameArchive(game / "resource/mesh.pack", {}, {{"a.x", "mesh changed"}});
       }},
      {"a member missing",
       [](const fs::path& game) {
         WriteGameArchive(game / "resource/mesh.pack", {}, {{"b.x", "another mesh"}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Path("game"));
    WriteVersionOne(Path("game"));
    c.change(Path("game"));
    WriteZip(Path("temp/main"), {{"x", "x"}});
    install_testing::WriteDeltaPatch(Path("temp/maps"), "maps", 2, VersionTwo());
    const auto before = Snapshot(Path("game"));
    m_reports.clear();
    std::u16string zips[] = {Wide("temp/main"), Wide("temp/maps")};
    std::u16string targets[] = {Wide("game"), Wide("game")};
    int stale = -1;
    EXPECT_FALSE(m_writer.ExtractZips(zips, targets, m_logs, 2, &stale));
    EXPECT_EQ(stale, 1);
    EXPECT_EQ(Snapshot(Path("game")), before);
    EXPECT_TRUE(m_reports.shown().empty());
    EXPECT_TRUE(fs::exists(Path("temp/maps")));
  }
}

// An entry that fails its checks, even the last one of the last archive,
// leaves the installation as it was: no file replaced, no member put into
// a game archive, no folder made, nothing left beside a target. The
// archives stay for the next run.
TEST_F(ZipExtractionTest, FailingLastEntryChangesNothing) {
  // Small entries are decoded whole, large ones (past 4 MiB) in pieces;
  // both ways tell each fault alike.
  constexpr std::uint64_t kLarge = 5u << 20;
  enum class Damage { kNone, kText, kFirstBlock };
  struct Case {
    const char* what;
    install_testing::RawZipEntry last;
    const char* reason;
    Damage damage = Damage::kNone;
    const char* blocker = nullptr;  // a target whose staging name a folder takes
  } const cases[] = {
      {"checksum", With(RawEntry("z/last", "DAMAGED-ENTRY"), [](auto& e) { e.deflate = false; }),
       "is damaged (CRC error)", Damage::kText},
      {"checksum, large",
       With(RawEntry("z/last", "DAMAGED-ENTRY"),
            [&](auto& e) {
              e.deflate = false;
              e.zeros = kLarge;
            }),
       "is damaged (CRC error)", Damage::kText},
      {"damaged deflate data", RawEntry("z/last", "some text"),
       "is damaged (Zlib error: data error)", Damage::kFirstBlock},
      {"damaged deflate data, large",
       With(RawEntry("z/last", "x"), [&](auto& e) { e.zeros = kLarge; }),
       "is damaged (Zlib error: data error)", Damage::kFirstBlock},
      {"expands beyond its declared size",
       With(RawEntry("z/last", "x"),
            [](auto& e) {
              e.zeros = 100000;
              e.declared = 1000;
            }),
       "expands beyond its declared size of 1000 bytes"},
      {"expands beyond its declared size, large",
       With(RawEntry("z/last", "x"),
            [&](auto& e) {
              e.zeros = 4 * kLarge;
              e.declared = static_cast<std::int64_t>(kLarge);
            }),
       "expands beyond its declared size of 5242880 bytes"},
      {"shorter than declared", With(RawEntry("z/last", "short"), [](auto& e) { e.declared = 10; }),
       "holds 5 bytes, not its declared 10"},
      {"shorter than declared, large",
       With(RawEntry("z/last", "short"),
            [&](auto& e) {
              e.zeros = kLarge;
              e.declared = static_cast<std::int64_t>(kLarge + 10);
            }),
       "holds 5242885 bytes, not its declared 5242890"},
      {"its staging name is taken", RawEntry("z/last", "fine"),
       "cannot be written beside its target: File exists", Damage::kNone, "game/maps/z/last"},
  };
  WriteGameArchive(Path("game/resource/mesh.pack"), {}, {{"a.x", "old mesh"}});
  WriteFile(Path("game/data/f1"), "old 1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_reports.clear();
    std::vector<install_testing::RawZipEntry> entries;
    entries.reserve(60);
    for (int i = 0; i < 60; ++i) {
      entries.push_back(RawEntry("data/f" + std::to_string(i), "new " + std::to_string(i)));
    }
    entries.push_back(RawEntry("resource/mesh/a.x", "new mesh"));
    entries.push_back(RawEntry("fresh/folder/", ""));
    install_testing::WriteRawZip(Path("temp/main"), entries);
    std::vector<install_testing::RawZipEntry> maps = {RawEntry("m/1", "1"), c.last};
    install_testing::WriteRawZip(Path("temp/maps"), maps);
    if (c.damage != Damage::kNone) {
      std::string zip = ReadFile(Path("temp/maps"));
      if (c.damage == Damage::kText) {
        zip[zip.find("DAMAGED-ENTRY")] = 'X';
      } else {
        // Block type 3 does not exist.
        zip[zip.find("z/last") + 6] = '\xFF';
      }
      WriteFile(Path("temp/maps"), zip);
    }
    if (c.blocker != nullptr) {
      // Every temporary name of the run gets the same token: the one the
      // folder takes is the entry's.
      platform::SetTempTokenForTesting(0xb10c);
      fs::create_directories(platform::TempPathBeside(Path(c.blocker).string()));
    }
    const auto before = Snapshot(Path("game"));
    EXPECT_FALSE(Extract());
    platform::SetTempTokenForTesting(0);
    EXPECT_EQ(Snapshot(Path("game")), before);
    EXPECT_EQ(m_logs[0].Files().size() + m_logs[1].Files().size(), 0u);
    ASSERT_EQ(m_reports.shown().size(), 1u);
    EXPECT_EQ(m_reports.shown()[0], "Zip Extract failed [" + Path("temp/maps").string() +
                                        "-0\r\nEntry \"z/last\" " + c.reason);
    EXPECT_TRUE(fs::exists(Path("temp/main")));
    EXPECT_TRUE(fs::exists(Path("temp/maps")));
    if (c.blocker != nullptr) fs::remove_all(Path("game/maps"));
  }
}

// A member bound for a game archive is held in memory: its declared size
// bounds what is decompressed (an entry declaring 1000 bytes that expands
// to 512 MiB stops within one read buffer), and no declared size may pass
// the setting's cap.
TEST_F(ZipExtractionTest, GameArchiveMembersAreBoundedByTheirDeclaredSizeAndTheCap) {
  WriteGameArchive(Path("game/resource/mesh.pack"), {}, {{"a.x", "old"}});
  const std::string archive = ReadFile(Path("game/resource/mesh.pack"));
  // The single x is followed by 512 MiB of zeros, which compress to very little, so the zip itself
  // stays small.
  auto lying = RawEntry("resource/mesh/bomb.x", "x");
  lying.zeros = 512u << 20;
  lying.declared = 1000;
  install_testing::WriteRawZip(Path("temp/main"), {RawEntry("a.txt", "A"), lying});
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_FALSE(Extract());
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is the peak of the whole process in KiB, so the limit is 64 MiB of growth. Holding
  // the expanded entry in memory would take eight times that.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB of peak memory grown";
  ASSERT_EQ(m_reports.shown().size(), 1u);
  EXPECT_EQ(m_reports.shown()[0],
            "Zip Extract failed [" + Path("temp/main").string() +
                "-0\r\nEntry \"resource/mesh/bomb.x\" expands beyond its declared size of 1000 "
                "bytes");
  EXPECT_EQ(ReadFile(Path("game/resource/mesh.pack")), archive);
  // a.txt comes earlier in the zip and is valid, yet it must not be put in place.
  EXPECT_FALSE(fs::exists(Path("game/a.txt")));

  m_reports.clear();
  platform::Settings settings = platform::Settings::Defaults();
  ASSERT_TRUE(settings.Set(platform::setting::kMaxArchiveMember, "100").ok());
  platform::InstallSettings(std::move(settings));
  // One byte above the cap of 100. The size is declared truthfully here, so the cap alone is what
  // refuses it.
  WriteZip(Path("temp/main"), {{"resource/mesh/big.x", std::string(101, 'b')}});
  EXPECT_FALSE(Extract());
  // Put back before the assertions, since one that fails returns at once and would leave the small
  // cap to later tests.
  platform::InstallSettings(platform::Settings::Defaults());
  ASSERT_EQ(m_reports.shown().size(), 1u);
  EXPECT_EQ(m_reports.shown()[0],
            "Zip Extract failed [" + Path("temp/main").string() +
                "-0\r\nEntry \"resource/mesh/big.x\" declares 101 bytes, above the 100 bytes a "
                "game archive member may have (install.max_archive_member)");
  EXPECT_EQ(ReadFile(Path("game/resource/mesh.pack")), archive);
}

// A game archive record holds names of up to 63 characters: a longer new
// member cannot go in, so the patch does not go in at all.
TEST_F(ZipExtractionTest, MemberNameTooLongForTheArchiveFailsThePatch) {
  WriteGameArchive(Path("game/resource/mesh.pack"), {}, {{"a.x", "old"}});
  const std::string archive = ReadFile(Path("game/resource/mesh.pack"));
  const std::string long_name = std::string(60, 'n') + ".xyz";
  WriteZip(Path("temp/main"),
           {{"resource/mesh/a.x", "new"}, {"resource/mesh/" + long_name, "long"}, {"b.txt", "B"}});
  EXPECT_FALSE(Extract());
  EXPECT_EQ(ReadFile(Path("game/resource/mesh.pack")), archive);
  EXPECT_FALSE(fs::exists(Path("game/b.txt")));
  EXPECT_EQ(m_reports.shown(),
            Lines{"Zip Extract failed [" + Path("temp/main").string() +
                  "-0\r\nEntry \"resource/mesh/" + long_name +
                  "\" cannot be put into ./resource/mesh.pack: its name is longer than the 63 "
                  "characters a game archive holds"});
}

// More members than memory holds at once: the archives are written beside
// themselves in batches and read back, and the result is the same.
TEST_F(ZipExtractionTest, ManyLargeMembersGoInThroughBatches) {
  WriteGameArchive(Path("game/resource/mesh.pack"), {}, {{"a.x", "old"}});
  install_testing::Entries entries;
  for (int i = 0; i < 10; ++i) {
    entries.emplace_back("resource/mesh/m" + std::to_string(i),
                         std::string(10u << 20, static_cast<char>('a' + i)));
  }
  WriteZip(Path("temp/main"), entries);
  ASSERT_TRUE(Extract());
  auto members = ReadGameArchive(Path("game/resource/mesh.pack"));
  EXPECT_EQ(members.size(), 11u);
  for (const auto& [name, bytes] : entries) EXPECT_EQ(members[name.substr(14)], bytes) << name;
  EXPECT_EQ(TemporaryFiles(Path("game")), Lines{});
}

// A game archive whose tables cannot be read: the message names the file.
TEST_F(ZipExtractionTest, UnreadableGameArchiveIsNamed) {
  // No entry of the zip is bound for this archive, and its extension is in capitals. It is still
  // opened as a game archive, and its failure keeps a.txt from being extracted.
  WriteFile(Path("game/resource/maps/Town.PACK"), "not an archive");
  WriteZip(Path("temp/main"), {{"a.txt", "A"}});
  EXPECT_FALSE(Extract());
  EXPECT_EQ(m_reports.shown(),
            Lines{"The game archive ./resource/maps/Town.PACK cannot be read: its tables are "
                  "damaged"});
  EXPECT_FALSE(fs::exists(Path("game/a.txt")));
}

// The symbolic links under `root`, each with what it holds.
Lines Links(const fs::path& root) {
  Lines out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) {
      out.push_back(fs::relative(entry.path(), root).string() + " -> " +
                    fs::read_symlink(entry.path()).string());
    }
  }
  return out;
}

// Symbolic links in the installation: one that stays inside is followed (a
// game archive reached through it takes its members at the file the links
// lead to, and the links stay links); one that leads out of the
// installation folder, or to nothing, fails the extraction naming it, and
// nothing is written anywhere.
TEST_F(ZipExtractionTest, LinksInsideAreFollowedAndLinksLeadingOutFailTheExtraction) {
  const std::string game = fs::canonical(Path("game")).string();
  const std::string outside = fs::weakly_canonical(Path("outside")).string();
  auto link = [&](const std::string& target, const std::string& at) {
    fs::create_directories(Path(at).parent_path());
    fs::create_symlink(target, Path(at));
  };
  auto mesh = [&](const std::string& at) { WriteGameArchive(Path(at), {}, {{"old.x", "old"}}); };
  auto leads_out = [&](const std::string& name, const std::string& to) {
    return "The symbolic link " + name + " leads outside the installation folder, to " + to;
  };
  auto entry_fails = [&](const std::string& entry, const std::string& why) {
    return "Zip Extract failed [" + Path("temp/main").string() + "-0\r\nEntry \"" + entry +
           "\" cannot be written: the symbolic link " + why;
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string entry;         // a member of a game archive or a file on disk
    std::string lands_in;      // the archive that takes it; empty: a file; "-": refused
    std::string refusal = {};  // refused: the line shown
  } const cases[] = {
      {"archive link inside, relative",
       [&] {
         mesh("game/store/mesh.pack");
         link("../store/mesh.pack", "game/resource/mesh.pack");
       },
       "resource/mesh/a.x", "game/store/mesh.pack"},
      {"archive link inside, absolute",
       [&] {
         mesh("game/store/mesh.pack");
         link(Path("game/store/mesh.pack").string(), "game/resource/mesh.pack");
       },
       "resource/mesh/a.x", "game/store/mesh.pack"},
      {"archive link through a chain inside",
       [&] {
         mesh("game/store/mesh-1.pack");
         link("mesh-1.pack", "game/store/current");
         link("../store/current", "game/resource/mesh.pack");
       },
       "resource/mesh/a.x", "game/store/mesh-1.pack"},
      {"resource folder a link inside",
       [&] {
         mesh("game/store/res/mesh.pack");
         link("store/res", "game/resource");
       },
       "resource/mesh/a.x", "game/store/res/mesh.pack"},
      {"folder in resource a link inside",
       [&] {
         mesh("game/store/maps/town.pack");
         link("../store/maps", "game/resource/maps");
       },
       "resource/maps/town/a.x", "game/store/maps/town.pack"},
      {"disk folder a link inside",
       [&] {
         fs::create_directories(Path("game/store/data"));
         link("store/data", "game/data");
       },
       "data/a.x", ""},
      {"archive link outside, absolute",
       [&] {
         mesh("outside/mesh.pack");
         link(Path("outside/mesh.pack").string(), "game/resource/mesh.pack");
       },
       "resource/mesh/a.x", "-", leads_out("./resource/mesh.pack", outside + "/mesh.pack")},
      {"archive link leading out by ..",
       [&] {
         mesh("outside/mesh.pack");
         link("../../outside/mesh.pack", "game/resource/mesh.pack");
       },
       "resource/mesh/a.x", "-", leads_out("./resource/mesh.pack", outside + "/mesh.pack")},
      {"archive link through a chain ending outside",
       [&] {
         mesh("outside/mesh.pack");
         link(Path("outside/mesh.pack").string(), "game/store/hop");
         link("../store/hop", "game/resource/mesh.pack");
       },
       "resource/mesh/a.x", "-", leads_out("./resource/mesh.pack", outside + "/mesh.pack")},
      {"archive link dangling",
       [&] {
         mesh("game/resource/maps.pack");
         link("../store/gone.pack", "game/resource/mesh.pack");
       },
       "resource/maps/a.x", "-",
       "The symbolic link ./resource/mesh.pack leads to " + game +
           "/store/gone.pack, which does not exist"},
      {"resource folder a link outside",
       [&] {
         mesh("outside/res/mesh.pack");
         link(Path("outside/res").string(), "game/resource");
       },
       "resource/mesh/a.x", "-", leads_out("./resource", outside + "/res")},
      {"resource folder a dangling link", [&] { link("gone", "game/resource"); }, "a.txt", "-",
       "The symbolic link ./resource leads to " + game + "/gone, which does not exist"},
      {"folder in resource a link outside",
       [&] {
         mesh("game/resource/mesh.pack");
         mesh("outside/maps/town.pack");
         link(Path("outside/maps").string(), "game/resource/maps");
       },
       "resource/mesh/a.x", "-", leads_out("./resource/maps", outside + "/maps")},
      {"two archive names for one file",
       [&] {
         mesh("game/resource/mesh.pack");
         link("mesh.pack", "game/resource/alias.pack");
       },
       "resource/mesh/a.x", "-",
       "The game archives ./resource/mesh.pack and ./resource/alias.pack are one file, " + game +
           "/resource/mesh.pack"},
      {"disk folder a link outside",
       [&] {
         fs::create_directories(Path("outside"));
         link(Path("outside").string(), "game/data");
       },
       "data/a.x", "-",
       entry_fails("data/a.x", Path("game/data").string() + " leads outside " +
                                   Path("game").string() + ", to " + outside)},
      {"disk folder a dangling link", [&] { link("gone", "game/data"); }, "data/a.x", "-",
       entry_fails("data/a.x", Path("game/data").string() + " leads to " + game +
                                   "/gone, which does not exist")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The game folder is the working folder: emptied, not replaced.
    for (const auto& made : fs::directory_iterator(Path("game"))) fs::remove_all(made.path());
    fs::remove_all(Path("outside"));
    fs::remove_all(Path("temp"));
    fs::create_directories(Path("outside"));
    m_writer.Names().Clear();  // as each install run starts
    m_reports.clear();
    m_logs[0] = UninstallLog();
    c.make();
    WriteZip(Path("temp/main"), {{c.entry, "new"}, {"b.txt", "B"}});
    const auto game_before = Snapshot(Path("game"));
    const auto outside_before = Snapshot(Path("outside"));
    const Lines links_before = Links(Path("game"));
    const bool ok = Extract();
    EXPECT_EQ(Snapshot(Path("outside")), outside_before);
    if (c.lands_in == "-") {
      EXPECT_FALSE(ok);
      EXPECT_EQ(m_reports.shown(), Lines{c.refusal});
      EXPECT_EQ(Snapshot(Path("game")), game_before);
      EXPECT_TRUE(fs::exists(Path("temp/main")));
      continue;
    }
    EXPECT_TRUE(ok);
    EXPECT_EQ(m_reports.shown(), Lines{});
    EXPECT_EQ(ReadFile(Path("game/b.txt")), "B");
    if (c.lands_in.empty()) {
      EXPECT_EQ(ReadFile(Path("game/" + c.entry)), "new");
      EXPECT_EQ(Links(Path("game")), links_before);
      continue;
    }
    const std::string member = c.entry.substr(c.entry.find_last_of('/') + 1);
    EXPECT_EQ(ReadGameArchive(Path(c.lands_in)),
              (std::map<std::string, std::string>{{"old.x", "old"}, {member, "new"}}));
    // No loose copy beside the archive, and every link still a link.
    EXPECT_FALSE(fs::exists(Path("game/" + c.entry)));
    EXPECT_EQ(Links(Path("game")), links_before);
    EXPECT_EQ(TemporaryFiles(Path("game")), Lines{});
  }
}

// A sub-product's folder that is a link leading out of the installation
// folder takes none of its patch, and nothing of the other patches goes in.
TEST_F(ZipExtractionTest, SubProductFolderLeadingOutFailsThePatches) {
  fs::create_directories(Path("outside"));
  fs::create_directory_symlink(Path("outside"), Path("game/maps"));
  WriteZip(Path("temp/main"), {{"a.txt", "A"}});
  WriteZip(Path("temp/maps"), {{"m.x", "M"}});
  EXPECT_FALSE(Extract());
  EXPECT_EQ(m_reports.shown(),
            Lines{"Zip Extract failed [" + Path("temp/maps").string() + "-0\r\nThe folder " +
                  Path("game/maps").string() + " cannot be written: the symbolic link " +
                  Path("game/maps").string() + " leads outside the installation folder, to " +
                  fs::canonical(Path("outside")).string()});
  EXPECT_TRUE(fs::is_empty(Path("outside")));
  EXPECT_FALSE(fs::exists(Path("game/a.txt")));
}

TEST_F(ZipExtractionTest, NullArgumentsAreShown) {
  UninstallLog log;
  EXPECT_FALSE(m_writer.ExtractZips(nullptr, nullptr, &log, 0));
  ASSERT_EQ(m_reports.shown().size(), 1u);
  // rfind with position 0 matches at the start alone, so this is a prefix test. It stops before
  // the address of the log, which differs from run to run. The null pointers are refused even
  // though the count is 0.
  EXPECT_EQ(m_reports.shown()[0].rfind("tpZipPath[0x0] tpTargetPath[0x0] paUninstallLogs[0x", 0),
            0u);
  EXPECT_NE(m_reports.shown()[0].find("] nCnt[0]"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(ZipExtractionTest, EntriesGoIntoTheFilesAndFoldersThereInAnyCaseListingEachFolderOnce) {
  WriteFile(Path("game/Data/Old.TXT"), "old");
  WriteFile(Path("game/Data/Keep.txt"), "keep");
  Entries entries = {{"data/old.txt", "new"}};
  // A third spelling of the folder: the disk has Data, the first entry data and these DATA. They
  // must all end up in the one that is there.
  for (int i = 0; i < 500; ++i) entries.emplace_back("DATA/F" + std::to_string(i) + ".txt", "f");
  WriteZip(Path("temp/main"), entries);
  ASSERT_TRUE(Extract());
  // The new content goes into the file under its old name, Old.TXT, with no old.txt made beside
  // it.
  EXPECT_EQ(ReadFile(Path("game/Data/Old.TXT")), "new");
  EXPECT_EQ(ReadFile(Path("game/Data/F499.txt")), "f");
  // Data is the single item in game, so no folder in another case was added. Inside it are the 2
  // files from before and the 500 new ones, 502 in all.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("game")), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("game/Data")), fs::directory_iterator()),
            502);
  // The working folder and its ./resource, the target and Data, however
  // many entries.
  EXPECT_LE(m_writer.Names().listings(), 4u);
}

}  // namespace
