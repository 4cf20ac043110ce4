#include "install/routing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/wide_string.h"
#include "support/patch_fixture.h"
#include "support/temp_folder.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using install_testing::WriteFile;
using install_testing::WriteGameArchive;
using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

const char* PlaceName(Route::Place place) {
  switch (place) {
    case Route::Place::kMember:
      return "member";
    case Route::Place::kUnreadable:
      return "unreadable";
    case Route::Place::kRefused:
      return "refused";
    case Route::Place::kDisk:
      return "disk";
  }
  return "?";
}

// Every kind of place a logical name can take, through both ways the
// routing is made: an installed product's (verify, repair: keys under the
// installation folder itself) and an install run's (an index made in the
// installation folder: keys under "."). The same names take the same
// places either way.
TEST(RoutingTest, EachNameTakesThePlaceItsFolderGivesIt) {
  support::TempFolder dir("routing");
  const std::string game = dir.File("game");
  const std::string real_outside = (fs::canonical(dir.path()) / "outside").string();
  WriteGameArchive(game + "/resource/mesh.pack", {"sub"}, {{"a.x", "a"}, {"sub/b.x", "b"}});
  WriteGameArchive(game + "/resource/Maps/Town.PACK", {}, {{"r.x", "r"}});
  WriteFile(game + "/resource/broken.pack", "not an archive");
  WriteFile(game + "/Data/Old.TXT", "old");
  WriteFile(dir.File("outside/far/f.x"), "far");
  fs::create_symlink(dir.File("outside/far"), game + "/resource/far");
  fs::create_symlink(dir.File("outside"), game + "/Elsewhere");
  fs::create_directories(game + "/maps");

  struct Case {
    const char* what;
    const char16_t* name;
    NameKind kind;
    Route::Place place;
    std::string where;      // the archive file, the unreadable one, or the refused link
    std::string key;        // under the key root
    std::string disk;       // under the product folder; empty: none
    std::string link;       // what LinkOnTheWay says; empty: nothing
    bool inside = true;     // StaysInside, for a route with a disk path
    std::string product{};  // a sub-product's folder
  };
  using P = Route::Place;
  const Case cases[] = {
      {"a member", u"resource/mesh/a.x", NameKind::kFile, P::kMember, "resource/mesh.pack",
       "resource/mesh/a.x", "resource/mesh/a.x", ""},
      {"a member in a folder of the archive's table", u"resource/mesh/sub/new.x", NameKind::kFile,
       P::kMember, "resource/mesh.pack", "resource/mesh/sub/new.x", "resource/mesh/sub/new.x", ""},
      {"a nested folder's archive, in another case", u"resource/maps/town/r.x", NameKind::kFile,
       P::kMember, "resource/Maps/Town.PACK", "resource/maps/town/r.x", "resource/Maps/town/r.x",
       ""},
      {"a folder the archive holds", u"resource/mesh/sub", NameKind::kFolder, P::kMember,
       "resource/mesh.pack", "resource/mesh/sub", "resource/mesh/sub", ""},
      {"the archive's own folder", u"resource/mesh", NameKind::kFolder, P::kMember,
       "resource/mesh.pack", "resource/mesh", "resource/mesh", ""},
      {"a folder no archive holds", u"resource/mesh/other", NameKind::kFolder, P::kDisk, "",
       "resource/mesh/other", "resource/mesh/other", ""},
      {"a member named in another case", u"RESOURCE/Mesh/A.X", NameKind::kFile, P::kMember,
       "resource/mesh.pack", "resource/mesh/a.x", "resource/Mesh/A.X", ""},
      {"a disk file in another case", u"data/old.txt", NameKind::kFile, P::kDisk, "",
       "data/old.txt", "Data/Old.TXT", ""},
      {"a new disk file", u"new/file.txt", NameKind::kFile, P::kDisk, "", "new/file.txt",
       "new/file.txt", ""},
      {"a disk folder", u"DATA", NameKind::kFolder, P::kDisk, "", "data", "Data", ""},
      {"under an unreadable archive", u"resource/broken/deep/x.x", NameKind::kFile, P::kUnreadable,
       "resource/broken.pack", "resource/broken/deep/x.x", "", ""},
      {"behind a link the index refused", u"resource/far/f.x", NameKind::kFile, P::kRefused,
       "resource/far", "resource/far/f.x", "", ""},
      {"behind a disk link leading out", u"elsewhere/far/f.x", NameKind::kFile, P::kDisk, "",
       "elsewhere/far/f.x", "Elsewhere/far/f.x",
       "the symbolic link " + game + "/Elsewhere leads outside " + game + ", to " + real_outside,
       false},
      // Its own link is on its way; the folder that holds it is inside.
      {"a disk folder that is a link leading out", u"elsewhere", NameKind::kFolder, P::kDisk, "",
       "elsewhere", "Elsewhere",
       "the symbolic link " + game + "/Elsewhere leads outside " + game + ", to " + real_outside,
       true},
      {"a sub-product's member goes into the installation's archive", u"resource/mesh/a.x",
       NameKind::kFile, P::kMember, "resource/mesh.pack", "resource/mesh/a.x", "resource/mesh/a.x",
       "", true, "maps"},
      {"a sub-product's disk file", u"data/old.txt", NameKind::kFile, P::kDisk, "", "data/old.txt",
       "data/old.txt", "", true, "maps"},
  };

  // The index of an install run: made in the installation folder, keeping
  // unreadable archives and refused links here so that one table serves.
  struct InstallRun {
    explicit InstallRun(const std::string& game) : cwd(game) {
      index.KeepUnreadable();
      (void)index.Build();
    }
    install_testing::WorkingFolder cwd;
    filesys::CaseResolver names;
    GameArchiveIndex index{&names};
  };
  for (const bool install_run : {false, true}) {
    const std::string root = install_run ? "." : game;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(install_run ? "install run: " : "installed: ") + c.what);
      const std::string product = c.product.empty() ? game : game + "/" + c.product;
      std::unique_ptr<InstallRun> run;
      std::unique_ptr<InstallRouting> routing;
      if (install_run) {
        run = std::make_unique<InstallRun>(game);
        routing = std::make_unique<InstallRouting>(run->index, run->names, game, product);
      } else {
        routing = std::make_unique<InstallRouting>(game, product);
      }
      const Route route = routing->Find(c.name, c.kind);
      EXPECT_STREQ(PlaceName(route.place), PlaceName(c.place));
      EXPECT_EQ(Utf16ToUtf8(route.key), root + "/" + c.key);
      std::string where;
      if (route.record != nullptr) where = Utf16ToUtf8(routing->Index().FilePath(*route.record));
      if (route.unreadable != nullptr) where = Utf16ToUtf8(route.unreadable->file_path);
      if (route.refused != nullptr) where = Utf16ToUtf8(route.refused->link);
      EXPECT_EQ(where, c.where.empty() ? "" : root + "/" + c.where);
      EXPECT_EQ(route.disk_path, c.disk.empty() ? "" : product + "/" + c.disk);
      const std::optional<LinkOnWay> way = routing->LinkOnTheWay(route);
      EXPECT_EQ(way ? way->Describe() : "", c.link);
      if (!route.disk_path.empty()) {
        EXPECT_EQ(routing->StaysInside(route), c.inside);
      }
    }
  }
}

}  // namespace
}  // namespace install
