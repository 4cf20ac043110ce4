// Command lines of mkpatch, run as a program against small trees.
#include <sys/wait.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/temp_folder.h"
#include "update/signature.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int code;
  std::string output;
};

RunResult RunCommand(const std::string& command) {
  RunResult run{-1, ""};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  int status = ::pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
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
    update::KeyPair pair = update::GenerateKeyPair();
    m_public = pair.public_key;
    ASSERT_TRUE(update::WriteSecretKeyFile(m_dir.File("secret.key"), pair.secret_key).ok());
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
    return RunCommand(std::string(UPDATER_BINARY_DIR) + "/bin/mkpatch " + args);
  }
  std::string Common() {
    return "--old " + m_dir.File("old") + " --new " + m_dir.File("new") + " --key " +
           m_dir.File("secret.key") + " --out " + m_dir.File("patch.zip");
  }

  platform::testing::TempFolder m_dir{"mkpatch_test"};
  update::PublicKey m_public{};
};

TEST_F(MkpatchTest, PatchHoldsChangesAndDeleteListAndIsSigned) {
  Put("ProductConfig.in", "PackDir=resource\r\n");
  RunResult run =
      Mkpatch(Common() + " --version 7 --name maps --config " + m_dir.File("ProductConfig.in"));
  ASSERT_EQ(run.code, 0) << run.output;
  std::string patch = m_dir.File("patch.zip");
  auto info = update::CheckSignature(patch, m_public);
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->name, "maps");
  EXPECT_EQ(info->version, 7u);
  // The updater strips the block before it opens the ZIP.
  ASSERT_TRUE(update::VerifyDownload(patch, m_public, {"maps", 7, 6}).ok());
  auto contents = ZipContents(patch);
  EXPECT_EQ(contents.size(), 4u);
  EXPECT_EQ(contents["change.txt"], "after");
  EXPECT_EQ(contents["sub dir/added.bin"], std::string("\0\1\2", 3));
  EXPECT_EQ(contents["ProductConfig.dat"], "PackDir=resource\r\n");
  EXPECT_EQ(contents["_dellist.dat"],
            Utf16Text(u"# removed in version 7\r\nx,7,gone.txt\r\nx,7,olddir\\sub\\a.txt\r\n"
                      u"x,7,olddir\\sub\\\r\nx,7,olddir\\\r\n"));
}

TEST_F(MkpatchTest, PublishedPatchPassesTheServersCheck) {
  std::string root = m_dir.File("content");
  std::string publish = " --publish " + root + " --project Tumbly --product main";
  ASSERT_EQ(Mkpatch(Common() + " --version 3" + publish).code, 0);
  RunResult second = Mkpatch(Common() + " --version 4 --from 3" + publish);
  ASSERT_EQ(second.code, 0) << second.output;
  // The version-3 patch is signed for 3, so the server would refuse it now.
  EXPECT_NE(second.output.find("patch.0: dropped"), std::string::npos) << second.output;
  std::ofstream(m_dir.File("public.key")) << update::PublicKeyToHex(m_public) << "\n";
  RunResult check =
      RunCommand(std::string(UPDATER_BINARY_DIR) + "/bin/update-server check --root " + root +
                 " --public-key " + m_dir.File("public.key"));
  EXPECT_EQ(check.code, 0) << check.output;
  EXPECT_TRUE(fs::exists(root + "/main/3-to-4.zip"));
}

TEST_F(MkpatchTest, BadInputIsOneLineError) {
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {"--new " + m_dir.File("new") + " --version 1 --out x --key " + m_dir.File("secret.key") +
           " --name " + std::string(64, 'n'),
       "mkpatch: --name must be 1 to 63 bytes\n"},
      {"--new " + m_dir.File("new") + " --old " + m_dir.File("new") +
           " --version 1 --out x --key " + m_dir.File("secret.key"),
       "mkpatch: nothing changed between --old and --new\n"},
      {Common() + " --version 0", ""},
      {Common(), ""},
      {Common() + " --version 2 --publish " + m_dir.File("c"), ""},
  };
  for (const Case& c : cases) {
    RunResult run = Mkpatch(c.args);
    EXPECT_EQ(run.code, 1) << c.args;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    EXPECT_TRUE(run.output.starts_with("mkpatch: ")) << run.output;
    if (!c.message.empty()) {
      EXPECT_EQ(run.output, c.message);
    }
  }
  EXPECT_FALSE(fs::exists(m_dir.File("patch.zip")));
}

}  // namespace
