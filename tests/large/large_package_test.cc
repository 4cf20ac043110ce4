// A package of over 4 GiB, served and installed through range requests;
// an updater that asks without ranges gets the server's failure answer.
// The package is sparse on the server's side: a listed member sits behind
// 5 GiB that no entry of the central directory names.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/sandbox.h"
#include "wire/signature.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kPad = 5ULL << 30;
constexpr char kReadme[] = "Tumbly, behind five gigabytes\n";

void Put(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i, value >>= 8) out += static_cast<char>(value & 0xFF);
}

// A ZIP whose only listed member, stored, starts at kPad: its offset needs
// the ZIP64 extra field, the directory's the ZIP64 end record.
void WriteLargeZip(const std::string& path) {
  const std::string name = "Readme.txt";
  const std::string data = kReadme;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  std::string out;
  Put(out, 0x04034b50, 4);
  Put(out, 45, 2);
  Put(out, 0, 2);  // flags
  Put(out, 0, 2);  // stored
  Put(out, 0, 4);  // time and date
  Put(out, crc, 4);
  Put(out, data.size(), 4);
  Put(out, data.size(), 4);
  Put(out, name.size(), 2);
  Put(out, 0, 2);
  out += name + data;
  const std::uint64_t central_offset = kPad + out.size();
  std::string central;
  Put(central, 0x02014b50, 4);
  Put(central, 45, 2);
  Put(central, 45, 2);
  Put(central, 0, 2);
  Put(central, 0, 2);
  Put(central, 0, 4);
  Put(central, crc, 4);
  Put(central, data.size(), 4);
  Put(central, data.size(), 4);
  Put(central, name.size(), 2);
  Put(central, 12, 2);  // extra: the ZIP64 offset
  Put(central, 0, 2);   // comment
  Put(central, 0, 2);   // disk
  Put(central, 0, 2);   // internal attributes
  Put(central, 0, 4);   // external attributes
  Put(central, 0xFFFFFFFF, 4);
  central += name;
  Put(central, 0x0001, 2);
  Put(central, 8, 2);
  Put(central, kPad, 8);
  out += central;
  const std::uint64_t end64 = kPad + out.size();
  Put(out, 0x06064b50, 4);
  Put(out, 44, 8);
  Put(out, 45, 2);
  Put(out, 45, 2);
  Put(out, 0, 4);
  Put(out, 0, 4);
  Put(out, 1, 8);
  Put(out, 1, 8);
  Put(out, central.size(), 8);
  Put(out, central_offset, 8);
  Put(out, 0x07064b50, 4);
  Put(out, 0, 4);
  Put(out, end64, 8);
  Put(out, 1, 4);
  Put(out, 0x06054b50, 4);
  Put(out, 0, 4);
  Put(out, 0xFFFF, 2);
  Put(out, 0xFFFF, 2);
  Put(out, 0xFFFFFFFF, 4);
  Put(out, 0xFFFFFFFF, 4);
  Put(out, 0, 2);
  fs::create_directories(fs::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, out.data(), out.size(), static_cast<off_t>(kPad)),
            static_cast<ssize_t>(out.size()));
  ::close(fd);
}

TEST(LargePackageTest, OverFourGiBGoesInByRangesAndIsRefusedWithoutThem) {
  Sandbox box;
  const std::string package = box.Path("content/main/full-1.zip");
  WriteLargeZip(package);
  auto key = wire::ReadSecretKeyFile(box.secret_key_file());
  ASSERT_TRUE(key.ok()) << key.message();
  ASSERT_TRUE(wire::SignFile(package, *key, "main", 1).ok());
  const std::uint64_t size = fs::file_size(package);
  ASSERT_GT(size, 1ULL << 32);
  box.WriteManifest("[product TumblyNL/main]\nversion=1\npatch.0=main/full-1.zip\n");
  box.RegSet(kInstallPathList, "TumblyNL.main", "sz", box.install());
  box.RegSet(kVersionList, "Updater", "dword", "1");
  auto server = Server::Start(box.Path("content"), box.Path("server"));
  ASSERT_TRUE(server != nullptr);
  box.WriteSettings(server->port());

  RunResult plain =
      box.RunUpdater({"--set", "network.ranges=false", "--set", "network.retry_attempts=0"},
                     std::chrono::seconds(60));
  EXPECT_NE(plain.exit_code, 0);
  EXPECT_NE(plain.err.find("update file over 4 GiB"), std::string::npos) << plain.err;
  EXPECT_FALSE(fs::exists(box.install() + "/Readme.txt"));

  RunResult run = box.RunUpdater({}, std::chrono::seconds(240));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(ReadFile(box.install() + "/Readme.txt"), kReadme);
  EXPECT_EQ(box.RegGet(kVersionList, "TumblyNL.main"), "0x00000001 (1)");
  server->Stop();
  const std::string log = server->AccessLog();
  EXPECT_NE(log.find("file over 4 GiB asked without ranges"), std::string::npos) << log;
  EXPECT_NE(log.find(" range 0+" + std::to_string(size) + "/" + std::to_string(size)),
            std::string::npos)
      << log;
  // Gigabytes of download: not left for the next test.
  fs::remove_all(box.Path("appdata"));
  fs::remove_all(box.Path("content"));
}

}  // namespace
}  // namespace e2e
