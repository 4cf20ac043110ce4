// Command lines of mkpatch, run as a program against small trees.
#include <zip.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "install/content_manifest.h"
#include "support/run.h"
#include "support/temp_folder.h"
#include "support/temp_watch.h"
#include "support/test_client.h"
#include "wire/protocol.h"
#include "wire/signature.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int code;
  std::string output;
};

// stdout then stderr, as one text: the cases check what the player reads.
RunResult RunArgs(const std::vector<std::string>& argv) {
  support::RunResult run = support::Run(argv);
  return {run.exit_code, run.out + run.err};
}

std::map<std::string, std::string> ZipContents(const std::string& path) {
  std::map<std::string, std::string> contents;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) return contents;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    std::string bytes(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, bytes.data(), bytes.size());
    zip_fclose(file);
    contents[stat.name] = bytes;
  }
  zip_discard(archive);
  return contents;
}

std::string Utf16Text(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

class MkpatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wire::KeyPair pair = wire::GenerateKeyPair();
    m_public = pair.public_key;
    ASSERT_TRUE(wire::WriteSecretKeyFile(m_dir.File("secret.key"), pair.secret_key).ok());
    Put("old/keep.txt", "same");
    Put("old/change.txt", "before");
    Put("old/gone.txt", "x");
    Put("old/olddir/sub/a.txt", "x");
    Put("new/keep.txt", "same");
    Put("new/change.txt", "after");
    Put("new/sub dir/added.bin", std::string("\0\1\2", 3));
  }
  void Put(const std::string& rel, const std::string& bytes) {
    fs::path path = m_dir.path() / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  RunResult Mkpatch(const std::string& args) {
    std::vector<std::string> argv = support::SplitWords(args);
    argv.insert(argv.begin(), std::string(UPDATER_BINARY_DIR) + "/bin/mkpatch");
    return RunArgs(argv);
  }
  std::string Common() {
    return "--old " + m_dir.File("old") + " --new " + m_dir.File("new") + " --key " +
           m_dir.File("secret.key") + " --out " + m_dir.File("patch.zip");
  }

  support::TempFolder m_dir{"mkpatch_test"};
  wire::PublicKey m_public{};
};

TEST_F(MkpatchTest, PatchHoldsChangesAndDeleteListAndIsSigned) {
  Put("ProductConfig.in", "PackDir=resource\r\n");
  RunResult run = Mkpatch(Common() + " --patch-version 7 --name maps --config " +
                          m_dir.File("ProductConfig.in"));
  ASSERT_EQ(run.code, 0) << run.output;
  std::string patch = m_dir.File("patch.zip");
  auto info = wire::CheckSignature(patch, m_public);
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->name, "maps");
  EXPECT_EQ(info->version, 7u);
  // The updater strips the block before it opens the ZIP.
  ASSERT_TRUE(wire::VerifyDownload(patch, m_public, {"maps", 7, 6}).ok());
  auto contents = ZipContents(patch);
  EXPECT_EQ(contents.size(), 5u);
  EXPECT_EQ(contents["change.txt"], "after");
  EXPECT_EQ(contents["sub dir/added.bin"], std::string("\0\1\2", 3));
  EXPECT_EQ(contents["ProductConfig.dat"], "PackDir=resource\r\n");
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
    const std::string& bytes = contents.count(entry.name) ? contents[entry.name] : "same";
    EXPECT_EQ(entry.size, bytes.size()) << entry.name;
    EXPECT_EQ(entry.hash, install::HashBytes(bytes.data(), bytes.size())) << entry.name;
    EXPECT_FALSE(entry.user_file);
    listed[entry.name] = bytes;
  }
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed.count("keep.txt"), 1u);
  EXPECT_EQ(listed.count("ProductConfig.dat"), 1u);
}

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
  RunResult first = Mkpatch("--new " + m_dir.File("old") + key + " --patch-version 1 --out " +
                            m_dir.File("p1.zip") + " --publish " + root + " --create");
  ASSERT_EQ(first.code, 0) << first.output;
  RunResult second = Mkpatch(Common() + " --patch-version 2 --from 1 --publish " + root);
  ASSERT_EQ(second.code, 0) << second.output;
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
  full_contents.erase("_manifest.dat");
  EXPECT_EQ(full_contents,
            (std::map<std::string, std::string>{{"keep.txt", "same"}, {"third.txt", "3"}}));
  std::ofstream(m_dir.File("public.key")) << wire::PublicKeyToHex(m_public) << "\n";
  RunResult check = RunArgs({std::string(UPDATER_BINARY_DIR) + "/bin/update-server", "check",
                             "--root", root, "--public-key", m_dir.File("public.key")});
  EXPECT_EQ(check.code, 0) << check.output;

  // The real server has an answer with a file for a new install and for
  // every older version.
  support::Child serve({std::string(UPDATER_BINARY_DIR) + "/bin/update-server", "serve", "--root",
                        root, "--port", "0"});
  auto listening = serve.ReadLine();
  ASSERT_TRUE(listening.has_value()) << serve.err();
  auto port = static_cast<std::uint16_t>(std::stoi(listening->substr(listening->rfind(':') + 1)));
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

TEST_F(MkpatchTest, BadInputIsOneLineError) {
  fs::create_directories(m_dir.File("a-folder"));
  const std::string key = " --key " + m_dir.File("secret.key");
  const std::string full = "--new " + m_dir.File("new") + key + " --patch-version 1 --out ";
  struct Case {
    std::string args;
    int code;
    std::string message;  // exact, when given
  };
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
      {Common() + " --patch-version 2 --from 1 --publish " + m_dir.File("c"), 2,
       "mkpatch: --publish " + m_dir.File("c") +
           ": no such folder (--create starts a new content folder) (see mkpatch --help)\n"},
      {Common() + " --patch-version 2 --publish " + m_dir.File("a-folder"), 2,
       "mkpatch: --publish with --old needs --from, the version of --old (see mkpatch --help)\n"},
      {Common() + " --patch-version 2 --from 1 --publish " + m_dir.File("a-folder"), 2,
       "mkpatch: --publish " + m_dir.File("a-folder") +
           ": no manifest.ini there (--create starts a new content folder) (see mkpatch --help)\n"},
      {Common() + " --patch-version 2 --config " + m_dir.File("a-folder"), 2, ""},
      {full + m_dir.File("a-folder"), 1, ""},
      // The user's name, not the temporary file beside it.
      {full + m_dir.File("missing/patch.zip"), 1,
       "mkpatch: " + m_dir.File("missing/patch.zip") +
           ": cannot write the archive: Failure to create temporary file: No such file or "
           "directory\n"},
  };
  for (const Case& c : cases) {
    RunResult run = Mkpatch(c.args);
    EXPECT_EQ(run.code, c.code) << c.args << "\n" << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    EXPECT_TRUE(run.output.starts_with("mkpatch: ")) << run.output;
    if (!c.message.empty()) {
      EXPECT_EQ(run.output, c.message);
    }
  }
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
  std::string noise(32u << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  Put("new/big.bin", noise);
  std::vector<std::string> argv = support::SplitWords(Common() + " --patch-version 2");
  argv.insert(argv.begin(), std::string(UPDATER_BINARY_DIR) + "/bin/mkpatch");
  support::RunOptions options;
  options.log = m_dir.File("log");
  {
    support::Child child(argv, options);
    ASSERT_TRUE(
        support::KillWhileWritingTemp(child, {m_dir.path()}, 1u << 20, std::chrono::seconds(60)));
  }
  ASSERT_EQ(support::TempFilesBelow(m_dir.path()).size(), 1u);
  ASSERT_FALSE(fs::exists(m_dir.File("patch.zip")));
  support::RunResult run = support::Run(argv, std::chrono::seconds(120));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(support::TempFilesBelow(m_dir.path()), std::vector<std::string>{});
  ASSERT_TRUE(wire::VerifyDownload(m_dir.File("patch.zip"), m_public, {"main", 2, 1}).ok());
  EXPECT_TRUE(ZipContents(m_dir.File("patch.zip"))["big.bin"] == noise);
}

// --version alone is the program's; with a number it is the old spelling
// of --patch-version, which scripts still use.
TEST_F(MkpatchTest, OldVersionSpellingStillNamesThePatchVersion) {
  RunResult version = Mkpatch("--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.output, "mkpatch 1.0\n");
  RunResult old = Mkpatch(Common() + " --version 5");
  ASSERT_EQ(old.code, 0) << old.output;
  auto info = wire::CheckSignature(m_dir.File("patch.zip"), m_public);
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->version, 5u);
}

// On a terminal the comparison and the compression each show a bar.
TEST_F(MkpatchTest, ProgressShowsOnATerminal) {
  // script(1) gives the command a terminal; it takes the command as one line.
  RunResult run =
      RunArgs({"/usr/bin/script", "-qec",
               std::string(UPDATER_BINARY_DIR) + "/bin/mkpatch " + Common() + " --patch-version 2",
               "/dev/null"});
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find("comparing    ["), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("compressing  ["), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("100%"), std::string::npos) << run.output;
  RunResult piped = Mkpatch(Common() + " --patch-version 2");
  EXPECT_EQ(piped.output.find('%'), std::string::npos) << piped.output;
}

}  // namespace
