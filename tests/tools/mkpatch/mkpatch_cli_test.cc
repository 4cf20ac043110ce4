// Command lines of mkpatch, run as a program against small trees.
#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "delta/delta.h"
#include "install/content_manifest.h"
#include "support/delta_patch.h"
#include "support/files.h"
#include "support/run.h"
#include "support/temp_folder.h"
#include "support/temp_watch.h"
#include "support/test_client.h"
#include "wire/protocol.h"
#include "wire/signature.h"

namespace {

namespace fs = std::filesystem;

// A run reduced to what the cases assert on. Both streams share one string, so a case that
// compares the output exactly also proves that nothing else was printed on either of them.
struct RunResult {
  int code;
  std::string output;
};

// stdout then stderr, as one text: the cases check what the player reads.
RunResult RunArgs(const std::vector<std::string>& argv) {
  support::RunResult run = support::Run(argv);
  return {run.exit_code, run.out + run.err};
}

// Reads each entry of the ZIP at path into a map from name to unpacked bytes. An archive that
// libzip cannot open gives an empty map, so a broken patch shows up as missing entries in the
// caller's expectations. The map drops the order of the entries; ZipListing keeps it.
std::map<std::string, std::string> ZipContents(const std::string& path) {
  std::map<std::string, std::string> contents;
  int error = 0;
  // ZIP_CHECKCONS makes libzip compare the local headers with the central directory and refuse an
  // archive where they disagree, which a plain open would let pass.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) return contents;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    // stat.size is the unpacked size, so the buffer takes the entry whole in a single read.
    std::string bytes(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, bytes.data(), bytes.size());
    zip_fclose(file);
    contents[stat.name] = bytes;
  }
  // The archive was only read, so it is dropped without the write step that zip_close would go
  // through.
  zip_discard(archive);
  return contents;
}

// One entry with what the map of ZipContents loses: its place in the archive, how it was stored,
// its file mode and its packed size.
struct ZipEntry {
  std::string name;
  std::int32_t method = 0;
  std::uint32_t attributes = 0;  // external, when made on Unix
  std::string bytes;
  // Packed size in the archive; one case takes it as the size that a delta has to beat.
  std::uint64_t compressed = 0;
};

// In the order the ZIP holds them.
std::vector<ZipEntry> ZipListing(const std::string& path) {
  std::vector<ZipEntry> listing;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) return listing;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_index(archive, index, 0, &stat);
    // The initialisers follow the order of the fields. The attributes start at 0 and are filled by
    // the call below, and the bytes get their full unpacked length here so that zip_fread can
    // write into them.
    ZipEntry entry{stat.name, stat.comp_method, 0, std::string(stat.size, '\0'), stat.comp_size};
    zip_uint8_t opsys = 0;
    zip_file_get_external_attributes(archive, index, 0, &opsys, &entry.attributes);
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    zip_fread(file, entry.bytes.data(), entry.bytes.size());
    zip_fclose(file);
    listing.push_back(std::move(entry));
  }
  zip_discard(archive);
  return listing;
}

// Names alone, still in archive order, so that a case can compare both the set of entries and
// their sequence in one expectation.
std::vector<std::string> Names(const std::vector<ZipEntry>& listing) {
  std::vector<std::string> names;
  names.reserve(listing.size());
  for (const ZipEntry& entry : listing) names.push_back(entry.name);
  return names;
}

// Reads width bytes, at most 4, as a little-endian number by going from the highest byte down. For
// the bytes 34 12 (hex) and width 2, value is 0x12 after the first turn and 0x12 << 8 | 0x34 =
// 0x1234 after the second. An offset past the end throws from at().
std::uint32_t Le(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    // The cast to unsigned char matters: a plain char of 0x80 or more may be negative, and its
    // sign bits would then overwrite the bytes already gathered.
    value = value << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
  }
  return value;
}

// A ZIP's bytes with the modification time and date of every entry zeroed,
// in its local header and its central record: two runs of one build differ
// only there.
std::string WithoutTimes(std::string zip) {
  // The end record lies at the tail of the archive, so the search runs backwards; the same four
  // bytes could also turn up inside packed data further up. Text without an end record comes back
  // as it was.
  const std::size_t end = zip.rfind(std::string("PK\5\6", 4));
  if (end == std::string::npos) return zip;
  // In the end record, offset 16 holds where the central directory starts and offset 10 the number
  // of entries. The loop walks the central records from there instead of looking for signatures in
  // the data.
  std::size_t record = Le(zip, end + 16, 4);
  for (std::uint32_t i = 0, count = Le(zip, end + 10, 2); i < count; ++i) {
    // Offset 42 of a central record holds the position of the entry's local header, which carries
    // its own copy of the time and date.
    const std::size_t local = Le(zip, record + 42, 4);
    // Time and date are two bytes each and adjacent, so four zero bytes cover both: from offset 12
    // in the central record and from offset 10 in the local header. The length of the string does
    // not change, so the offsets still to be read stay right.
    zip.replace(record + 12, 4, 4, '\0');
    zip.replace(local + 10, 4, 4, '\0');
    // A central record is 46 fixed bytes followed by the name, the extra field and the comment,
    // whose lengths are at 28, 30 and 32. With a 10-byte name and nothing else, the next record
    // begins 46 + 10 = 56 bytes on.
    record += 46 + Le(zip, record + 28, 2) + Le(zip, record + 30, 2) + Le(zip, record + 32, 2);
  }
  return zip;
}

// Text that deflate shrinks to about a third and that a delta codes in a
// few hundred bytes once a little of it changed.
std::string Words(unsigned seed, std::size_t size) {
  static constexpr const char* kWords[] = {"mesh",   "vertex", "normal", "bone",
                                           "weight", "tile",   "map"};
  // The standard fixes the sequence of mt19937 for a given seed, so one seed gives the same text
  // in every run, and different seeds give texts that share only their vocabulary.
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    text += kWords[random() % 7];
    text += std::to_string(random() % 1000) + " ";
  }
  // The loop stops at or past the wanted size, so the last word may be cut; the result has exactly
  // size bytes.
  text.resize(size);
  return text;
}

// The hash in the spelling that the content manifest uses, for building the expected manifest
// lines by hand.
std::string Hex(const std::string& bytes) {
  return install::HashHex(install::HashBytes(bytes.data(), bytes.size()));
}

// UTF-16 with a byte order mark and the low byte of each unit first, the encoding expected of
// _dellist.dat. The letter x, unit 0x0078, becomes the bytes 78 00.
std::string Utf16Text(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// Gives each test a temporary folder of its own, a new key pair and two small trees, "old" and
// "new". Between them one file stays, one changes, one is added and two are removed, so the
// default command line always has something to put in a patch. Tests add files with Put before
// they run mkpatch through Mkpatch.
class MkpatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The secret half goes to a file because mkpatch takes its key by path; the public half stays
    // in memory for checking the signatures that come back.
    wire::KeyPair pair = wire::GenerateKeyPair();
    m_public = pair.public_key;
    ASSERT_TRUE(wire::WriteSecretKeyFile(m_dir.File("secret.key"), pair.secret_key).ok());
    Put("old/keep.txt", "same");
    Put("old/change.txt", "before");
    Put("old/gone.txt", "x");
    // With this file gone from "new", both olddir/sub and olddir are gone too, which lets a test
    // check that emptied folders are deleted as well as files.
    Put("old/olddir/sub/a.txt", "x");
    Put("new/keep.txt", "same");
    Put("new/change.txt", "after");
    // The length is given because the data starts with a NUL byte, which would otherwise end the
    // string at once. The folder name has a space so that paths with spaces are covered too.
    Put("new/sub dir/added.bin", std::string("\0\1\2", 3));
  }
  // Writes a file below the temporary folder, making its parent folders and replacing an earlier
  // file of that name. The stream is a temporary that closes at the end of the statement, so the
  // bytes are in the file before a program is started on it.
  void Put(const std::string& rel, const std::string& bytes) {
    fs::path path = m_dir.path() / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string Get(const std::string& rel) { return support::ReadFile(m_dir.path() / rel); }
  // The ZIP of a signed patch, its block checked and cut off.
  std::string Payload(const std::string& patch, std::uint32_t version = 2) {
    // The check cuts the block off the file itself, so it works on a copy and the patch stays as
    // mkpatch wrote it. Each call reuses the same payload.zip: read one payload before asking for
    // the next.
    const std::string copy = m_dir.File("payload.zip");
    fs::copy_file(patch, copy, fs::copy_options::overwrite_existing);
    EXPECT_TRUE(wire::VerifyDownload(copy, m_public, {"main", version, 0}).ok()) << patch;
    return copy;
  }
  RunResult Mkpatch(const std::string& args) {
    std::vector<std::string> argv = support::SplitWords(args);
    argv.insert(argv.begin(), std::string(UPDATER_BINARY_DIR) + "/bin/mkpatch");
    return RunArgs(argv);
  }
  // The options for a plain patch from "old" to "new". The version is left out: it is required, so
  // each test adds its own, and the bare string serves as an error case.
  std::string Common() {
    return "--old " + m_dir.File("old") + " --new " + m_dir.File("new") + " --key " +
           m_dir.File("secret.key") + " --out " + m_dir.File("patch.zip");
  }

  // Trees, keys, patches and content folders go below this folder, which is why the searches for
  // leftover temporary files start here.
  support::TempFolder m_dir{"mkpatch_test"};
  wire::PublicKey m_public{};
};

// Follows one patch through everything it must carry: signature, changed and added files, the
// configuration under its installed name, the delete list and the manifest.
TEST_F(MkpatchTest, PatchHoldsChangesAndDeleteListAndIsSigned) {
  Put("ProductConfig.in", "PackDir=resource\r\n");
  RunResult run = Mkpatch(Common() + " --patch-version 7 --name maps --config " +
                          m_dir.File("ProductConfig.in"));
  ASSERT_EQ(run.code, 0) << run.output;
  std::string patch = m_dir.File("patch.zip");
  // This has to come before the download check below, since that one cuts off the block that is
  // read here.
  auto info = wire::CheckSignature(patch, m_public);
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->name, "maps");
  EXPECT_EQ(info->version, 7u);
  // The updater strips the block before it opens the ZIP.
  ASSERT_TRUE(wire::VerifyDownload(patch, m_public, {"maps", 7, 6}).ok());
  auto contents = ZipContents(patch);
  // The five are change.txt, sub dir/added.bin, ProductConfig.dat, _dellist.dat and _manifest.dat.
  // keep.txt is the same in both trees and must not be among them.
  EXPECT_EQ(contents.size(), 5u);
  EXPECT_EQ(contents["change.txt"], "after");
  EXPECT_EQ(contents["sub dir/added.bin"], std::string("\0\1\2", 3));
  EXPECT_EQ(contents["ProductConfig.dat"], "PackDir=resource\r\n");
  // Folders end in a backslash and come after what they held, the deepest first: olddir\sub\a.txt,
  // then olddir\sub\, then olddir\. In any other order a folder would still have contents when its
  // turn came to be removed.
  EXPECT_EQ(contents["_dellist.dat"],
            Utf16Text(u"# removed in version 7\r\nx,7,gone.txt\r\nx,7,olddir\\sub\\a.txt\r\n"
                      u"x,7,olddir\\sub\\\r\nx,7,olddir\\\r\n"));
  // The manifest lists the whole product at version 7, not just the change.
  auto manifest = install::ParseManifest(contents["_manifest.dat"]);
  ASSERT_TRUE(manifest.ok()) << manifest.message();
  EXPECT_EQ(manifest->product, "maps");
  EXPECT_EQ(manifest->version, 7u);
  std::map<std::string, std::string> listed;
  for (const install::ManifestEntry& entry : manifest->entries) {
    // A file that is listed but not in the patch should be keep.txt, whose content is "same";
    // another file missing from the ZIP would fail the size or hash check. The two arms differ in
    // type, so the result is a temporary string that the reference keeps alive.
    const std::string& bytes = contents.count(entry.name) ? contents[entry.name] : "same";
    EXPECT_EQ(entry.size, bytes.size()) << entry.name;
    EXPECT_EQ(entry.hash, install::HashBytes(bytes.data(), bytes.size())) << entry.name;
    EXPECT_FALSE(entry.user_file);
    listed[entry.name] = bytes;
  }
  // change.txt, keep.txt, sub dir/added.bin and ProductConfig.dat. The delete list and the
  // manifest itself are not files of the product and are not listed.
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed.count("keep.txt"), 1u);
  EXPECT_EQ(listed.count("ProductConfig.dat"), 1u);
}

// Two files with the same ending, one directly in settings and one a folder deeper, show how far
// the pattern of --user-file reaches.
TEST_F(MkpatchTest, UserFilesAreMarkedInTheManifest) {
  Put("new/settings/options.ini", "volume=3");
  Put("new/settings/deep/keys.ini", "k");
  RunResult run = Mkpatch(Common() + " --patch-version 2 --user-file 'settings/*.ini'");
  ASSERT_EQ(run.code, 0) << run.output;
  ASSERT_TRUE(wire::VerifyDownload(m_dir.File("patch.zip"), m_public, {"main", 2, 1}).ok());
  auto manifest = install::ParseManifest(ZipContents(m_dir.File("patch.zip"))["_manifest.dat"]);
  ASSERT_TRUE(manifest.ok()) << manifest.message();
  std::map<std::string, bool> marks;
  for (const auto& entry : manifest->entries) marks[entry.name] = entry.user_file;
  // "*" stays within one folder.
  EXPECT_EQ(marks, (std::map<std::string, bool>{{"change.txt", false},
                                                {"keep.txt", false},
                                                {"settings/deep/keys.ini", false},
                                                {"settings/options.ini", true},
                                                {"sub dir/added.bin", false}}));
  // A pattern without a match ends the run with an error, so a misspelt one cannot quietly leave a
  // player's file unmarked.
  RunResult none = Mkpatch(Common() + " --patch-version 2 --user-file 'nothing*'");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.output, "mkpatch: --user-file nothing*: matches no file of --new\n");
}

// Whatever was published before, every installed version (and a new
// install) still has an update: patch.0 is always a full package of the
// latest version, and patches signed for an older one give way to it.
TEST_F(MkpatchTest, PublishingKeepsAnUpdatePathForEveryInstalledVersion) {
  Put("v3/keep.txt", "same");
  Put("v3/third.txt", "3");
  const std::string root = m_dir.File("content");
  const std::string key = " --key " + m_dir.File("secret.key");
  // Without --old there is nothing to compare with, so version 1 is published as a full package
  // only. --create is needed just this once, as the content folder does not exist yet.
  RunResult first = Mkpatch("--new " + m_dir.File("old") + key + " --patch-version 1 --out " +
                            m_dir.File("p1.zip") + " --publish " + root + " --create");
  ASSERT_EQ(first.code, 0) << first.output;
  RunResult second = Mkpatch(Common() + " --patch-version 2 --from 1 --publish " + root);
  ASSERT_EQ(second.code, 0) << second.output;
  // Published from version 2 only. The patch from 1 to 2 now leads to an outdated version, so
  // version 1 must be moved over to the full package.
  RunResult third =
      Mkpatch("--old " + m_dir.File("new") + " --new " + m_dir.File("v3") + key +
              " --patch-version 3 --from 2 --out " + m_dir.File("p3.zip") + " --publish " + root);
  ASSERT_EQ(third.code, 0) << third.output;
  // Every player the old patches served is named as served by patch.0 now.
  EXPECT_NE(
      third.output.find("\n  patch.0 replaces patch.0 = main/full-2.zip (signed for version 2)\n"
                        "  patch.0 replaces patch.1 = main/1-to-2.zip (signed for version 2)\n"),
      std::string::npos)
      << third.output;

  std::ifstream in(root + "/manifest.ini");
  std::string manifest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Comparing the whole text also proves that patch.1 is gone: version 1 has no line of its own
  // any more and falls back on patch.0.
  EXPECT_EQ(
      manifest,
      "[product TumblyNL/main]\nversion=3\npatch.0=main/full-3.zip\npatch.2=main/2-to-3.zip\n");
  // The full package is the whole new tree, signed for version 3.
  auto full = wire::CheckSignature(root + "/main/full-3.zip", m_public);
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_EQ(full->name, "main");
  EXPECT_EQ(full->version, 3u);
  // The updater strips the block before it opens the ZIP.
  fs::copy_file(root + "/main/full-3.zip", m_dir.File("full-3.zip"));
  ASSERT_TRUE(wire::VerifyDownload(m_dir.File("full-3.zip"), m_public, {"main", 3, 2}).ok());
  auto full_contents = ZipContents(m_dir.File("full-3.zip"));
  auto full_manifest = install::ParseManifest(full_contents["_manifest.dat"]);
  ASSERT_TRUE(full_manifest.ok()) << full_manifest.message();
  EXPECT_EQ(full_manifest->version, 3u);
  EXPECT_EQ(full_manifest->entries.size(), 2u);
  // With the manifest taken out, what remains must be exactly the tree v3, so the comparison below
  // would also show an entry that does not belong there.
  full_contents.erase("_manifest.dat");
  EXPECT_EQ(full_contents,
            (std::map<std::string, std::string>{{"keep.txt", "same"}, {"third.txt", "3"}}));
  std::ofstream(m_dir.File("public.key")) << wire::PublicKeyToHex(m_public) << "\n";
  // The server's own check of the folder, given the public key, must agree with what mkpatch
  // wrote.
  RunResult check = RunArgs({std::string(UPDATER_BINARY_DIR) + "/bin/update-server", "check",
                             "--root", root, "--public-key", m_dir.File("public.key")});
  EXPECT_EQ(check.code, 0) << check.output;

  // The real server has an answer with a file for a new install and for
  // every older version.
  support::Child serve({std::string(UPDATER_BINARY_DIR) + "/bin/update-server", "serve", "--root",
                        root, "--port", "0"});
  // Port 0 lets the system pick a free port, so runs side by side do not collide. The server's
  // first line tells which one it got, and waiting for that line also makes sure it is listening
  // before a client connects.
  auto listening = serve.ReadLine();
  ASSERT_TRUE(listening.has_value()) << serve.err();
  // The port is whatever follows the last colon of that line.
  auto port = static_cast<std::uint16_t>(std::stoi(listening->substr(listening->rfind(':') + 1)));
  // A new connection for each installed version. 0 stands for no installation, 1 has only the full
  // package left and 2 has a patch of its own; each must be offered version 3 with a file that is
  // not empty.
  for (std::uint32_t installed : {0u, 1u, 2u}) {
    SCOPED_TRACE(installed);
    server::testing::TestClient client(port);
    client.Send(wire::BuildProductUpdate({u"TumblyNL", u"main", installed}));
    auto packet = client.ReadPacket();
    ASSERT_TRUE(packet.has_value());
    ASSERT_EQ(packet->header.Cmd, wire::US_PRODUCT_INFO);
    auto answer = wire::DecodeProductInfoAns(packet->payload);
    EXPECT_EQ(answer.dwVersion, 3u);
    EXPECT_GT(answer.dwFileSize, 0u);
  }
}

// An updater build goes in signed with the name the updater checks, under
// a name of its own, beside the products; the build before it stays for
// the connections still reading it, and a version that is not above it is
// refused with the folder unchanged.
TEST_F(MkpatchTest, AnUpdaterBuildIsSignedAndEnteredBesideTheProducts) {
  const std::string root = m_dir.File("content");
  const std::string key = " --key " + m_dir.File("secret.key");
  Put("build-2", "updater two");
  Put("build-3", "updater three");
  // A product goes in first, so that the later checks can show that publishing an updater leaves
  // the product's section as it was.
  ASSERT_EQ(Mkpatch("--new " + m_dir.File("new") + key + " --patch-version 1 --publish " + root +
                    " --create")
                .code,
            0);
  RunResult two =
      Mkpatch("--updater " + m_dir.File("build-2") + key + " --patch-version 2 --publish " + root);
  ASSERT_EQ(two.code, 0) << two.output;
  RunResult three =
      Mkpatch("--updater " + m_dir.File("build-3") + key + " --patch-version 3 --publish " + root);
  ASSERT_EQ(three.code, 0) << three.output;
  EXPECT_NE(three.output.find("  replaces version 2\n"), std::string::npos) << three.output;
  const std::string manifest = Get("content/manifest.ini");
  // One [updater] section, naming build 3 only: the second publishing replaced the entry of the
  // first and did not add another.
  EXPECT_EQ(manifest,
            "[product TumblyNL/main]\nversion=1\npatch.0=main/full-1.zip\n\n"
            "[updater]\nversion=3\nfile=updater/TumblyUpdater-3.exe\n");
  // Build 2 is still there although the manifest no longer names it. Both files are signed with
  // one and the same name, while the version stands in the file name and in the signature.
  for (std::uint32_t version : {2u, 3u}) {
    const std::string served = root + "/updater/TumblyUpdater-" + std::to_string(version) + ".exe";
    auto info = wire::CheckSignature(served, m_public);
    ASSERT_TRUE(info.ok()) << info.message();
    EXPECT_EQ(info->name, "TumblyUpdater.exe");
    EXPECT_EQ(info->version, version);
  }
  std::ofstream(m_dir.File("public.key")) << wire::PublicKeyToHex(m_public) << "\n";
  RunResult check = RunArgs({std::string(UPDATER_BINARY_DIR) + "/bin/update-server", "check",
                             "--root", root, "--public-key", m_dir.File("public.key")});
  EXPECT_EQ(check.code, 0) << check.output;

  // A refused command line and its outcome: code 2 for options that do not fit together, 1 for a
  // request that the content folder rules out. With an empty message only the code and the single
  // line of output are checked.
  struct Case {
    std::string args;
    int code;
    std::string message;
  };
  // The first case asks for version 3 again while 3 is being served, so an equal version is
  // refused and not just a lower one. The others combine --updater with options that belong to
  // patches, or leave out --publish.
  const Case cases[] = {
      {"--updater " + m_dir.File("build-2") + key + " --patch-version 3 --publish " + root, 1,
       "mkpatch: " + root +
           "/manifest.ini: [updater] serves version 3 already; --patch-version must be above "
           "it\n"},
      {"--updater " + m_dir.File("build-2") + key + " --patch-version 4 --out x", 2, ""},
      {"--updater " + m_dir.File("build-2") + " --new " + m_dir.File("new") + key +
           " --patch-version 4 --publish " + root,
       2, ""},
      {"--updater " + m_dir.File("build-2") + " --old " + m_dir.File("old") + " --from 1" + key +
           " --patch-version 4 --publish " + root,
       2,
       "mkpatch: --updater publishes a build alone: no --old, --from, --out, --config, "
       "--user-file or --product (see mkpatch --help)\n"},
  };
  for (const Case& c : cases) {
    RunResult run = Mkpatch(c.args);
    EXPECT_EQ(run.code, c.code) << c.args << "\n" << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    if (!c.message.empty()) {
      EXPECT_EQ(run.output, c.message);
    }
  }
  // After all the refusals the manifest reads as before, no file for version 4 exists and no
  // temporary file is left.
  EXPECT_EQ(Get("content/manifest.ini"), manifest);
  EXPECT_FALSE(fs::exists(root + "/updater/TumblyUpdater-4.exe"));
  EXPECT_EQ(support::TempFilesBelow(m_dir.path()), std::vector<std::string>{});
}

// What the manifest no longer names is listed after each publishing and
// removed with --prune; what the operator keeps elsewhere in the folder,
// and what is still served, stays, and the server still takes the folder.
TEST_F(MkpatchTest, PruneRemovesWhatTheManifestNoLongerNames) {
  Put("v3/keep.txt", "same");
  Put("v3/third.txt", "3");
  const std::string root = m_dir.File("content");
  const std::string key = " --key " + m_dir.File("secret.key");
  ASSERT_EQ(Mkpatch("--new " + m_dir.File("old") + key + " --patch-version 1 --publish " + root +
                    " --create")
                .code,
            0);
  // One file at the top of the content folder and one inside the product's own folder. Only the
  // first is out of reach of --prune: in main/ whatever the manifest does not name counts as no
  // longer served, whoever put it there.
  Put("content/notes.txt", "the operator's");
  Put("content/main/README", "the operator's too");
  ASSERT_EQ(Mkpatch(Common() + " --patch-version 2 --from 1 --publish " + root).code, 0);
  RunResult listed = Mkpatch("--old " + m_dir.File("new") + " --new " + m_dir.File("v3") + key +
                             " --patch-version 3 --from 2 --publish " + root);
  ASSERT_EQ(listed.code, 0) << listed.output;
  // full-1.zip dates from the first publishing and was already replaced by the second. It is still
  // reported after the third, so the list comes from what lies in the folder and not just from
  // what the last run replaced.
  const std::vector<std::string> gone = {"main/1-to-2.zip", "main/README", "main/full-1.zip",
                                         "main/full-2.zip"};
  for (const std::string& rel : gone) {
    // The line break on both sides makes this match a whole line, so a longer path that merely
    // begins the same way would not do.
    EXPECT_NE(listed.output.find("\nno longer served (--prune removes it): " + rel + "\n"),
              std::string::npos)
        << listed.output;
    EXPECT_TRUE(fs::exists(root + "/" + rel)) << rel;
  }
  // Nothing else is named.
  std::size_t named = 0;
  // Each search starts one character after the last hit, so every mention is counted. Together
  // with the four lines found above, a count of 4 means that nothing else was reported.
  for (std::size_t at = 0; (at = listed.output.find("no longer served", at)) != std::string::npos;
       ++at) {
    ++named;
  }
  EXPECT_EQ(named, 4u) << listed.output;

  Put("build-4", "updater four");
  // The pruning run publishes an updater, not the product, and still clears the product's old
  // files: --prune covers the whole content folder.
  RunResult pruned = Mkpatch("--updater " + m_dir.File("build-4") + key +
                             " --patch-version 4 --publish " + root + " --prune");
  ASSERT_EQ(pruned.code, 0) << pruned.output;
  for (const std::string& rel : gone) {
    EXPECT_NE(pruned.output.find("\nremoved, no longer served: " + rel + "\n"), std::string::npos)
        << pruned.output;
    EXPECT_FALSE(fs::exists(root + "/" + rel)) << rel;
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) left.push_back(fs::relative(entry.path(), root).string());
  }
  // A directory walk has no fixed order, so the paths are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"main/2-to-3.zip", "main/full-3.zip", "manifest.ini",
                                            "notes.txt", "updater/TumblyUpdater-4.exe"}));
  std::ofstream(m_dir.File("public.key")) << wire::PublicKeyToHex(m_public) << "\n";
  RunResult check = RunArgs({std::string(UPDATER_BINARY_DIR) + "/bin/update-server", "check",
                             "--root", root, "--public-key", m_dir.File("public.key")});
  EXPECT_EQ(check.code, 0) << check.output;
  // Without --publish there is no content folder to prune, and that is a usage error.
  EXPECT_EQ(Mkpatch(Common() + " --patch-version 2 --prune").code, 2);
}

// Beside the fixture's small change: files where a delta pays, one of
// them an executable, one a member of the game archive resource/mesh.pack
// in the installed game, and a player's file where it would pay too.
class MkpatchDeltaTest : public MkpatchTest {
 protected:
  // The base runs first: it makes the key and the small trees that these larger files are added
  // to.
  void SetUp() override {
    MkpatchTest::SetUp();
    const std::string big = Words(1, 300000);
    m_old["data/big.bin"] = big;
    // Puts 15 bytes in at offset 100000, so the 200000 bytes behind them are all shifted. A delta
    // is small here only if it finds old content at a new position.
    m_new["data/big.bin"] = big.substr(0, 100000) + "a few new bytes" + big.substr(100000);
    const std::string mesh = Words(2, 120000);
    m_old["resource/mesh/a.x"] = mesh;
    m_new["resource/mesh/a.x"] = mesh;
    // Replaces 6 bytes by 6, so the file keeps its 120000 bytes and only its content tells that it
    // changed.
    m_new["resource/mesh/a.x"].replace(60000, 6, "vertex");
    // A line added at the end of a large file would make a very small delta. If this file still
    // comes whole, that is due to its mark as a player's file and not to its size.
    const std::string options = Words(3, 100000);
    m_old["settings/options.ini"] = options;
    m_new["settings/options.ini"] = options + "volume=3\n";
    for (const auto& [rel, bytes] : m_old) Put("old/" + rel, bytes);
    for (const auto& [rel, bytes] : m_new) Put("new/" + rel, bytes);
    // Set on the new tree only, so a mode found on the delta entry must come from the new file.
    fs::permissions(m_dir.path() / "new/data/big.bin",
                    fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add);
  }

  // The contents by relative path, as put in the two trees. They hold only this fixture's three
  // files, not those of the base fixture, so counts taken from them need the base's files added.
  std::map<std::string, std::string> m_old;
  std::map<std::string, std::string> m_new;
};

// Every changed file that has an old self goes as a delta where that is
// smaller than the file deflated: under "_delta/<name>", stored, after the
// marker, with its line marked "d" and the size and hash of the new file;
// applied to the old file it gives the new one. A small change does not pay
// and a player's file never goes as a delta: both come whole.
TEST_F(MkpatchDeltaTest, ChangedFilesGoAsDeltasWhereThatIsSmaller) {
  RunResult run = Mkpatch(Common() + " --patch-version 2 --user-file 'settings/*.ini'");
  ASSERT_EQ(run.code, 0) << run.output;
  const std::vector<ZipEntry> listing = ZipListing(Payload(m_dir.File("patch.zip")));
  // The order is part of the expectation: the marker first, then the deltas and whole files by
  // path, then the delete list, and the manifest last.
  EXPECT_EQ(Names(listing),
            (std::vector<std::string>{"_delta", "_delta/data/big.bin", "_delta/resource/mesh/a.x",
                                      "change.txt", "settings/options.ini", "sub dir/added.bin",
                                      "_dellist.dat", "_manifest.dat"}));
  std::map<std::string, ZipEntry> entries;
  for (const ZipEntry& entry : listing) entries[entry.name] = entry;
  EXPECT_EQ(entries["_delta"].bytes, "tumbly-patch-deltas 1\n");
  EXPECT_EQ(entries["settings/options.ini"].bytes, m_new["settings/options.ini"]);
  EXPECT_EQ(entries["change.txt"].bytes, "after");
  for (const std::string name : {"_delta", "_delta/data/big.bin", "_delta/resource/mesh/a.x"}) {
    EXPECT_EQ(entries[name].method, ZIP_CM_STORE) << name;
  }
  // The mode the whole entry would carry.
  struct stat st {};
  ASSERT_EQ(::stat(m_dir.File("new/data/big.bin").c_str(), &st), 0);
  // The upper 16 bits of the attributes hold the Unix mode. It has to match the new file's
  // although the entry holds a delta, or the execute permission would be lost on the way.
  EXPECT_EQ(entries["_delta/data/big.bin"].attributes >> 16, st.st_mode);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  // Both files were written by Put with default permissions, so their modes must be equal.
  EXPECT_EQ(entries["_delta/resource/mesh/a.x"].attributes >> 16,
            entries["change.txt"].attributes >> 16);

  for (const std::string rel : {"data/big.bin", "resource/mesh/a.x"}) {
    SCOPED_TRACE(rel);
    const std::string& delta = entries["_delta/" + rel].bytes;
    auto info = delta::ReadDeltaInfo(delta);
    ASSERT_TRUE(info.ok()) << info.message();
    const auto result_hash = install::HashBytes(m_new[rel].data(), m_new[rel].size());
    // The delta records the size and hash of the file it was made from and of the one it gives,
    // which lets it be matched to the right files before it is applied.
    EXPECT_TRUE(delta::IsBaseOf(*info, m_old[rel].size(),
                                install::HashBytes(m_old[rel].data(), m_old[rel].size())));
    EXPECT_TRUE(delta::GivesResult(*info, m_new[rel].size(), result_hash));
    // The result may be no larger than the new file and must have its hash; the comparison below
    // then checks the bytes themselves.
    auto applied = delta::ApplyDelta(m_old[rel], delta,
                                     {.max_result = m_new[rel].size(), .result_hash = result_hash});
    ASSERT_TRUE(applied.ok()) << applied.message();
    EXPECT_EQ(applied.value(), m_new[rel]);
    EXPECT_LT(delta.size(), 1000u);
  }
  // Each line gives size, hash, mark and path, sorted by path. The mark is f for a whole file, d
  // for a delta and u for a player's file. Size and hash describe the new file even where a delta
  // is sent, and keep.txt is listed although the patch does not carry it.
  EXPECT_EQ(entries["_manifest.dat"].bytes,
            "tumbly-content-manifest 1\nproduct main\nversion 2\n"
            "5 " +
                Hex("after") + " f change.txt\n" + std::to_string(m_new["data/big.bin"].size()) +
                " " + Hex(m_new["data/big.bin"]) + " d data/big.bin\n4 " + Hex("same") +
                " f keep.txt\n" + std::to_string(m_new["resource/mesh/a.x"].size()) + " " +
                Hex(m_new["resource/mesh/a.x"]) + " d resource/mesh/a.x\n" +
                std::to_string(m_new["settings/options.ini"].size()) + " " +
                Hex(m_new["settings/options.ini"]) + " u settings/options.ini\n3 " +
                Hex(std::string("\0\1\2", 3)) + " f sub dir/added.bin\n");

  // The summary's whole-file size is what --no-delta writes.
  const std::string patch_bytes = std::to_string(fs::file_size(m_dir.File("patch.zip")));
  // The run below writes to the same path, which is why the size of the patch with deltas was
  // taken before it.
  const std::string whole_file = m_dir.File("patch.zip");
  RunResult whole =
      Mkpatch(Common() + " --patch-version 2 --user-file 'settings/*.ini' --no-delta");
  ASSERT_EQ(whole.code, 0) << whole.output;
  const std::string whole_bytes = std::to_string(fs::file_size(whole_file));
  // The two deltas are big.bin and a.x; the three whole files are change.txt, options.ini and
  // added.bin. keep.txt, the delete list and the manifest are not counted.
  const std::string summary =
      m_dir.File("patch.zip") + ": 2 files as deltas, 3 whole: " + patch_bytes + " bytes, ";
  EXPECT_NE(run.output.find("\n" + summary), std::string::npos) << run.output;
  // The percentage itself is left open; what matters is that the size it refers to equals that of
  // the real --no-delta patch.
  EXPECT_NE(run.output.find("% of the " + whole_bytes + " bytes with every file whole\n"),
            std::string::npos)
      << run.output << " against " << whole_bytes;
  EXPECT_NE(
      whole.output.find(whole_file + ": 0 files as deltas (--no-delta), 5 whole: " + whole_bytes +
                        " bytes, 100.0% of the " + whole_bytes + " bytes with every file whole\n"),
      std::string::npos)
      << whole.output;

  // The test fixture for installing deltas lays a patch out the same way.
  using install_testing::AsDelta;
  using install_testing::Whole;
  install_testing::PatchFile user = Whole("settings/options.ini", m_new["settings/options.ini"]);
  user.user_file = true;
  // Given in the order of the manifest, with the unchanged keep.txt among them: it gets a manifest
  // line but no entry of its own.
  const std::vector<install_testing::PatchFile> files = {
      Whole("change.txt", "after"),
      AsDelta("data/big.bin", m_new["data/big.bin"], m_old["data/big.bin"]),
      install_testing::Unchanged("keep.txt", "same"),
      AsDelta("resource/mesh/a.x", m_new["resource/mesh/a.x"], m_old["resource/mesh/a.x"]),
      user,
      Whole("sub dir/added.bin", std::string("\0\1\2", 3))};
  install_testing::Entries fixture = install_testing::DeltaPatchEntries("main", 2, files);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : fixture) {
    names.push_back(name);
    // The deltas are compared by name only. Every other entry, the marker and the manifest
    // included, must match mkpatch's byte for byte.
    if (!name.starts_with("_delta/")) {
      EXPECT_EQ(bytes, entries[name].bytes) << name;
    }
  }
  std::vector<std::string> written = Names(listing);
  // The fixture builds no delete list, so that entry is taken out before the names and their order
  // are compared.
  std::erase(written, "_dellist.dat");
  EXPECT_EQ(names, written);
}

// No delta worth making, or --no-delta: the patch has every file whole and
// is what mkpatch wrote before deltas, byte for byte but the times.
TEST_F(MkpatchDeltaTest, WithoutADeltaThePatchIsTheWholeFilePatch) {
  RunResult no_delta = Mkpatch(Common() + " --patch-version 2 --no-delta");
  ASSERT_EQ(no_delta.code, 0) << no_delta.output;
  const std::vector<ZipEntry> listing = ZipListing(Payload(m_dir.File("patch.zip")));
  EXPECT_EQ(Names(listing),
            (std::vector<std::string>{"change.txt", "data/big.bin", "resource/mesh/a.x",
                                      "settings/options.ini", "sub dir/added.bin", "_dellist.dat",
                                      "_manifest.dat"}));
  for (const ZipEntry& entry : listing) {
    // Limits the check to the three large files; the base fixture's entries and the two lists are
    // not in m_new.
    if (m_new.count(entry.name) != 0) {
      EXPECT_EQ(entry.bytes, m_new[entry.name]) << entry.name;
      EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << entry.name;
    }
  }
  // The manifest is the last entry, and without deltas no line of it may carry the mark d.
  EXPECT_EQ(listing.back().bytes.find(" d "), std::string::npos) << listing.back().bytes;

  // Only a small change, a file rewritten with bytes that do not compress
  // and one rewritten with bytes that do: the same bytes whether deltas are
  // tried or not. The second's delta would be smaller than it deflated,
  // only for zstd coding it better, and it comes whole by the reuse rule.
  const std::string rewritten = Words(9, 120000);
  std::uint64_t deflated = 0;
  for (const ZipEntry& entry : listing) {
    if (entry.name == "resource/mesh/a.x") deflated = entry.compressed;
  }
  delta::MakeOptions no_rule;
  // The limit is the deflated size of a.x from the run above, a text of the same length and
  // vocabulary as the rewritten one.
  no_rule.worth_limit = deflated;
  no_rule.reuse_rule = false;
  // Makes sure that the case tests what it is meant to: with the reuse rule off, this delta counts
  // as worth it. That the file comes whole further down is then the work of the rule and not of
  // the size.
  ASSERT_TRUE(delta::MakeDelta(m_old["resource/mesh/a.x"], rewritten, no_rule).value().worth_it);
  // First every file of the fixture goes back to its old content in the new tree, then two of them
  // are rewritten. That leaves change.txt, big.bin and a.x as the changed files and options.ini
  // unchanged.
  for (const auto& [rel, bytes] : m_new) Put("new/" + rel, m_old[rel]);
  std::mt19937 random(7);
  std::string noise(200000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  Put("new/data/big.bin", noise);
  Put("new/resource/mesh/a.x", rewritten);
  std::string bytes[2];
  // The first turn rules deltas out, the second lets mkpatch try them and decide against each one.
  for (int i = 0; i < 2; ++i) {
    RunResult run = Mkpatch(Common() + " --patch-version 2" + (i == 0 ? " --no-delta" : ""));
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find(": 0 files as deltas"), std::string::npos) << run.output;
    // The two patches are written at different moments, so their entry times may differ; those are
    // zeroed and every other byte has to be equal.
    bytes[i] = WithoutTimes(support::ReadFile(Payload(m_dir.File("patch.zip"))));
  }
  EXPECT_EQ(bytes[0], bytes[1]);
  EXPECT_EQ(bytes[0].find("_delta"), std::string::npos);
}

// Files are deflated and deltas made on a worker per CPU: the patch is the
// same bytes on one CPU as on all of them, and the common readers take it
// (its whole entries are deflated beforehand and copied in by libzip).
TEST_F(MkpatchDeltaTest, OneCpuOrAllGiveTheSamePatchThatEveryReaderTakes) {
  // Forty files from 3000 to 3000 + 39 * 997 = 41883 bytes. Being of uneven size, they can finish
  // on several workers in another order than they were started, which must not show in the patch.
  for (int i = 0; i < 40; ++i) {
    m_new["many/" + std::to_string(i) + ".txt"] =
        Words(100 + static_cast<unsigned>(i), 3000 + 997 * i);
    Put("new/many/" + std::to_string(i) + ".txt", m_new["many/" + std::to_string(i) + ".txt"]);
  }
  std::string bytes[2];
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> argv = support::SplitWords(Common() + " --patch-version 2");
    argv.insert(argv.begin(), std::string(UPDATER_BINARY_DIR) + "/bin/mkpatch");
    // Put in front of mkpatch, taskset ties the first run to CPU 0; the second may use all of
    // them.
    if (i == 0) argv.insert(argv.begin(), {"taskset", "-c", "0"});
    RunResult run = RunArgs(argv);
    ASSERT_EQ(run.code, 0) << run.output;
    bytes[i] = WithoutTimes(support::ReadFile(Payload(m_dir.File("patch.zip"))));
  }
  // Compared inside EXPECT_TRUE so that a difference does not print two whole archives into the
  // log.
  EXPECT_TRUE(bytes[0] == bytes[1]) << "the patch depends on the number of CPUs";

  const std::string payload = Payload(m_dir.File("patch.zip"));
  const std::map<std::string, std::string> contents = ZipContents(payload);
  // Every new file must be in the patch in one form or the other: whole with the right content, or
  // as an entry below _delta.
  for (const auto& [rel, content] : m_new) {
    if (contents.count(rel) != 0) {
      EXPECT_TRUE(contents.at(rel) == content) << rel;
    } else {
      EXPECT_EQ(contents.count("_delta/" + rel), 1u) << rel;
    }
  }
  const std::string quoted = "'" + payload + "'";
  // For unzip and Python the whole archive is tested, while bsdtar unpacks everything to nowhere.
  // testzip returns None when no entry is bad, and the command then exits with 0.
  const std::vector<std::pair<std::string, std::string>> readers = {
      {"unzip", "unzip -tq " + quoted},
      {"bsdtar", "bsdtar -xOf " + quoted + " > /dev/null"},
      {"python3",
       "python3 -c 'import sys, zipfile; "
       "sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' " +
           quoted},
  };
  for (const auto& [tool, command] : readers) {
    // A reader that is not installed on this machine is passed over, so the test does not depend
    // on it.
    if (RunArgs({"/bin/sh", "-c", "command -v " + tool}).code != 0) continue;
    RunResult read = RunArgs({"/bin/sh", "-c", command});
    EXPECT_EQ(read.code, 0) << tool << ": " << read.output;
  }
}

// Whole files go in at --level's deflate level, 9 unless asked: a lower
// level makes a larger patch that every reader still takes; no level
// outside 1-9 is taken.
TEST_F(MkpatchDeltaTest, TheDeflateLevelTradesSizeAndEveryLevelReadsBack) {
  for (int i = 0; i < 20; ++i) {
    const std::string rel = "many/" + std::to_string(i) + ".txt";
    m_new[rel] = Words(200 + static_cast<unsigned>(i), 20000);
    Put("new/" + rel, m_new[rel]);
  }
  std::map<std::string, std::uintmax_t> sizes;
  // The empty string runs mkpatch without --level, and so at its default of 9.
  for (const std::string level : {"", "--level 6", "--level 1"}) {
    SCOPED_TRACE(level);
    RunResult run = Mkpatch(Common() + " --patch-version 2 --no-delta " + level);
    ASSERT_EQ(run.code, 0) << run.output;
    const std::string payload = Payload(m_dir.File("patch.zip"));
    sizes[level] = std::filesystem::file_size(payload);
    const std::map<std::string, std::string> contents = ZipContents(payload);
    // --no-delta sends every changed file whole, so each one can be looked up by its own name;
    // at() would throw if one were missing.
    for (const auto& [rel, content] : m_new) EXPECT_TRUE(contents.at(rel) == content) << rel;
    if (RunArgs({"/bin/sh", "-c", "command -v unzip"}).code == 0) {
      RunResult read = RunArgs({"/bin/sh", "-c", "unzip -tq '" + payload + "'"});
      EXPECT_EQ(read.code, 0) << read.output;
    }
  }
  // Level 9 is not smaller than 6 on every input, but both beat level 1.
  EXPECT_LT(sizes[""], sizes["--level 1"]);
  EXPECT_LT(sizes["--level 6"], sizes["--level 1"]);
  // One below the range, one above it and one that is no number: all are usage errors.
  for (const char* bad : {"--level 0", "--level 10", "--level x"}) {
    EXPECT_EQ(Mkpatch(Common() + " --patch-version 2 " + bad).code, 2) << bad;
  }
}

// Each --old with its --from: one patch straight to the new version, with
// deltas against that tree, entered as patch.FROM beside the full package;
// the server hands each installed version its own.
TEST_F(MkpatchDeltaTest, SeveralOldVersionsEachGetTheirPatch) {
  const std::string root = m_dir.File("content");
  // Version 3 has only the first 290000 bytes of the old big.bin and lacks a.x and options.ini.
  // The two old trees therefore need different deltas for the same new file.
  Put("v3/data/big.bin", m_old["data/big.bin"].substr(0, 290000));
  Put("v3/keep.txt", "same");
  // Each --from belongs to the --old at the same place in the sequence. There is no --out, since
  // two patches could not go into one file.
  RunResult run =
      Mkpatch("--old " + m_dir.File("v3") + " --from 3 --old " + m_dir.File("old") +
              " --from 4 --new " + m_dir.File("new") + " --key " + m_dir.File("secret.key") +
              " --patch-version 5 --publish " + root + " --create");
  ASSERT_EQ(run.code, 0) << run.output;
  // From version 3 only big.bin has an old self and goes as a delta; change.txt, a.x, options.ini
  // and added.bin are new to it and go whole.
  EXPECT_NE(run.output.find(root + "/main/3-to-5.zip: 1 files as deltas, 4 whole: "),
            std::string::npos)
      << run.output;
  // From version 4 all three large files go as deltas, options.ini too because no --user-file is
  // given here. change.txt and added.bin go whole.
  EXPECT_NE(run.output.find(root + "/main/4-to-5.zip: 3 files as deltas, 2 whole: "),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("\n  patch.3 = main/3-to-5.zip (from version 3)\n"
                            "  patch.4 = main/4-to-5.zip (from version 4)\n"
                            "  patch.0 = main/full-5.zip (the full package, built from " +
                            m_dir.File("new") + ")\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(support::ReadFile(root + "/manifest.ini"),
            "[product TumblyNL/main]\nversion=5\npatch.0=main/full-5.zip\n"
            "patch.3=main/3-to-5.zip\npatch.4=main/4-to-5.zip\n");

  const std::map<std::string, std::string> bases = {{"3-to-5", Get("v3/data/big.bin")},
                                                    {"4-to-5", m_old["data/big.bin"]}};
  // Each patch must give the new big.bin from its own old version; a delta made against the other
  // tree would fail here.
  for (const auto& [name, base] : bases) {
    SCOPED_TRACE(name);
    std::map<std::string, std::string> contents;
    for (ZipEntry& entry : ZipListing(Payload(root + "/main/" + name + ".zip", 5))) {
      contents[entry.name] = std::move(entry.bytes);
    }
    // No result hash is set, only a size limit, so the comparison below is what proves the
    // content.
    delta::ApplyLimits limits;
    limits.max_result = m_new["data/big.bin"].size();
    auto applied = delta::ApplyDelta(base, contents["_delta/data/big.bin"], limits);
    ASSERT_TRUE(applied.ok()) << applied.message();
    EXPECT_EQ(applied.value(), m_new["data/big.bin"]);
  }
  const std::vector<ZipEntry> full = ZipListing(Payload(root + "/main/full-5.zip", 5));
  EXPECT_EQ(full.size(), m_new.size() + 4);  // and keep, change, added, the manifest
  for (const ZipEntry& entry : full) EXPECT_FALSE(entry.name.starts_with("_delta")) << entry.name;

  support::Child serve({std::string(UPDATER_BINARY_DIR) + "/bin/update-server", "serve", "--root",
                        root, "--port", "0"});
  auto listening = serve.ReadLine();
  ASSERT_TRUE(listening.has_value()) << serve.err();
  auto port = static_cast<std::uint16_t>(std::stoi(listening->substr(listening->rfind(':') + 1)));
  // Versions 3 and 4 have patches of their own. 0, a new install, and 2, which no patch was made
  // for, both get the full package.
  const std::map<std::uint32_t, std::string> served = {
      {0, "full-5.zip"}, {3, "3-to-5.zip"}, {4, "4-to-5.zip"}, {2, "full-5.zip"}};
  for (const auto& [installed, file] : served) {
    SCOPED_TRACE(installed);
    server::testing::TestClient client(port);
    client.Send(wire::BuildProductUpdate({u"TumblyNL", u"main", installed}));
    auto packet = client.ReadPacket();
    ASSERT_TRUE(packet.has_value());
    ASSERT_EQ(packet->header.Cmd, wire::US_PRODUCT_INFO);
    auto answer = wire::DecodeProductInfoAns(packet->payload);
    EXPECT_EQ(answer.dwVersion, 5u);
    // The answer is matched to its file by size, which tells the three apart as long as their
    // sizes differ.
    EXPECT_EQ(answer.dwFileSize, fs::file_size(root + "/main/" + file));
  }
}

TEST_F(MkpatchTest, BadInputIsOneLineError) {
  fs::create_directories(m_dir.File("a-folder"));
  // Spelled with a capital D, so the case also shows that the reserved name is compared without
  // regard to upper and lower case.
  Put("reserved/_Delta/x", "x");
  // Two paths that differ only in case. Both can exist here only on a file system that tells case
  // apart.
  Put("twins/data/foo.txt", "a");
  Put("twins/Data/FOO.txt", "b");
  const std::string key = " --key " + m_dir.File("secret.key");
  // Ends in --out, so each case goes on with the path, followed by the options it wants to try.
  const std::string full = "--new " + m_dir.File("new") + key + " --patch-version 1 --out ";
  struct Case {
    std::string args;
    int code;
    std::string message;  // exact, when given
  };
  // Code 2 goes with command lines that are wrong in themselves, and their full messages point to
  // --help; code 1 goes with files or folders that do not fit. The name of 63 characters is one
  // over the limit of 62.
  const Case cases[] = {
      {full + "x --name " + std::string(63, 'n'), 2,
       "mkpatch: --name: \"" + std::string(63, 'n') +
           "\": a name is 1 to 62 characters (under 64 bytes) (see mkpatch --help)\n"},
      {full + "x --name a:b", 2,
       "mkpatch: --name: \"a:b\": a name holds no / \\ or : and is not . or .. (see mkpatch "
       "--help)\n"},
      {"--new " + m_dir.File("new") + " --old " + m_dir.File("new") + key +
           " --patch-version 1 --out x",
       1, "mkpatch: nothing changed between --old and --new\n"},
      {Common() + " --patch-version 0", 2, ""},
      {Common(), 2, ""},
      {Common() + " --bogus", 2, ""},
      {Common() + " --patch-version 2 --from 1 --publish " + m_dir.File("c"), 1,
       "mkpatch: --publish " + m_dir.File("c") +
           ": no such folder (--create starts a new content folder)\n"},
      {Common() + " --patch-version 2 --publish " + m_dir.File("a-folder"), 2,
       "mkpatch: --publish with --old needs --from, the version of --old (see mkpatch --help)\n"},
      {Common() + " --patch-version 2 --from 1 --publish " + m_dir.File("a-folder"), 1,
       "mkpatch: --publish " + m_dir.File("a-folder") +
           ": no manifest.ini there (--create starts a new content folder)\n"},
      {Common() + " --patch-version 2 --config " + m_dir.File("a-folder"), 1,
       "mkpatch: --config " + m_dir.File("a-folder") + ": a folder, not a file\n"},
      {full + m_dir.File("a-folder"), 1, ""},
      {"--new " + m_dir.File("new") + key + " --patch-version 1", 2,
       "mkpatch: --out is required without --publish (see mkpatch --help)\n"},
      {Common() + " --old " + m_dir.File("new") + " --patch-version 2", 2,
       "mkpatch: several --old need --publish, which takes a patch from each (see mkpatch "
       "--help)\n"},
      {"--old " + m_dir.File("old") + " --old " + m_dir.File("new") + " --new " +
           m_dir.File("new") + key + " --patch-version 3 --from 1 --publish " +
           m_dir.File("a-folder"),
       2,
       "mkpatch: --publish with several --old needs a --from for each, in the same order (see "
       "mkpatch --help)\n"},
      {Common() + " --old " + m_dir.File("new") +
           " --patch-version 3 --from 1 --from 2 --publish " + m_dir.File("a-folder"),
       2,
       "mkpatch: --out is one patch: with several --old the patches go into --publish only (see "
       "mkpatch --help)\n"},
      {"--old " + m_dir.File("old") + " --old " + m_dir.File("new") + " --new " +
           m_dir.File("new") + key + " --patch-version 3 --from 1 --from 1 --publish " +
           m_dir.File("a-folder") + " --create",
       2, "mkpatch: --from 1 is given twice (see mkpatch --help)\n"},
      {"--new " + m_dir.File("reserved") + key + " --patch-version 1 --out x", 1,
       "mkpatch: " + m_dir.File("reserved") +
           ": holds _Delta/x, but _delta is the name of a patch's deltas\n"},
      // The game folder cannot hold both.
      {"--new " + m_dir.File("twins") + key + " --patch-version 1 --out x", 1,
       "mkpatch: " + m_dir.File("twins") +
           ": Data/FOO.txt and data/foo.txt differ only in case, and the game cannot tell them "
           "apart\n"},
      // The user's name, not the temporary file beside it.
      {full + m_dir.File("missing/patch.zip"), 1,
       "mkpatch: " + m_dir.File("missing/patch.zip") +
           ": cannot write the archive: its folder does not exist\n"},
  };
  for (const Case& c : cases) {
    RunResult run = Mkpatch(c.args);
    EXPECT_EQ(run.code, c.code) << c.args << "\n" << run.output;
    // Exactly one line break: no usage text and no second message after the error.
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    EXPECT_TRUE(run.output.starts_with("mkpatch: ")) << run.output;
    if (!c.message.empty()) {
      EXPECT_EQ(run.output, c.message);
    }
  }
  // Many of the cases name this path as --out, and none of them may have created it. The same goes
  // for the folder "c", which --publish must not create without --create.
  EXPECT_FALSE(fs::exists(m_dir.File("patch.zip")));
  EXPECT_FALSE(fs::exists(m_dir.File("c")));
  // Nothing is left behind by a failure, not even the file written beside.
  EXPECT_EQ(support::TempFilesBelow(m_dir.path()), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(m_dir.File("a-folder")));
}

// Killed while it writes the patch, mkpatch leaves a temporary file beside
// it; the next run removes it and writes the patch whole.
TEST_F(MkpatchTest, WhatAKilledRunLeftBesideThePatchGoesWithTheNextRun) {
  std::mt19937_64 random(3);
  // 32 MiB of random bytes do not compress, so the patch is about as large and writing it takes
  // long enough for the kill to land in the middle.
  std::string noise(32u << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  Put("new/big.bin", noise);
  std::vector<std::string> argv = support::SplitWords(Common() + " --patch-version 2");
  argv.insert(argv.begin(), std::string(UPDATER_BINARY_DIR) + "/bin/mkpatch");
  support::RunOptions options;
  options.log = m_dir.File("log");
  {
    // The inner scope ends the life of the child before the folder is looked at, so nothing is
    // still writing there.
    support::Child child(argv, options);
    ASSERT_TRUE(
        support::KillWhileWritingTemp(child, {m_dir.path()}, 1u << 20, std::chrono::seconds(60)));
  }
  // These two checks secure the starting point: one temporary file left over and no patch under
  // its final name. Without them the second run would have nothing to clean up and would prove
  // nothing.
  ASSERT_EQ(support::TempFilesBelow(m_dir.path()).size(), 1u);
  ASSERT_FALSE(fs::exists(m_dir.File("patch.zip")));
  // The same arguments again, with no cleaning up in between: removing the leftover is up to
  // mkpatch itself.
  support::RunResult run = support::Run(argv, std::chrono::seconds(120));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(support::TempFilesBelow(m_dir.path()), std::vector<std::string>{});
  ASSERT_TRUE(wire::VerifyDownload(m_dir.File("patch.zip"), m_public, {"main", 2, 1}).ok());
  // Compared inside EXPECT_TRUE so that a failure does not print 32 MiB of noise.
  EXPECT_TRUE(ZipContents(m_dir.File("patch.zip"))["big.bin"] == noise);
}

// --version alone is the program's; with a number it is the old spelling
// of --patch-version, which scripts still use.
TEST_F(MkpatchTest, OldVersionSpellingStillNamesThePatchVersion) {
  RunResult version = Mkpatch("--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.output, "mkpatch 1.0\n");
  // The same option followed by a number has to set the version of the patch, here 5, and not
  // print the program's.
  RunResult old = Mkpatch(Common() + " --version 5");
  ASSERT_EQ(old.code, 0) << old.output;
  auto info = wire::CheckSignature(m_dir.File("patch.zip"), m_public);
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->version, 5u);
}

// On a terminal the comparison, the compression and deltas (with the file
// last done) and the writing each show a bar; elsewhere only when asked.
TEST_F(MkpatchTest, ProgressShowsOnATerminal) {
  // script(1) gives the command a terminal; it takes the command as one line.
  RunResult run =
      RunArgs({"/usr/bin/script", "-qec",
               std::string(UPDATER_BINARY_DIR) + "/bin/mkpatch " + Common() + " --patch-version 2",
               "/dev/null"});
  // With -e, script passes on the exit code of the command it ran, so this is mkpatch's own
  // result.
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find("comparing    ["), std::string::npos) << run.output;
  // Which file is finished last depends on the workers, so either of the two names is accepted.
  EXPECT_TRUE(run.output.find("% change.txt") != std::string::npos ||
              run.output.find("% sub dir/added.bin") != std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("compressing  ["), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("writing      ["), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("100%"), std::string::npos) << run.output;
  RunResult piped = Mkpatch(Common() + " --patch-version 2");
  // The bars redraw their line with a carriage return, so output without one holds no bar.
  EXPECT_EQ(piped.output.find('\r'), std::string::npos) << piped.output;
  EXPECT_EQ(piped.output.find("comparing"), std::string::npos) << piped.output;
  // The output is still no terminal here; --progress alone must bring the bars back.
  RunResult asked = Mkpatch(Common() + " --patch-version 2 --progress");
  EXPECT_NE(asked.output.find("compressing  ["), std::string::npos) << asked.output;
}

}  // namespace
