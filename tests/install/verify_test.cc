/*
 * Checks that one damage to an installation gives one fault and the exact line that describes it.
 * Each case rebuilds the same whole installation, a loose file and a game archive with two
 * members, applies its damage, verifies it against a manifest made once up front, and compares the
 * text. Names below resource/mesh/ are looked for inside mesh.pack, which is why their lines also
 * name the archive.
 */
#include "install/verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "engine/worker_pool.h"
#include "support/patch_fixture.h"
#include "support/temp_folder.h"

namespace install {
namespace {

namespace fs = std::filesystem;

// One loose file and one archive member per damage, each reported as it
// should be, in the line a player or support reads.
TEST(VerifyTest, EachDamageIsOneLineNamingWhereTheNameWent) {
  support::TempFolder dir("verify");
  const std::string game = dir.File("game");
  const std::string mesh = game + "/resource/mesh.pack";
  ContentManifest manifest{"main", 1, {}};
  auto add = [&](const std::string& name, const std::string& bytes) {
    manifest.entries.push_back({name, bytes.size(), HashBytes(bytes.data(), bytes.size()), false});
  };
  add("a.txt", "abc");
  add("resource/mesh/m.x", "member");
  add("resource/mesh/sub/n.x", "nested");

  struct Case {
    std::string what;
    std::function<void()> damage;
    std::string line;  // empty: whole
  };
  const Case cases[] = {
      {"whole", [] {}, ""},
      {"file missing", [&] { fs::remove(game + "/a.txt"); }, "missing: a.txt"},
      {"file longer", [&] { install_testing::WriteFile(game + "/a.txt", "abcd"); },
       "wrong size: a.txt"},
      {"file changed", [&] { install_testing::WriteFile(game + "/a.txt", "abd"); },
       "wrong content: a.txt"},
      {"file is a folder",
       [&] { fs::remove(game + "/a.txt"), fs::create_directory(game + "/a.txt"); },
       "missing: a.txt"},
      {"member gone",
       [&] {
         // The nested member is written again, so m.x is the one fault.
         install_testing::WriteGameArchive(mesh, {"sub"}, {{"sub/n.x", "nested"}});
       },
       "missing: resource/mesh/m.x (in " + mesh + ")"},
      {"member shorter",
       [&] {
         // Four bytes against the manifest's six: a fault of size, not of content.
         install_testing::WriteGameArchive(mesh, {"sub"}, {{"m.x", "memb"}, {"sub/n.x", "nested"}});
       },
       "wrong size: resource/mesh/m.x (in " + mesh + ")"},
      {"member changed",
       [&] {
         // Same length as "member", so the size passes and just the hash can tell.
         install_testing::WriteGameArchive(mesh, {"sub"},
                                           {{"m.x", "MEMBER"}, {"sub/n.x", "nested"}});
       },
       "wrong content: resource/mesh/m.x (in " + mesh + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Damage of the case before must not carry over; one case even leaves a folder in place of
    // a.txt.
    fs::remove_all(game);
    install_testing::WriteFile(game + "/a.txt", "abc");
    install_testing::WriteGameArchive(mesh, {"sub"}, {{"m.x", "member"}, {"sub/n.x", "nested"}});
    c.damage();
    InstallRouting routing(game, game);
    VerifyReport report = VerifyInstallation(manifest, routing, Vela3D::WorkerPool::Shared());
    EXPECT_EQ(report.files, 1u);
    EXPECT_EQ(report.members, 2u);
    if (c.line.empty()) {
      EXPECT_TRUE(report.Whole());
      // 3 bytes of a.txt plus 6 for each of the two members.
      EXPECT_EQ(report.bytes, 15u);
      continue;
    }
    ASSERT_EQ(report.faults.size(), 1u);
    EXPECT_EQ(DescribeFault(report.faults[0]), c.line);
  }
}

}  // namespace
}  // namespace install
