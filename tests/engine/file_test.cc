/*
 * Checks the File class: its static helpers, which work on path text alone, and the opening of
 * real files in a temporary folder. Open() hands out a stream that the File keeps and also returns
 * from GetDataStream(), so callers use the pointer without owning it. A failed open returns null,
 * while a bad open type throws. The last test covers the reference counter, whose copies work on
 * one shared count.
 */
#include "engine/file.h"

#include <gtest/gtest.h>

#include <utility>

#include "engine/exception.h"
#include "support/temp_folder.h"

namespace Vela3D {
namespace {

using support::TempFolder;

TEST(FileNameTest, StandardFileNameLowersAsciiAndUsesSlashes) {
  EXPECT_EQ(File::GetStandardFileName(u"Data\\Tex\\HERO.Dds"), u"data/tex/hero.dds");
  // Only ASCII letters are lowered: T becomes t, while the accented capital stays as it is.
  EXPECT_EQ(File::GetStandardFileName(u"\u00C9T\u00C9\\A"), u"\u00C9t\u00C9/a");
}

TEST(FileNameTest, RootDirectories) {
  // A root is exactly "/" or one ASCII letter followed by ":/". Backslash forms do not count, so a
  // path has to be put into standard form first.
  const std::pair<std::u16string, bool> cases[] = {
      {u"/", true},    {u"C:/", true}, {u"z:/", true}, {u"C:", false},   {u"C:\\", false},
      {u"1:/", false}, {u"", false},   {u"//", false}, {u"C:/a", false}, {u"\\", false},
  };
  for (const auto& [path, root] : cases) EXPECT_EQ(File::IsRootDirectory(path), root);
}

TEST(FileNameTest, TrailingSeparator) {
  EXPECT_EQ(File::GetStringWithoutTrailingSeparator(u"", false), u"");
  // One separator is removed per call, not the whole run. The flag decides whether a root may lose
  // its separator too: "C:/" stays whole with false and becomes "C:" with true.
  EXPECT_EQ(File::GetStringWithoutTrailingSeparator(u"a/b//", false), u"a/b/");
  EXPECT_EQ(File::GetStringWithoutTrailingSeparator(u"a", false), u"a");
  EXPECT_EQ(File::GetStringWithoutTrailingSeparator(u"C:/", false), u"C:/");
  EXPECT_EQ(File::GetStringWithoutTrailingSeparator(u"C:/", true), u"C:");
  EXPECT_EQ(File::GetStringWithoutTrailingSeparator(u"/", true), u"");
}

TEST(FileNameTest, SplitsPathNameAndExtension) {
  struct Case {
    std::u16string in, path, name, extension;
  };
  // A trailing separator is dropped before splitting, so "a/b/" gives path "a" and name "b". A
  // root is its own name with an empty path. The extension is what follows the last dot of the
  // last component, which is why "x.dir/y" has none.
  const Case cases[] = {
      {u"a/b/c", u"a/b", u"c", u""},
      {u"a/b/", u"a", u"b", u""},
      {u"/a", u"", u"a", u""},
      {u"plain.txt", u"", u"plain.txt", u"txt"},
      {u"/", u"", u"/", u""},
      {u"C:/", u"", u"C:/", u""},
      {u"9:/", u"", u"9:/", u""},
      {u"x/y.tar.gz", u"x", u"y.tar.gz", u"gz"},
      {u"x.dir/y", u"x.dir", u"y", u""},
      {u".hidden", u"", u".hidden", u"hidden"},
  };
  for (const Case& c : cases) {
    // The outputs start with junk to show that an empty result is really written and not just left
    // alone.
    std::u16string path = u"junk", name = u"junk", extension = u"junk";
    EXPECT_TRUE(File::GetPathFromFileName(c.in, path));
    EXPECT_TRUE(File::GetNameFromFileName(c.in, name));
    EXPECT_TRUE(File::GetExtension(c.in, extension));
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(extension, c.extension);
  }
}

TEST(FileTest, OpensInEachModeAndOwnsTheStream) {
  TempFolder dir;
  File writer;
  DataStream* out = writer.Open(dir.Wide("f.bin"), File::FOT_CREATE);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Write("hello", 5), 5u);
  EXPECT_EQ(writer.GetName(), dir.Wide("f.bin"));
  EXPECT_EQ(writer.GetOpenType(), File::FOT_CREATE);
  out->Close();
  out->Close();  // twice is harmless

  File reader;
  DataStream* in = reader.Open(dir.Wide("f.bin"));
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in, reader.GetDataStream());
  EXPECT_EQ(in->GetSize(), 5u);
  EXPECT_EQ(in->GetName(), dir.Wide("f.bin"));
  char buffer[8] = {};
  EXPECT_EQ(in->Write("x", 1), 0u);  // read only
  EXPECT_EQ(in->Read(buffer, 8), 5u);
  EXPECT_TRUE(in->Eof());
  EXPECT_EQ(std::string(buffer), "hello");

  File updater;
  DataStream* rw = updater.Open(dir.Wide("f.bin"), File::FOT_READWRITE);
  ASSERT_NE(rw, nullptr);
  rw->Seek(1);
  // Opening for read and write keeps the old contents: two bytes written at position 1 turn
  // "hello" into "hELlo".
  EXPECT_EQ(rw->Write("EL", 2), 2u);
  rw->Close();
  EXPECT_EQ(dir.Read("f.bin"), "hELlo");
}

TEST(FileTest, BackslashesReachTheFileSystemAsSlashes) {
  TempFolder dir;
  dir.Write("sub/f.txt", "x");
  File file;
  std::u16string name = dir.Wide("sub") + u"\\f.txt";
  EXPECT_NE(file.Open(name, File::FOT_READTEXT), nullptr);
}

TEST(FileTest, FailedOpenLeavesTheFileAsItWas) {
  TempFolder dir;
  dir.Write("a", "1");
  File file;
  DataStream* first = file.Open(dir.Wide("a"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(file.Open(dir.Wide("missing")), nullptr);
  // The earlier stream survives the failed open, so pointers handed out before it remain usable.
  EXPECT_EQ(file.GetDataStream(), first);
  EXPECT_EQ(file.GetName(), dir.Wide("a"));
}

TEST(FileTest, BadOpenTypeThrowsCode3) {
  File file;
  try {
    file.Open(u"name.bin", static_cast<File::_FileOpenType>(4));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetCode(), 3);
    EXPECT_EQ(e.GetDescription(), u"name.bin");
    EXPECT_EQ(e.GetSource(), u"File::Open");
    EXPECT_EQ(e.GetFile(), u".\\Ve3DFile");
    // File and line are fixed values that the exception carries; moving the throwing code must not
    // change them.
    EXPECT_EQ(e.GetLine(), 70);
  }
}

TEST(RefCounterTest, CopiesShareOneCounter) {
  RefCounter a;
  EXPECT_EQ(a.GetCurrentRefCount(), 1u);
  // Copying shares the count without raising it. Only the explicit increase takes it from 1 to 2,
  // so a holder has to count itself.
  RefCounter b(a);
  b.IncreaseRefCount();
  EXPECT_EQ(a.GetCurrentRefCount(), 2u);
  RefCounter c;
  c = a;
  EXPECT_EQ(c.DecreaseRefCount(), 1u);
  EXPECT_EQ(b.GetCurrentRefCount(), 1u);
}

}  // namespace
}  // namespace Vela3D
