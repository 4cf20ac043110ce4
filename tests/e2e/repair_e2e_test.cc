// updater --verify and --repair against the real update-server: an
// installation with game archives, damaged in the ways players meet.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <zip.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "engine/exception.h"
#include "engine/memory_data_stream.h"
#include "engine/pack_file.h"
#include "platform/wide_string.h"
#include "support/sandbox.h"
#include "support/temp_watch.h"
#include "wire/signature.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Same size and seed give the same bytes on every run, so a test can rebuild any file's content
// for comparison, and another seed gives other content of equal size. The state wraps modulo 2^32,
// which is well defined for unsigned.
std::string Bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    // Mostly the letters a to d, with about one byte in seven taken from the state as it is, so
    // the content has binary bytes in it and still compresses.
    c = static_cast<char>((x >> 16) % 7 == 0 ? (x >> 8) : 'a' + (x >> 24) % 4);
  }
  return bytes;
}

// Every member of an archive by its name inside it, read as the game
// reads it; "unreadable" when it cannot be opened.
std::map<std::string, std::string> Members(const std::string& archive) {
  // Damage shows up as an entry in the map and not as an exception, so a comparison with the
  // expected map fails and prints what was wrong.
  std::map<std::string, std::string> members;
  try {
    Vela3D::PackFile pack(platform::Utf8ToUtf16(archive), u"r");
    for (auto& info : pack.GetHeader().files) {
      auto* data = static_cast<Vela3D::MemoryDataStream*>(pack.GetFileData(&info));
      // Names in the archive carry a two-character prefix that is cut off here: "r/a.x" becomes
      // "a.x", and "r/sub/b.x" becomes "sub/b.x".
      members[platform::Utf16ToUtf8(info.name.substr(2))] =
          data == nullptr
              ? "<unreadable>"
              : std::string(reinterpret_cast<const char*>(data->GetDataBuffer()), data->GetSize());
    }
  } catch (const Vela3D::Exception&) {
    // Members read before the exception stay in the map; the extra key alone makes it differ from
    // any expected set.
    members["<archive>"] = "<unreadable>";
  }
  return members;
}

// Fixture that starts each test from version 1, published and installed by the real tools, with
// part of the tree in two game archives and the rest as loose files. Tests damage the installation
// or the published package, run the updater, and compare the result with m_files. A server sees
// changed content only after Restart or ServeWith.
class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The publisher's tree of version 1.
    m_files = {{"resource/mesh/a.x", Bytes(300000, 1)},
               {"resource/mesh/sub/b.x", Bytes(5000, 2)},
               {"resource/maps/town.map", Bytes(200000, 3)},
               {"data/big.bin", Bytes(400000, 4)},
               {"readme.txt", "Tumbly\n"},
               {"settings.ini", "volume=5\n"}};
    for (const auto& [name, bytes] : m_files) WriteFile(m_box.Path("v1/" + name), bytes);
    // The installed game holds its resources in archives.
    fs::create_directories(m_box.install() + "/resource");
    // Each archive is packed from the folder of its own name, so member names are relative to that
    // folder: v1/resource/mesh/sub/b.x becomes sub/b.x in mesh.pack.
    for (const char* archive : {"mesh", "maps"}) {
      RunResult made = m_box.RunTool(
          "packtool",
          {"create", Archive(archive), m_box.Path(std::string("v1/resource/") + archive)});
      ASSERT_EQ(made.exit_code, 0) << made.err;
    }
    // --user-file marks settings.ini as the player's own, which is why later changes to it are
    // reported but not counted as faults.
    RunResult published = m_box.RunTool(
        "mkpatch", {"--new", m_box.Path("v1"), "--patch-version", "1", "--key",
                    m_box.secret_key_file(), "--out", m_box.Path("full-1.zip"), "--publish",
                    m_box.Path("content"), "--create", "--user-file", "settings.ini"});
    ASSERT_EQ(published.exit_code, 0) << published.err;
    // No version is registered, so the updater run below has to install version 1. Until then the
    // installation holds just the two archives.
    m_box.RegisterGame(std::nullopt);
    m_server = Server::Start(m_box.Path("content"), m_box.Path("server"));
    ASSERT_TRUE(m_server != nullptr);
    m_box.WriteSettings(m_server->port());
    RunResult installed = m_box.RunUpdater();
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    ASSERT_TRUE(fs::exists(m_box.Path("data/manifests/main.manifest")));
    // The manifest travels inside the package as an entry, and must not be left among the game's
    // files.
    ASSERT_FALSE(fs::exists(m_box.install() + "/_manifest.dat"));
  }

  // The server reads its content folder when it starts.
  void Restart() {
    // The new server is started before the assignment releases the old one, so the port can differ
    // and the settings have to be written again.
    m_server = Server::Start(m_box.Path("content"), m_box.Path("server"));
    ASSERT_TRUE(m_server != nullptr);
    m_box.WriteSettings(m_server->port());
  }
  std::string Archive(const std::string& name) const {
    return m_box.install() + "/resource/" + name + ".pack";
  }
  std::string Installed(const std::string& name) const {
    return ReadFile(m_box.install() + "/" + name);
  }
  // Compares with the publisher's tree, member by member and byte by byte. settings.ini is left
  // out because tests change it as the player would; those that do check it themselves.
  void ExpectWholeAndByteExact() {
    EXPECT_EQ(Members(Archive("mesh")),
              (std::map<std::string, std::string>{{"a.x", m_files["resource/mesh/a.x"]},
                                                  {"sub/b.x", m_files["resource/mesh/sub/b.x"]}}));
    EXPECT_EQ(
        Members(Archive("maps")),
        (std::map<std::string, std::string>{{"town.map", m_files["resource/maps/town.map"]}}));
    EXPECT_EQ(Installed("data/big.bin"), m_files["data/big.bin"]);
    EXPECT_EQ(Installed("readme.txt"), m_files["readme.txt"]);
    // A loose folder here would mean that members were unpacked beside the archive instead of
    // being put into it.
    EXPECT_FALSE(fs::exists(m_box.install() + "/resource/mesh"));
  }

  // A server of its own log, so that its access log tells what one run
  // was sent.
  void ServeWith(const std::vector<std::string>& extra) {
    // The counter gives each server a fresh folder, log-1, log-2 and so on, so BytesSent doesn't
    // add in what an earlier server sent.
    m_server = std::make_unique<Server>(m_box.Path("content"),
                                        m_box.Path("log-" + std::to_string(++m_logs)), extra);
    ASSERT_NE(m_server->port(), 0) << m_server->Log();
    m_box.WriteSettings(m_server->port());
  }
  // The bytes the server sent, over all its connections.
  std::uint64_t BytesSent() {
    // Stopped first, so that the log no longer grows while it is read. Whatever the test runs
    // after this call has no server, until the next ServeWith.
    m_server->Stop();
    const std::string log = m_server->AccessLog();
    std::uint64_t sent = 0;
    const std::regex bytes(" bytes=([0-9]+) ");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), bytes);
         it != std::sregex_iterator(); ++it) {
      sent += std::stoull((*it)[1]);
    }
    return sent;
  }
  std::string FullPackage() const { return m_box.Path("content/main/full-1.zip"); }
  // The published full package changed by `change` (on its ZIP) and
  // signed again with the publisher's key, as a publisher would make it.
  void RewritePackage(const std::function<void(zip_t*)>& change) {
    // The signature block sits behind the ZIP and covers its content, so the order is fixed: cut
    // the block off, change the ZIP, close it so that the changes are written, then sign the
    // finished file. Calling this on a package without a block would cut into the ZIP itself.
    const std::string full = FullPackage();
    fs::resize_file(full, fs::file_size(full) - wire::kSignatureBlockSize);
    int error = 0;
    zip_t* archive = zip_open(full.c_str(), 0, &error);
    ASSERT_NE(archive, nullptr);
    change(archive);
    ASSERT_EQ(zip_close(archive), 0);
    auto key = wire::ReadSecretKeyFile(m_box.secret_key_file());
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(wire::SignFile(full, key.value(), "main", 1).ok());
  }
  // What the package's entries take in it, their local headers included.
  std::uint64_t StoredSize(const std::vector<std::string>& names) const {
    // Names that are not in the package add nothing to the sum, and a package that cannot be
    // opened gives 0.
    int error = 0;
    zip_t* archive = zip_open(FullPackage().c_str(), ZIP_RDONLY, &error);
    std::uint64_t total = 0;
    for (const std::string& name : names) {
      zip_stat_t stat;
      if (archive != nullptr && zip_stat(archive, name.c_str(), 0, &stat) == 0) {
        // A ZIP local header is 30 fixed bytes followed by the name, so _manifest.dat, with 13
        // characters, counts as its compressed size plus 43.
        total += stat.comp_size + 30 + name.size();
      }
    }
    // Closes the archive without writing anything back to the published package.
    if (archive != nullptr) zip_discard(archive);
    return total;
  }
  // One damaged disk file (same size, other bytes) and one damaged member.
  void DamageAFileAndAMember() {
    // Seed 40 in place of 4 keeps the 400000 bytes of length, so the damage can be found by
    // content but not by size.
    WriteFile(m_box.install() + "/data/big.bin", Bytes(400000, 40));
    Vela3D::PackFile pack(platform::Utf8ToUtf16(Archive("mesh")), u"r");
    auto* info = pack.IsExistFile(u"r/a.x");
    ASSERT_NE(info, nullptr);
    // Opened without truncation: the write below replaces bytes in place and the archive keeps its
    // length.
    int fd = ::open(Archive("mesh").c_str(), O_WRONLY);
    // Exactly the member's stored bytes are overwritten. The archive's tables stay readable, so
    // this is a broken member and not a broken archive, and repair has no archive to rebuild.
    std::string garbage(info->stored_size, '\x5a');
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>(info->offset)),
              static_cast<ssize_t>(garbage.size()));
    ::close(fd);
  }

  // Declared before m_server and so destroyed after it: the server is gone before the sandbox that
  // holds its content and log folders.
  Sandbox m_box;
  std::unique_ptr<Server> m_server;
  // The publisher's version 1 by path, the reference for every byte comparison. It stays as it is
  // when a test publishes a version 2.
  std::map<std::string, std::string> m_files;
  int m_logs = 0;
};

TEST_F(RepairTest, DamageIsListedRepairedByteExactAndThePlayersFileKept) {
  ExpectWholeAndByteExact();
  RunResult clean = m_box.RunUpdater({"--verify"});
  EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  // The tree has six files: big.bin, readme.txt and settings.ini lie loose on the disk, while a.x,
  // sub/b.x and town.map are archive members.
  EXPECT_EQ(clean.out,
            "main version 1: 3 files and 3 archive members checked, 0 faults; the installation "
            "is whole\n");

  // A member overwritten with garbage, the end of another archive cut off,
  // a file deleted, the player's settings changed.
  {
    // The block ends the life of this reader before the updater is run on the same archive.
    Vela3D::PackFile pack(platform::Utf8ToUtf16(Archive("mesh")), u"r");
    auto* info = pack.IsExistFile(u"r/a.x");
    ASSERT_NE(info, nullptr);
    int fd = ::open(Archive("mesh").c_str(), O_WRONLY);
    std::string garbage(info->stored_size, '\x5a');
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>(info->offset)),
              static_cast<ssize_t>(garbage.size()));
    ::close(fd);
  }
  // The cut reaches town.map's data but not the tables, so the report below names the member and
  // not the archive.
  fs::resize_file(Archive("maps"), fs::file_size(Archive("maps")) - 1000);
  fs::remove(m_box.install() + "/data/big.bin");
  WriteFile(m_box.install() + "/settings.ini", "volume=11\n");

  RunResult damaged = m_box.RunUpdater({"--verify"});
  EXPECT_EQ(damaged.exit_code, 1) << damaged.err;
  // Four lines but three faults: the player's changed settings are listed without being counted.
  // The exit code is 1 as soon as there is a fault.
  EXPECT_EQ(damaged.out,
            "missing: data/big.bin\n"
            "member unreadable: resource/maps/town.map (in " +
                Archive("maps") +
                ")\n"
                "member unreadable: resource/mesh/a.x (in " +
                Archive("mesh") +
                ")\n"
                "changed by the player (left alone): settings.ini\n"
                "main version 1: 3 files and 3 archive members checked, 3 faults\n");

  RunResult repaired = m_box.RunUpdater({"--repair"});
  EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
  // Both archives could still be read as archives, so their members are replaced in place and the
  // count of rebuilt archives is 0.
  EXPECT_NE(repaired.out.find("repaired 1 file and 2 archive members, rebuilt 0 archives\n"),
            std::string::npos)
      << repaired.out;
  ExpectWholeAndByteExact();
  EXPECT_EQ(Installed("settings.ini"), "volume=11\n");
  RunResult again = m_box.RunUpdater({"--verify"});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  // The line about the player's file remains after the repair, yet the installation counts as
  // whole and the exit code is 0.
  EXPECT_EQ(again.out,
            "changed by the player (left alone): settings.ini\n"
            "main version 1: 3 files and 3 archive members checked, 0 faults; the installation "
            "is whole\n");
  EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), "0x00000001 (1)");
}

TEST_F(RepairTest, AnArchiveWithItsTablesDestroyedIsRebuilt) {
  {
    // Unlike garbage in one member's data, 600 bytes of it at the very start leave the archive
    // unreadable as a whole, so sub/b.x has to be brought back too, although its own data was not
    // the target.
    int fd = ::open(Archive("mesh").c_str(), O_WRONLY);
    std::string garbage(600, '\xff');
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 0), 600);
    ::close(fd);
  }
  RunResult damaged = m_box.RunUpdater({"--verify"});
  EXPECT_EQ(damaged.exit_code, 1);
  // Just the beginning is compared, since the reason in the parentheses is not part of what is
  // tested.
  EXPECT_TRUE(damaged.out.starts_with("archive unreadable: " + Archive("mesh") + " ("))
      << damaged.out;
  RunResult repaired = m_box.RunUpdater({"--repair"});
  EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
  EXPECT_NE(repaired.out.find("rebuilt 1 archive\n"), std::string::npos) << repaired.out;
  ExpectWholeAndByteExact();
  // The damaged archive must not be left beside the rebuilt one.
  EXPECT_FALSE(fs::exists(Archive("mesh") + ".damaged"));
}

TEST_F(RepairTest, ARepairKilledAtTenMomentsAndRunAgainEndsWhole) {
  // Brings together the kinds of work a repair can have: an archive to rebuild, a member to
  // replace, and two missing files. It needs a whole installation to start from, as it cuts
  // another 1000 bytes off maps.pack each time.
  auto damage = [&] {
    int fd = ::open(Archive("mesh").c_str(), O_WRONLY);
    std::string garbage(600, '\xff');
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 0), 600);
    ::close(fd);
    fs::resize_file(Archive("maps"), fs::file_size(Archive("maps")) - 1000);
    fs::remove(m_box.install() + "/data/big.bin");
    fs::remove(m_box.install() + "/readme.txt");
  };
  // How long a whole repair takes here, so that the kills spread over it.
  damage();
  const auto start = std::chrono::steady_clock::now();
  // Serves as the measurement and also makes the installation whole again for the second damage()
  // below.
  ASSERT_EQ(m_box.RunUpdater({"--repair"}).exit_code, 0);
  // The kills come at k/11 of this time: if a repair takes 1100 ms, at 100, 200 and so on up to
  // 1000 ms, so none is planned for the full duration.
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // Done once, outside the loop, so that the leftovers of killed runs pile up instead of being
  // reset.
  damage();
  // Each run starts from what the killed one before left: killed before the
  // download, in it, in the rebuild, between files, in a write-back.
  for (int k = 1; k <= 10; ++k) {
    (void)m_box.RunUpdaterKilledAfter({"--repair"}, whole * k / 11);
  }
  RunResult last = m_box.RunUpdater({"--repair"});
  EXPECT_EQ(last.exit_code, 0) << last.out << last.err;
  ExpectWholeAndByteExact();
  // Being whole is not enough: work files of the killed runs have to be cleared by the last one as
  // well.
  for (const auto& entry : fs::recursive_directory_iterator(m_box.install())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".damaged") || name.ends_with(".rebuild") ||
                 name.ends_with(".part"))
        << entry.path();
  }
  EXPECT_EQ(support::TempFilesBelow(m_box.install()), std::vector<std::string>{});
  EXPECT_EQ(m_box.RunUpdater({"--verify"}).exit_code, 0);
}

TEST_F(RepairTest, AnInstallThatFailsOnADamagedArchiveOffersARepair) {
  // Version 2 differs from version 1 in this one member, so the patch has to write into mesh.pack.
  WriteFile(m_box.Path("v2/resource/mesh/a.x"), "version 2");
  for (const auto& [name, bytes] : m_files) {
    if (name != "resource/mesh/a.x") WriteFile(m_box.Path("v2/" + name), bytes);
  }
  RunResult published = m_box.RunTool(
      "mkpatch", {"--old", m_box.Path("v1"), "--new", m_box.Path("v2"), "--patch-version", "2",
                  "--from", "1", "--key", m_box.secret_key_file(), "--out", m_box.Path("1-2.zip"),
                  "--publish", m_box.Path("content")});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  Restart();
  // The whole archive becomes 64 bytes of garbage, so the patch for its member cannot be applied.
  WriteFile(Archive("mesh"), std::string(64, '\xff'));
  RunResult run = m_box.RunUpdater();
  // No player at the keyboard: the question is asked and taken as no.
  EXPECT_NE(run.err.find("Updater: De installatie is niet gelukt. Wil je de installatie nu laten "
                         "herstellen? Wat beschadigd is of ontbreekt, wordt opnieuw van de "
                         "updateserver gehaald. [j/N] \n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.find(kComplete), std::string::npos) << run.out;
  // The failed install must not record version 2, or the next run would take the installation for
  // up to date.
  EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), "0x00000001 (1)");
  // The repair the player was offered brings version 2 whole.
  RunResult repaired = m_box.RunUpdater({"--repair"});
  EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
  EXPECT_EQ(Members(Archive("mesh"))["a.x"], "version 2");
  EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), "0x00000002 (2)");
  EXPECT_EQ(m_box.RunUpdater({"--verify"}).exit_code, 0);
}

// A game archive that is a symbolic link: leading out of the installation,
// the patch is refused naming it, the version stays, verify names it and
// repair changes nothing; leading inside, the archive it leads to takes
// the patch, the link stays a link, and the version is recorded.
TEST_F(RepairTest, AnArchiveLinkTakesThePatchInsideAndIsRefusedLeadingOut) {
  // Only the member inside the linked archive changes, so the patch cannot be installed without
  // going through the link.
  WriteFile(m_box.Path("v2/resource/maps/town.map"), "version 2");
  for (const auto& [name, bytes] : m_files) {
    if (name != "resource/maps/town.map") WriteFile(m_box.Path("v2/" + name), bytes);
  }
  RunResult published = m_box.RunTool(
      "mkpatch", {"--old", m_box.Path("v1"), "--new", m_box.Path("v2"), "--patch-version", "2",
                  "--from", "1", "--key", m_box.secret_key_file(), "--out", m_box.Path("1-2.zip"),
                  "--publish", m_box.Path("content")});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  Restart();
  const std::string elsewhere = m_box.Path("elsewhere/maps.pack");
  fs::create_directories(m_box.Path("elsewhere"));
  fs::rename(Archive("maps"), elsewhere);
  fs::create_symlink(elsewhere, Archive("maps"));
  const std::string outside = ReadFile(elsewhere);
  // Shared by the --verify and --repair messages, which give the link's full path; the plain
  // update names it relative to the installation, as ./resource/maps.pack. The target is resolved
  // with canonical because the messages show the real path.
  const std::string leads_out = "symbolic link " + m_box.install() +
                                "/resource/maps.pack leads outside the installation folder, to " +
                                fs::canonical(elsewhere).string();

  RunResult refused = m_box.RunUpdater();
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("The symbolic link ./resource/maps.pack leads outside the "
                             "installation folder, to " +
                             fs::canonical(elsewhere).string()),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), "0x00000001 (1)");
  EXPECT_EQ(ReadFile(elsewhere), outside);
  // The refused member must not end up as a loose file in a folder beside the link either.
  EXPECT_FALSE(fs::exists(m_box.install() + "/resource/maps"));
  RunResult verified = m_box.RunUpdater({"--verify"});
  EXPECT_EQ(verified.exit_code, 1);
  // town.map behind the refused link is not counted as checked, which leaves 2 of the 3 members;
  // the refusal itself is the one fault.
  EXPECT_EQ(verified.out, "refused: the " + leads_out +
                              "\nmain version 1: 3 files and 2 archive members checked, 1 fault\n");
  RunResult repaired = m_box.RunUpdater({"--repair"});
  EXPECT_EQ(repaired.exit_code, 1);
  EXPECT_NE(repaired.err.find("updater: --repair: the " + leads_out + "; nothing was changed\n"),
            std::string::npos)
      << repaired.err;
  EXPECT_EQ(ReadFile(elsewhere), outside);

  fs::create_directories(m_box.install() + "/store");
  fs::rename(elsewhere, m_box.install() + "/store/maps.pack");
  // Removes the link itself, which leads nowhere after the rename; remove does not follow links.
  fs::remove(Archive("maps"));
  // A relative target is resolved from the link's own folder, resource, so it leads to
  // store/maps.pack inside the installation.
  fs::create_symlink("../store/maps.pack", Archive("maps"));
  RunResult installed = m_box.RunUpdater();
  EXPECT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), "0x00000002 (2)");
  // Writing a new archive and renaming it over this path would have replaced the link with a plain
  // file.
  EXPECT_TRUE(fs::is_symlink(Archive("maps")));
  EXPECT_EQ(Members(m_box.install() + "/store/maps.pack"),
            (std::map<std::string, std::string>{{"town.map", "version 2"}}));
  EXPECT_FALSE(fs::exists(m_box.install() + "/resource/maps"));
  RunResult whole = m_box.RunUpdater({"--verify"});
  EXPECT_EQ(whole.exit_code, 0) << whole.out;
}

TEST_F(RepairTest, ATamperedFullPackageIsRefusedAndNothingChanges) {
  // Gives the repair something to fetch, and shows afterwards whether anything was installed.
  fs::remove(m_box.install() + "/readme.txt");
  const std::string full = m_box.Path("content/main/full-1.zip");
  std::string bytes = ReadFile(full);
  // One flipped bit in the middle leaves the size as it was, so the package has to be refused for
  // its content.
  bytes[bytes.size() / 2] ^= 0x01;
  WriteFile(full, bytes);
  // Only a whole download is checked whole.
  ServeWith({"--no-ranges"});
  RunResult run = m_box.RunUpdater({"--repair"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("updater: --repair: the full package was refused: ")) << run.err;
  EXPECT_FALSE(fs::exists(m_box.install() + "/readme.txt"));
  EXPECT_TRUE(fs::is_empty(m_box.Path("appdata"))) << "the refused download is gone";
}

TEST_F(RepairTest, AServerWithoutAFullPackageOrWithAnOlderOneChangesNothing) {
  fs::remove(m_box.install() + "/readme.txt");
  // The product is still offered at version 1, but without a patch.0 line there is no full package
  // to repair from.
  m_box.WriteManifest("[product TumblyNL/main]\nversion=1\n");
  Restart();
  RunResult none = m_box.RunUpdater({"--repair"});
  EXPECT_EQ(none.exit_code, 1);
  // The server's own reason comes first.
  EXPECT_TRUE(none.err.ends_with(
      "updater: --repair: the update server has no full package (patch.0) for main; "
      "nothing was changed\n"))
      << none.err;
  m_box.WriteManifest("[product TumblyNL/main]\nversion=1\npatch.0=main/full-1.zip\n");
  // The installed version is now ahead of the offered package; a repair from it would take the
  // player back from 2 to 1.
  m_box.RegSet(kVersionList, "TumblyNL.main", "dword", "2");
  Restart();
  RunResult older = m_box.RunUpdater({"--repair"});
  EXPECT_EQ(older.exit_code, 1);
  EXPECT_EQ(older.err,
            "updater: --repair: the full package is version 1, older than the installed version "
            "2; nothing was changed\n");
  EXPECT_FALSE(fs::exists(m_box.install() + "/readme.txt"));
  EXPECT_EQ(m_box.RegGet(kVersionList, "TumblyNL.main"), "0x00000002 (2)");
  // The exit codes keep the cases apart: 2 for a product name that is not accepted, 4 below when
  // no installation is registered, and 1 for faults or a failed repair.
  EXPECT_EQ(m_box.RunUpdater({"--verify", "a/b"}).exit_code, 2);
  m_box.RegDelete(kInstallPathList, "TumblyNL.main");
  RunResult unregistered = m_box.RunUpdater({"--verify"});
  EXPECT_EQ(unregistered.exit_code, 4);
  EXPECT_EQ(unregistered.err, "updater: --verify: no installation is registered\n");
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST_F(RepairTest, ByRangesOnlyTheBrokenEntriesAreSent) {
  DamageAFileAndAMember();
  ServeWith({});
  RunResult repaired = m_box.RunUpdater({"--repair"});
  EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
  EXPECT_NE(repaired.out.find("repaired 1 file and 1 archive member, rebuilt 0 archives\n"),
            std::string::npos)
      << repaired.out;
  const std::uint64_t sent = BytesSent();
  // The two entries and the manifest, the end records (one packet's
  // worth) and the central directory, the packets around them.
  const std::uint64_t needed = StoredSize({"data/big.bin", "resource/mesh/a.x", "_manifest.dat"});
  // 16 KiB is the allowance for everything besides the three entries. town.map, which was not
  // damaged, is not in the sum.
  EXPECT_LE(sent, needed + 16 * 1024) << "needed " << needed;
  EXPECT_LT(sent, fs::file_size(FullPackage()));
  ExpectWholeAndByteExact();
  EXPECT_EQ(m_box.RunUpdater({"--verify"}).exit_code, 0);
}

TEST_F(RepairTest, WithoutRangesOrAManifestSignatureTheWholePackageIsFetched) {
  enum Case { kNoRanges, kOlderPackage };
  for (Case which : {kNoRanges, kOlderPackage}) {
    SCOPED_TRACE(which == kNoRanges ? "--no-ranges" : "no manifest signature");
    if (which == kOlderPackage) {
      // The manifest's signature is kept in the archive comment, so clearing the comment gives a
      // package that is validly signed as a whole but has no signature for the manifest alone.
      RewritePackage(
          [](zip_t* archive) { ASSERT_EQ(zip_set_archive_comment(archive, nullptr, 0), 0); });
    }
    // The repair of the previous pass left the installation whole, so each pass needs its own
    // damage.
    DamageAFileAndAMember();
    ServeWith(which == kNoRanges ? std::vector<std::string>{"--no-ranges"}
                                 : std::vector<std::string>{});
    RunResult repaired = m_box.RunUpdater({"--repair"});
    EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
    // In the second case the server does offer ranges, and the updater still has to fetch the
    // package whole.
    EXPECT_GE(BytesSent(), fs::file_size(FullPackage()));
    ExpectWholeAndByteExact();
  }
}

TEST_F(RepairTest, ARangedPackageThatDoesNotHoldIsRefusedWithNothingInstalled) {
  struct Case {
    const char* what;
    std::function<void(zip_t*)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a manifest signature that does not verify",
       [](zip_t* archive) {
         int length = 0;
         // Read raw, so that libzip does not convert the text. It has a first line and, after the
         // newline, the signature block as hex digits, two for each byte.
         std::string comment(zip_get_archive_comment(archive, &length, ZIP_FL_ENC_RAW));
         // A digit of the signature itself.
         const std::size_t at = comment.find('\n') + 1 + 2 * wire::kSigSignatureOffset + 5;
         // The offset of 5 is the second digit of the signature's third byte. A 0 becomes 1 and
         // any other digit becomes 0, so the digit does change and stays valid hex: the check
         // fails on the signature and not on reading it.
         comment[at] = comment[at] == '0' ? '1' : '0';
         ASSERT_EQ(zip_set_archive_comment(archive, comment.data(),
                                           static_cast<zip_uint16_t>(comment.size())),
                   0);
       },
       "updater: --repair: the full package was refused: the full package's manifest: "
       "signature does not match the publisher key; nothing was changed\n"},
      {"entry bytes that are not the manifest's",
       [](zip_t* archive) {
         // Static because libzip reads the buffer when the archive is closed, after this function
         // has returned. The size equals the original's and seed 41 differs from both the
         // published 4 and the damaged 40, while the manifest in the package still describes the
         // original.
         static const std::string other = Bytes(400000, 41);
         zip_source_t* source = zip_source_buffer(archive, other.data(), other.size(), 0);
         ASSERT_EQ(
             zip_file_replace(archive, zip_name_locate(archive, "data/big.bin", 0), source, 0), 0);
       },
       "updater: --repair: data/big.bin: the full package does not match its manifest; nothing "
       "was changed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before ServeWith, since a server reads the content folder when it starts. It also
    // expects a package with its signature block, which is why the package is made anew at the end
    // of each case.
    RewritePackage(c.change);
    DamageAFileAndAMember();
    fs::remove(m_box.install() + "/readme.txt");
    ServeWith({});
    // Kept to show that the refused repair left even the damaged file as it found it.
    const std::string damaged = ReadFile(m_box.install() + "/data/big.bin");
    RunResult run = m_box.RunUpdater({"--repair"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, c.message);
    EXPECT_FALSE(fs::exists(m_box.install() + "/readme.txt"));
    EXPECT_EQ(ReadFile(m_box.install() + "/data/big.bin"), damaged);
    // The member must still be broken: had it been repaired from the refused package, its original
    // bytes would be back.
    EXPECT_NE(Members(Archive("mesh"))["a.x"], m_files["resource/mesh/a.x"]);
    // The package as published again, for the next case.
    RunResult published = m_box.RunTool("mkpatch", {"--new", m_box.Path("v1"), "--patch-version",
                                                    "1", "--key", m_box.secret_key_file(), "--out",
                                                    FullPackage(), "--user-file", "settings.ini"});
    ASSERT_EQ(published.exit_code, 0) << published.err;
  }
}

}  // namespace
}  // namespace e2e
