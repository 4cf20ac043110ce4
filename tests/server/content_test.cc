/*
 * Loads content folders through LoadContent and checks what comes out: the parsed updater and
 * products, the mirrors a product ends up with, and the exact error line for each bad manifest.
 * The fixture signs a few small files, a test writes a manifest that names them, and only then is
 * the folder loaded, since loading checks the named files as well as the text. Expected sizes
 * include the signature block, so a file made with 100 bytes is listed with 280.
 */
#include "server/content.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/content_folder.h"

namespace server {
namespace {

using support::ContentFolder;

class ContentTest : public ::testing::Test {
 protected:
  // The name and version signed into a file must equal those of the kGood section that lists it,
  // or loading with the key refuses the file: both main packages are signed as main 5, the maps
  // one as maps 2. The updater is signed under its file name.
  void SetUp() override {
    m_folder.AddSigned("updater/TumblyUpdater.exe", 100, "TumblyUpdater.exe", 3);
    m_folder.AddSigned("main/full.zip", 100, "main", 5);
    m_folder.AddSigned("main/from4.zip", 50, "main", 5);
    m_folder.AddSigned("maps/full.zip", 70, "maps", 2);
  }

  // The maps section has to stay last: the mirror test appends a bare mirrors= line, which lands
  // in whichever section is open at the end.
  static constexpr const char* kGood =
      "[updater]\nversion=3\nfile=updater/TumblyUpdater.exe\n"
      "[product Tumbly/main]\nversion=5\nsub_products=maps\npatch.0=main/full.zip\n"
      "patch.4=main/from4.zip\n"
      "[product Tumbly/maps]\nversion=2\npatch.0=maps/full.zip\n";

  // googletest builds a new fixture for each test, so files and manifests of one test do not show
  // up in another.
  ContentFolder m_folder;
};

TEST_F(ContentTest, LoadsWhatTheManifestNames) {
  m_folder.WriteManifest(kGood);
  auto content = LoadContent(m_folder.root(), &m_folder.keys().public_key);
  ASSERT_TRUE(content.ok()) << content.message();
  ASSERT_TRUE(content->updater.has_value());
  EXPECT_EQ(content->updater->version, 3u);
  EXPECT_EQ(content->updater->file.size, 100u + wire::kSignatureBlockSize);
  const Product* main = content->Find(u"Tumbly", u"main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->version, 5u);
  EXPECT_EQ(main->sub_products, std::vector<std::string>{"maps"});
  EXPECT_EQ(main->patches.size(), 2u);
  EXPECT_EQ(main->patches.at(4).relative, "main/from4.zip");
  EXPECT_EQ(content->Find(u"Tumbly", u"Main"), nullptr);  // names are exact
  EXPECT_TRUE(content->HasProject(u"Tumbly"));
  EXPECT_FALSE(content->HasProject(u"Tumbl"));
  // The root is printed in canonical form, hence canonical() here. patch.0 reads as "from any
  // (full install)" and patch.4 by its number. The signature block adds 180 bytes to each file:
  // 100 becomes 280, 50 becomes 230 and 70 becomes 250.
  EXPECT_EQ(DescribeContent(*content),
            "content " + std::filesystem::canonical(m_folder.root()).string() +
                "\n"
                "updater version 3: updater/TumblyUpdater.exe (280 bytes)\n"
                "product Tumbly/main version 5, sub-products maps\n"
                "  from any (full install): main/full.zip (280 bytes)\n"
                "  from 4: main/from4.zip (230 bytes)\n"
                "product Tumbly/maps version 2\n"
                "  from any (full install): maps/full.zip (250 bytes)\n");
}

TEST_F(ContentTest, MirrorsOfTheFolderServeEveryProductWithoutItsOwn) {
  // The first added line still belongs to [product Tumbly/maps]; [mirrors] then opens the list of
  // the whole folder. Two of the three URLs lack a final slash, and the values expected below have
  // one added.
  m_folder.WriteManifest(std::string(kGood) +
                         "mirrors=https://maps.example/c\n"
                         "[mirrors]\nurls=http://127.0.0.1:8080/content/;http://m2.example\n");
  auto content = LoadContent(m_folder.root());
  ASSERT_TRUE(content.ok()) << content.message();
  const std::vector<std::string> folder{"http://127.0.0.1:8080/content/", "http://m2.example/"};
  EXPECT_EQ(content->mirrors, folder);
  // main names no mirrors and falls back to the folder's list. maps has its own, which replaces
  // that list and is not merged with it.
  EXPECT_EQ(content->MirrorsOf(*content->Find(u"Tumbly", u"main")), folder);
  EXPECT_EQ(content->MirrorsOf(*content->Find(u"Tumbly", u"maps")),
            std::vector<std::string>{"https://maps.example/c/"});
  EXPECT_NE(DescribeContent(*content).find("  mirrors https://maps.example/c/\n"),
            std::string::npos);
}

TEST_F(ContentTest, RefusesABadFolderWithOneLine) {
  m_folder.AddUnsigned("plain.zip", 10);
  // The target must exist, so that the "../outside" case is refused for leaving the folder and not
  // for a missing file.
  std::filesystem::create_directories(m_folder.Path("../outside"));
  ContentFolder other;
  // Signed with the other folder's key but with the name and version the case expects, so the key
  // is the only thing wrong with it.
  other.AddSigned("x.zip", 10, "main", 5);
  std::filesystem::copy_file(other.Path("x.zip"), m_folder.Path("wrongkey.zip"));
  // Nine products, s0 to s8, that really exist: the sub-product list that names them can then fail
  // only on its length, one above the limit of 8.
  std::string sections;
  for (int i = 0; i < 9; ++i) {
    sections += "[product Tumbly/s" + std::to_string(i) + "]\nversion=1\n";
  }
  // The NUL case passes a length of 13 because a string built from the bare literal would end at
  // its first byte. In the last case the bad byte sits at offset 32: 22 bytes for the section line
  // and 10 for the version line, newlines included.
  struct Case {
    std::string manifest;
    std::string error;  // after "<manifest path>: "
  } cases[] = {
      {"[updater]\nversion=3\nfile=updater/nothere.exe\n",
       "[updater] missing file \"updater/nothere.exe\""},
      {"[updater]\nversion=three\nfile=updater/TumblyUpdater.exe\n",
       "[updater] bad version \"three\" (1 to 4294967295)"},
      {"[product Tumbly/main]\nversion=0\n",
       "[product Tumbly/main] bad version \"0\" (1 to "
       "4294967295)"},
      {"[product Tumbly/main]\npatch.0=main/full.zip\n", "[product Tumbly/main] missing version"},
      {sections + "[product Tumbly/main]\nversion=5\nsub_products=s0;s1;s2;s3;s4;s5;s6;s7;s8\n",
       "[product Tumbly/main] more than 8 sub-products"},
      {"[product Tumbly/main]\nversion=5\nsub_products=maps\n",
       "[product Tumbly/main] sub-product \"maps\" has no [product Tumbly/maps]"},
      {"[product Tumbly/main]\nversion=5\npatch.0=plain.zip\n",
       "[product Tumbly/main] " + m_folder.Path("plain.zip") + ": not signed (no signature block)"},
      {"[product Tumbly/maps]\nversion=2\npatch.0=main/full.zip\n",
       "[product Tumbly/maps] file \"main/full.zip\" is signed as \"main\" version 5, expected "
       "\"maps\" version 2"},
      {"[product Tumbly/main]\nversion=6\npatch.0=main/full.zip\n",
       "[product Tumbly/main] file \"main/full.zip\" is signed as \"main\" version 5, expected "
       "\"main\" version 6"},
      {"[product Tumbly/main]\nversion=5\npatch.0=wrongkey.zip\n",
       "[product Tumbly/main] " +
           std::filesystem::canonical(m_folder.Path("wrongkey.zip")).string() +
           ": signature does not match the publisher key"},
      {"[product Tumbly/main]\nversion=5\npatch.0=../outside\n",
       "[product Tumbly/main] file \"../outside\" is outside the content folder"},
      {"[product Tumbly/main]\nversion=5\npatch.5=main/full.zip\n",
       "[product Tumbly/main] \"patch.5\" is not below version 5"},
      {"[product Tumbly/main]\nversion=5\nfull=main/full.zip\n",
       "[product Tumbly/main] unknown key \"full\""},
      {"[product Tumbly/a\\b]\nversion=5\n",
       "[product Tumbly/a\\b] name \"a\\b\" is not a plain file name"},
      {"[products]\nversion=5\n", "[products] unknown section"},
      {"[mirrors]\nurls=ftp://m.example/\n",
       "[mirrors] bad mirror URL \"ftp://m.example/\" (expected http:// or https://HOST/PATH)"},
      {"[mirrors]\nurls=http://m.example/?x=1\n",
       "[mirrors] bad mirror URL \"http://m.example/?x=1\" (expected http:// or "
       "https://HOST/PATH)"},
      {"[mirrors]\nurls=http:///path\n",
       "[mirrors] bad mirror URL \"http:///path\" (expected http:// or https://HOST/PATH)"},
      {"[mirrors]\nurls=\n", "[mirrors] \"urls\" names no URL"},
      {"[mirrors]\nurl=http://m.example/\n", "[mirrors] unknown key \"url\""},
      {"[mirrors]\nurls=http://1/;http://2/;http://3/;http://4/;http://5/;http://6/;http://7/;"
       "http://8/;http://9/\n",
       "[mirrors] more than 8 mirrors"},
      // Escaped control characters stay escaped in the one line
      // (fuzz/corpus/manifest/newline-in-value-*).
      {"[product Tumbly/main]\nversion=5\npatch.0=a\\nb\\tc\x01.zip\n",
       "[product Tumbly/main] missing file \"a\\nb\\tc\\x01.zip\""},
      // A folder that would serve nothing, and what is no text at all.
      {"", "names no product and no updater"},
      {"# moved to the new server\n\n", "names no product and no updater"},
      {std::string("\x00\xff\x13garbage[[[", 13), "not a text file (a NUL byte at offset 0)"},
      {"[product Tumbly/main]\nversion=5\n\xff\x13garbage[[[",
       "not a text file (invalid UTF-8 at offset 32)"},
  };
  const std::string manifest = m_folder.Path("manifest.ini");
  // Each case overwrites the same manifest.ini. The whole message is compared, so an extra line or
  // a second error fails the case too.
  for (const auto& c : cases) {
    m_folder.WriteManifest(c.manifest);
    auto content = LoadContent(m_folder.root(), &m_folder.keys().public_key);
    EXPECT_EQ(content.message(), manifest + ": " + c.error) << c.manifest;
  }
  // This has to come after the loop, which writes the file again for each case.
  std::filesystem::remove(manifest);
  EXPECT_EQ(LoadContent(m_folder.root()).message(), manifest + ": missing manifest");
}

}  // namespace
}  // namespace server
