/*
 * Checks the text form of a content manifest and the files an install keeps from it. The format
 * tests push hand-built manifests and raw text through FormatManifest and ParseManifest, comparing
 * exact bytes and exact error messages. The keeping tests call KeepManifest repeatedly on one data
 * folder, where each call depends on what the previous one left there, and read the result back
 * from disk. The last test fetches a manifest out of a ZIP file, with and without other bytes in
 * front.
 */
#include "install/content_manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/files.h"
#include "support/patch_fixture.h"
#include "support/temp_folder.h"

namespace install {
namespace {

// Sixty-four hex digits are a well-formed hash to the parser, which doesn't compare it with any
// content. Parser tests can thus use it with whatever size and name they need.
const std::string kHash(64, 'a');

TEST(ContentManifestTest, FormatAndParseRoundTripSortedByName) {
  ContentManifest manifest;
  manifest.product = "main";
  manifest.version = 12;
  // The name holds a space on purpose: it is the last field of an entry line, so the parser has to
  // take the rest of the line and not stop at the next blank.
  manifest.entries.push_back({"resource/mesh/b x.x", 3, HashBytes("abc", 3), false});
  manifest.entries.push_back({"settings.ini", 0, HashBytes("", 0), true});
  std::string text = FormatManifest(manifest);
  // The search for the newline starts at "version", so the cut falls at the end of the third line
  // and the entry lines stay out of this comparison.
  EXPECT_EQ(text.substr(0, text.find('\n', text.find("version"))),
            "tumbly-content-manifest 1\nproduct main\nversion 12");
  // BLAKE2b-256 of "abc", as b2sum -l 256 prints it.
  EXPECT_NE(text.find("3 bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319 f "
                      "resource/mesh/b x.x\n"),
            std::string::npos)
      << text;
  auto parsed = ParseManifest(text);
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  EXPECT_EQ(parsed->product, "main");
  EXPECT_EQ(parsed->version, 12u);
  ASSERT_EQ(parsed->entries.size(), 2u);
  EXPECT_EQ(parsed->entries[0].name, "resource/mesh/b x.x");
  EXPECT_EQ(parsed->entries[0].hash, HashBytes("abc", 3));
  EXPECT_TRUE(parsed->entries[1].user_file);
  EXPECT_EQ(FormatManifest(parsed.value()), text);
}

// "d": the file comes in the patch as a delta. The install keeps the
// manifest as the installation's, where the file is the publisher's.
TEST(ContentManifestTest, DeltaMarkIsReadAndKeptAsThePublishersMark) {
  const std::string text = "tumbly-content-manifest 1\nproduct main\nversion 2\n3 " + kHash +
                           " d resource/mesh/a.x\n1 " + kHash + " f z\n";
  auto parsed = ParseManifest(text);
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  ASSERT_EQ(parsed->entries.size(), 2u);
  EXPECT_TRUE(parsed->entries[0].delta);
  EXPECT_FALSE(parsed->entries[0].user_file);
  EXPECT_FALSE(parsed->entries[1].delta);
  // Formatting what was parsed still prints "d"; the change to "f" happens on the way through
  // KeepManifest, below.
  EXPECT_EQ(FormatManifest(parsed.value()), text);

  support::TempFolder dir("manifest");
  ASSERT_TRUE(KeepManifest(dir.path().string() + "/data", parsed.value()).ok());
  std::ifstream in(KeptManifestPath(dir.path().string() + "/data", "main"));
  // The extra parentheses around the first iterator matter: without them the line would declare a
  // function named kept.
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "tumbly-content-manifest 1\nproduct main\nversion 2\n3 " + kHash +
                      " f resource/mesh/a.x\n1 " + kHash + " f z\n");
}

TEST(ContentManifestTest, AnythingElseIsRefused) {
  const std::string head = "tumbly-content-manifest 1\nproduct main\nversion 1\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // Each text has one defect. 4294967296 is 2^32, one more than a 32-bit version can hold;
  // substr(1) leaves a hash of 63 digits; "x" stands once where the size belongs and once where
  // the mark belongs. The two entries named "a" differ in size and mark, yet the name alone makes
  // them duplicates.
  const Case cases[] = {
      {"tumbly-content-manifest 2\nproduct main\nversion 1\n",
       "content manifest: not one (bad header)"},
      {"tumbly-content-manifest 1\nproduct main\n", "content manifest: cut short"},
      {head + "1 " + kHash + " f a", "content manifest: no final newline"},
      {"tumbly-content-manifest 1\nproduct main\nversion 4294967296\n",
       "content manifest: line 3 is malformed"},
      {head + "x " + kHash + " f a\n", "content manifest: line 4 is malformed"},
      {head + "1 " + kHash.substr(1) + " f a\n", "content manifest: line 4 is malformed"},
      {head + "1 " + kHash + " x a\n", "content manifest: line 4 is malformed"},
      {head + "1 " + kHash + " f ../a\n", "content manifest: line 4 is malformed"},
      {head + "1 " + kHash + " f /etc/passwd\n", "content manifest: line 4 is malformed"},
      {head + "1 " + kHash + " f a\\b\n", "content manifest: line 4 is malformed"},
      {head + "1 " + kHash + " f \n", "content manifest: line 4 is malformed"},
      {head + "1 " + kHash + " f a\n2 " + kHash + " u a\n",
       "content manifest: \"a\" is listed twice"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseManifest(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.message(), c.message) << c.text;
  }
}

TEST(ContentManifestTest, KeptManifestIsReplacedWholeAndFileHashStreams) {
  support::TempFolder dir("manifest");
  ContentManifest manifest{"main", 1, {{"a", 1, HashBytes("a", 1), false}}};
  ASSERT_TRUE(KeepManifest(dir.path().string() + "/data", manifest).ok());
  manifest.version = 2;
  // The second call finds version 1 already in place, and loading must then give version 2.
  ASSERT_TRUE(KeepManifest(dir.path().string() + "/data", manifest).ok());
  auto kept = LoadKeptManifest(dir.path().string() + "/data", "main");
  ASSERT_TRUE(kept.ok()) << kept.message();
  EXPECT_EQ(kept->version, 2u);
  EXPECT_FALSE(LoadKeptManifest(dir.path().string() + "/data", "other").ok());

  // Larger than one read block.
  std::string big(3 << 20, 'z');
  // One different byte at offset 1048576 makes the content uneven, so blocks hashed in the wrong
  // order or left out can change the result, which a run of equal bytes could hide.
  big[1 << 20] = 'y';
  // The stream is a temporary, closed at the end of this statement, so the whole file is written
  // before HashFile opens it.
  std::ofstream(dir.File("big"), std::ios::binary) << big;
  std::uint64_t size = 0;
  auto hash = HashFile(dir.File("big"), &size);
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(size, big.size());
  EXPECT_EQ(hash.value(), HashBytes(big.data(), big.size()));
  EXPECT_FALSE(HashFile(dir.File("none"), &size).ok());
}

// A patch's manifest is read wherever the patch's entries are: also from a
// ZIP with a self-extractor's stub in front of it.
// Each manifest kept adds the publisher's names the one it replaces had
// and it lacks; a name that comes back, in any case, is no longer retired,
// and a player's file never is one.
TEST(ContentManifestTest, KeepingAManifestKeepsTheNamesOfEarlierVersions) {
  support::TempFolder dir("manifest_test");
  const std::string data = dir.path().string() + "/data";
  auto version = [](std::uint32_t number, std::vector<std::string> names) {
    ContentManifest manifest;
    manifest.product = "main";
    manifest.version = number;
    for (std::string& name : names) {
      // Worked out before the push_back, because std::move may leave name empty.
      const bool user = name == "settings.ini";
      manifest.entries.push_back({std::move(name), 0, HashBytes("", 0), user});
    }
    std::sort(manifest.entries.begin(), manifest.entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return manifest;
  };
  // Uses EXPECT_TRUE since ASSERT_TRUE can't be used in a lambda that returns a value; after a
  // failed load it returns an empty list, so the test can go on.
  auto retired = [&] {
    auto names = LoadRetiredNames(data, "main");
    EXPECT_TRUE(names.ok()) << names.message();
    return names.ok() ? names.value() : std::vector<std::string>{};
  };
  // With no earlier manifest there is nothing to retire: no file is written, and loading the
  // missing file succeeds with an empty list.
  ASSERT_TRUE(KeepManifest(data, version(1, {"a.txt", "b.txt", "settings.ini"})).ok());
  EXPECT_EQ(retired(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(RetiredNamesPath(data, "main")));
  // Version 2 drops both b.txt and settings.ini, but settings.ini was marked as a user file, so
  // b.txt alone is retired.
  ASSERT_TRUE(KeepManifest(data, version(2, {"a.txt", "c.txt"})).ok());
  EXPECT_EQ(retired(), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(support::ReadFile(RetiredNamesPath(data, "main")), "tumbly-retired-names 1\nb.txt\n");
  // B.TXT matches the retired b.txt despite its case and takes it off the list, while a.txt and
  // c.txt, missing from version 3, go on it.
  ASSERT_TRUE(KeepManifest(data, version(3, {"B.TXT"})).ok());
  EXPECT_EQ(retired(), (std::vector<std::string>{"a.txt", "c.txt"}));
  // With the three names back, nothing is left to retire, and the file itself is removed instead
  // of being kept with just a header.
  ASSERT_TRUE(KeepManifest(data, version(4, {"a.txt", "c.txt", "b.txt"})).ok());
  EXPECT_FALSE(std::filesystem::exists(RetiredNamesPath(data, "main")));

  // In turn: a wrong header, a name that climbs out of the folder, and a last line without its
  // newline.
  for (const char* bad :
       {"other 1\nx\n", "tumbly-retired-names 1\n../x\n", "tumbly-retired-names 1\nx"}) {
    support::WriteFile(RetiredNamesPath(data, "main"), bad);
    EXPECT_FALSE(LoadRetiredNames(data, "main").ok()) << bad;
  }
}

TEST(ContentManifestTest, ManifestIsReadFromAZipWithBytesInFront) {
  support::TempFolder dir("manifest");
  const ContentManifest manifest{"main", 7, {{"a", 1, HashBytes("a", 1), false}}};
  install_testing::WriteZip(dir.path() / "patch.zip",
                            {{"a", "a"}, {kManifestEntryName, FormatManifest(manifest)}});
  const std::string zip = support::ReadFile(dir.File("patch.zip"));
  // 17 bytes of script and 500 of filler, so the archive starts at byte 517 of the file.
  const std::string stub = "#!/bin/sh\nexit 0\n" + std::string(500, '\x7f');
  // ZIP records store offsets to their entries. With a stub in front, an entry at archive offset 0
  // lies at file offset 517, and its record may say either, depending on how the file was put
  // together. The reader has to cope with both.
  const struct {
    const char* what;
    std::string bytes;
  } shapes[] = {
      {"as made", zip},
      {"stub, offsets from the archive's start", install_testing::WithStub(stub, zip)},
      {"stub, offsets from the file's start",
       install_testing::MoveOffsets(install_testing::WithStub(stub, zip), stub.size(),
                                    stub.size())},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.what);
    support::WriteFile(dir.path() / "shaped.zip", shape.bytes);
    auto read = ReadManifestFromZip(dir.File("shaped.zip"));
    ASSERT_TRUE(read.ok()) << read.message();
    // Comparing the formatted text covers product, version and the entry's fields in one go.
    EXPECT_EQ(FormatManifest(read.value()), FormatManifest(manifest));
  }
}

}  // namespace
}  // namespace install
