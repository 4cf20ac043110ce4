/*
 * Checks VerifyInstallation against small installations built in a temporary folder. The manifest
 * is filled from the same byte strings the fixtures write, so an unaltered tree matches it. Both
 * tests loop over a table: the old tree is cleared, a new one written, and the case's callback
 * damages it or lays its links. Only then is an InstallRouting made, because the tree decides
 * whether a name goes to a disk file, an archive member or a refused link. The report's counts and
 * the text from DescribeFault are compared last.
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
  // Size and hash come from the bytes given here, so an entry describes the undamaged content
  // whatever the case later does on disk. The closing false says the file is not a player's own.
  auto add = [&](const std::string& name, const std::string& bytes) {
    manifest.entries.push_back({name, bytes.size(), HashBytes(bytes.data(), bytes.size()), false});
  };
  add("a.txt", "abc");
  // Routed by its folder: resource/mesh/m.x is looked up as m.x inside resource/mesh.pack, not as
  // a loose file.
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
         // The archive is rewritten as a whole, so sub/n.x has to be given again; without it there
         // would be a second fault.
         install_testing::WriteGameArchive(mesh, {"sub"}, {{"sub/n.x", "nested"}});
       },
       "missing: resource/mesh/m.x (in " + mesh + ")"},
      {"member shorter",
       [&] {
         install_testing::WriteGameArchive(mesh, {"sub"}, {{"m.x", "memb"}, {"sub/n.x", "nested"}});
       },
       "wrong size: resource/mesh/m.x (in " + mesh + ")"},
      {"member changed",
       [&] {
         // Six bytes like "member", so the size agrees and only the hash can tell them apart.
         install_testing::WriteGameArchive(mesh, {"sub"},
                                           {{"m.x", "MEMBER"}, {"sub/n.x", "nested"}});
       },
       "wrong content: resource/mesh/m.x (in " + mesh + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One case leaves a folder named a.txt, which would stand in the way of writing the file
    // again.
    fs::remove_all(game);
    install_testing::WriteFile(game + "/a.txt", "abc");
    install_testing::WriteGameArchive(mesh, {"sub"}, {{"m.x", "member"}, {"sub/n.x", "nested"}});
    c.damage();
    InstallRouting routing(game, game);
    VerifyReport report = VerifyInstallation(manifest, routing, Vela3D::WorkerPool::Shared());
    // The counts are the same for damaged trees: a missing a.txt still counts as one file, and a
    // missing m.x as one of two members.
    EXPECT_EQ(report.files, 1u);
    EXPECT_EQ(report.members, 2u);
    if (c.line.empty()) {
      EXPECT_TRUE(report.Whole());
      // 3 bytes of "abc", 6 of "member" and 6 of "nested".
      EXPECT_EQ(report.bytes, 15u);
      continue;
    }
    // ASSERT rather than EXPECT: the next line indexes the first fault, which an empty list does
    // not have.
    ASSERT_EQ(report.faults.size(), 1u);
    EXPECT_EQ(DescribeFault(report.faults[0]), c.line);
  }
}

// Links are followed as the install follows them; one it refuses is one
// fault naming it, and nothing behind it is read.
TEST(VerifyTest, LinksAreFollowedAsTheInstallFollowsThem) {
  support::TempFolder dir("verify");
  const std::string game = dir.File("game");
  const std::string outside = dir.File("outside");
  // Where links lead is named by the real path.
  const std::string real_game = (fs::canonical(dir.path()) / "game").string();
  // The outside folder does not exist yet and canonical needs an existing path, so the parent is
  // resolved and the name appended.
  const std::string real_outside = (fs::canonical(dir.path()) / "outside").string();
  ContentManifest manifest{"main", 1, {}};
  auto add = [&](const std::string& name, const std::string& bytes) {
    manifest.entries.push_back({name, bytes.size(), HashBytes(bytes.data(), bytes.size()), false});
  };
  add("a.txt", "abc");
  add("data/d.txt", "ddd");
  add("resource/mesh/m.x", "member");
  add("resource/mesh/sub/n.x", "nested");
  auto mesh = [&](const std::string& at) {
    install_testing::WriteGameArchive(at, {"sub"}, {{"m.x", "member"}, {"sub/n.x", "nested"}});
  };
  auto data = [&](const std::string& folder) {
    install_testing::WriteFile(folder + "/d.txt", "ddd");
  };
  struct Case {
    std::string what;
    std::function<void()> make;
    // Names behind a refused link are in neither count: with /data refused, only a.txt is left of
    // the two disk files.
    std::size_t files, members;
    std::string line;       // empty: whole
    std::string product{};  // a sub-product's folder; empty: the installation folder
  };
  const Case cases[] = {
      {"archive link inside",
       [&] {
         mesh(game + "/store/mesh.pack");
         data(game + "/data");
         fs::create_directories(game + "/resource");
         // A relative target is resolved from the folder holding the link, so this leads to
         // game/store/mesh.pack.
         fs::create_symlink("../store/mesh.pack", game + "/resource/mesh.pack");
       },
       2, 2, ""},
      {"resource folder a link inside",
       [&] {
         mesh(game + "/store/res/mesh.pack");
         data(game + "/data");
         fs::create_symlink("store/res", game + "/resource");
       },
       2, 2, ""},
      {"archive link outside",
       [&] {
         // The archive behind the link is whole, so following it would give two members and no
         // fault.
         mesh(outside + "/mesh.pack");
         data(game + "/data");
         fs::create_directories(game + "/resource");
         fs::create_symlink(outside + "/mesh.pack", game + "/resource/mesh.pack");
       },
       2, 0,
       "refused: the symbolic link " + game +
           "/resource/mesh.pack leads outside the installation folder, to " + real_outside +
           "/mesh.pack"},
      {"resource folder a dangling link",
       [&] {
         data(game + "/data");
         fs::create_symlink("gone", game + "/resource");
       },
       2, 0,
       "refused: the symbolic link " + game + "/resource leads to " + real_game +
           "/gone, which does not exist"},
      {"disk folder a link outside",
       [&] {
         mesh(game + "/resource/mesh.pack");
         data(outside + "/data");
         fs::create_symlink(outside + "/data", game + "/data");
       },
       1, 2,
       "refused: the symbolic link " + game + "/data leads outside " + game + ", to " +
           real_outside + "/data"},
      {"sub-product folder a link outside",
       [&] {
         mesh(game + "/resource/mesh.pack");
         // Both disk names belong under the sub-product's folder, so neither is counted, while the
         // members still come from the installation's own archive.
         install_testing::WriteFile(outside + "/maps/a.txt", "abc");
         data(outside + "/maps/data");
         fs::create_symlink(outside + "/maps", game + "/maps");
       },
       0, 2,
       "refused: the symbolic link " + game + "/maps leads outside the installation folder, to " +
           real_outside + "/maps",
       "maps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(game);
    // Removing the game tree deletes the links in it but not what they lead to, so this folder
    // needs clearing separately.
    fs::remove_all(outside);
    install_testing::WriteFile(game + "/a.txt", "abc");
    c.make();
    InstallRouting routing(game, c.product.empty() ? game : game + "/" + c.product);
    VerifyReport report = VerifyInstallation(manifest, routing, Vela3D::WorkerPool::Shared());
    EXPECT_EQ(report.files, c.files);
    EXPECT_EQ(report.members, c.members);
    std::vector<std::string> lines;
    for (const VerifyFault& fault : report.faults) lines.push_back(DescribeFault(fault));
    // Comparing whole lists also proves that two names behind one refused link give one line, not
    // two.
    EXPECT_EQ(lines,
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace install
