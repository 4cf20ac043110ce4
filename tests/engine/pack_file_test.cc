/*
 * Exercises PackFile against archives built and parsed by independent test helpers, from opening
 * and lookup through decoding to rewriting. Most tests write an archive into the fixture's folder,
 * open it, load it, and address members by keys made of the archive's root and the member's path.
 * Changes are held in memory by UpdateFile or AppendFile until WriteFile produces a new archive,
 * which is then parsed or compared byte for byte. Damage tests compute offsets from the table
 * layout, so they depend on the record sizes of 128, 132 and 140 bytes. Failed rewrites must leave
 * the old archive as it was.
 */
#include "engine/pack_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "engine/exception.h"
#include "engine/memory_data_stream.h"
#include "platform/compiler_warnings.h"
#include "platform/wide_string.h"
#include "support/raw_archive.h"
#include "support/temp_folder.h"
#include "support/unprivileged.h"

namespace Vela3D {
namespace {

using support::TempFolder;
using testing::BuildArchive;
using testing::kTop;
using testing::ParseArchive;
using testing::RawArchive;

// Builds repetitive, well compressible data; the resize cuts the last repeated line so the length
// is exact.
std::string Text(std::size_t size, char seed) {
  std::string text;
  while (text.size() < size) text += std::string("line ") + seed + " of some game data\n";
  text.resize(size);
  return text;
}

// The same size and seed give the same bytes, so tests can build the expected data again. Random
// bytes hardly compress, which lets the damage tests reach a chosen place in the stored data by
// its uncompressed offset.
std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Compared through this so a mismatch does not print megabytes.
::testing::AssertionResult Same(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "contents differ: " << actual.size() << " bytes vs "
                                       << expected.size() << " (" << actual.substr(0, 40) << ")";
}

// Folds lookup and decoding failures into marker strings, so one comparison covers them along with
// the data. An empty member gives "", which differs from both markers.
std::string Contents(PackFile& pack, const std::u16string& key) {
  _ArchiveFileInfo* info = pack.IsExistFile(key);
  if (info == nullptr) return "<absent>";
  DataStream* data = pack.GetFileData(info);
  if (data == nullptr) return "<undecodable>";
  std::string bytes(data->GetSize(), '\0');
  // Rewinds first, so the result does not depend on where the stream stands.
  data->Seek(0);
  data->Read(bytes.data(), data->GetSize());
  return bytes;
}

// Three levels of directories whose records are not in tree order, members
// at the top and inside, one spanning several chunks.
RawArchive SampleArchive() {
  RawArchive a;
  // The number is the parent's index: deep points to 2 (tex), tex to 1 (data), data to the top.
  // Entry 0 therefore resolves to data/tex/deep only by way of records that come after it.
  a.dirs = {{u"deep", 2}, {u"data", kTop}, {u"tex", 1}, {u"snd", kTop}};
  // Tests refer to these by position: 0 readme.txt, 1 hero.dds, 2 level.txt, 3 empty.bin. The
  // second value is an index into dirs, so hero.dds lies in data/tex/deep.
  a.members = {
      {u"readme.txt", kTop, "hello archive", {}, {}},
      {u"hero.dds", 0, Noise(25000, 1), {}, {}},
      {u"level.txt", 1, Text(70000, 'L'), {}, {}},
      {u"empty.bin", 3, "", {}, {}},
  };
  return a;
}

class PackFileTest : public ::testing::Test {
 protected:
  // Returns the full wide path of the written file, extension included, ready to be passed to the
  // PackFile constructor.
  std::u16string Write(const std::string& name, const RawArchive& archive) {
    m_dir.Write(name, BuildArchive(archive));
    return m_dir.Wide(name);
  }
  std::u16string Root(const std::string& name) { return m_dir.Wide(name); }
  TempFolder m_dir;
};

TEST_F(PackFileTest, NameWithoutExtensionOpensDotPackAndIsTheRoot) {
  Write("game.PACK", SampleArchive());
  // The argument has no extension, so .PACK is added to find the file, while the root stays as
  // given.
  PackFile pack(Root("game"));
  EXPECT_EQ(pack.GetRoot(), Root("game"));
  EXPECT_EQ(pack.GetName(), Root("game") + u".PACK");
  EXPECT_EQ(pack.GetType(), AT_PACKFILE);

  Write("v1.2.dat", SampleArchive());
  PackFile dotted(Root("v1.2.dat"));
  // Only the last extension is cut off: v1.2.dat gives the root v1.2, not v1.
  EXPECT_EQ(dotted.GetRoot(), Root("v1.2"));
  EXPECT_NE(dotted.IsExistFile(Root("v1.2") + u"/readme.txt"), nullptr);
}

TEST_F(PackFileTest, ExplicitRootFormsKeysButTheFileOpensByItsName) {
  Write("Game.PACK", SampleArchive());
  // The first argument finds the file and the second begins the keys. Were the lower-case root
  // used for opening, game.PACK would be missing on a case-sensitive file system.
  PackFile pack(Root("Game"), Root("game"));
  EXPECT_EQ(pack.GetName(), Root("Game") + u".PACK");
  EXPECT_NE(pack.IsExistFile(Root("game") + u"/readme.txt"), nullptr);
  EXPECT_NE(pack.IsExistDirectory(Root("game") + u"/data").second, nullptr);
}

TEST_F(PackFileTest, MissingArchiveThrowsFileNotFound) {
  const std::u16string name = Root("nothing");
  try {
    PackFile pack(name);
    // Reached only if the constructor did not throw.
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetCode(), 4);
    EXPECT_EQ(e.GetDescription(), u"File Not Found " + name);
    EXPECT_EQ(e.GetSource(), u"PackFile::PackFile");
    EXPECT_EQ(e.GetFile(), u".\\Ve3DPackFile");
    EXPECT_EQ(e.GetLine(), 35);
    // Searching at position 0 only makes this a prefix test, which leaves the call stack part of
    // the text out of the comparison.
    EXPECT_EQ(
        e.GetFullDescription().rfind(
            u"PackFile::PackFile | File Not Found " + name + u" | .\\Ve3DPackFile | 4 | 35\n", 0),
        0u);
  }
}

TEST_F(PackFileTest, TablesGiveFullPathsAndKeys) {
  const std::u16string name = Write("a.pack", SampleArchive());
  PackFile pack(name);
  const std::u16string root = Root("a");
  const _PackFileHeader& h = pack.GetHeader();
  ASSERT_EQ(h.filters.size(), 1u);
  // Directory names in the tables are whole paths below the root but without it, whereas the file
  // names checked below include the root.
  EXPECT_EQ(h.dirs[0].name, u"data/tex/deep");
  EXPECT_EQ(h.dirs[2].name, u"data/tex");
  // 16 bytes of header, one filter record of 128, four directory records of 132 and four member
  // records of 140 make 1232 bytes.
  EXPECT_EQ(h.table_size, 16u + 128 + 4 * 132 + 4 * 140);
  EXPECT_EQ(h.files[0].name, root + u"/readme.txt");
  EXPECT_EQ(h.files[0].dir_index, kTop);
  EXPECT_EQ(h.files[0].offset, h.data_start);
  EXPECT_EQ(h.files[1].name, root + u"/data/tex/deep/hero.dds");
  // Members lie back to back in table order, so an offset is the previous offset plus the previous
  // stored size.
  EXPECT_EQ(h.files[1].offset, h.data_start + h.files[0].stored_size);

  // Lookup ignores case but not the separator: the same path with backslashes is not found.
  EXPECT_EQ(pack.IsExistFile(root + u"/DATA/level.TXT"), &h.files[2]);
  EXPECT_EQ(pack.IsExistFile(root + u"\\data\\level.txt"), nullptr);
  EXPECT_EQ(pack.IsExistDirectory(root + u"/data/tex/deep"),
            std::make_pair(0u, &pack.GetHeader().dirs[0]));
  EXPECT_EQ(pack.IsExistDirectory(root + u"/Snd").first, 3u);
  // The root has no record of its own and gives index 0 with a null pointer. Index 0 is also a
  // real directory, so callers must look at the pointer to tell them apart.
  EXPECT_EQ(pack.IsExistDirectory(root), std::make_pair(0u, static_cast<_ArchiveDir*>(nullptr)));
  EXPECT_EQ(pack.IsExistDirectory(root + u"/none").second, nullptr);
}

TEST_F(PackFileTest, LoadChecksEveryMemberAndDataDecodesOnDemand) {
  const RawArchive sample = SampleArchive();
  PackFile pack(Write("a.pack", sample));
  EXPECT_FALSE(pack.IsLoaded());
  ASSERT_TRUE(pack.Load());
  EXPECT_TRUE(pack.IsLoaded());
  // Load decodes members to check them but keeps none of the results; the data pointers stay null
  // until GetFileData asks for a member.
  for (const auto& member : pack.GetHeader().files) EXPECT_EQ(member.data, nullptr);
  EXPECT_TRUE(Same(Contents(pack, Root("a") + u"/data/tex/deep/hero.dds"), sample.members[1].data));
  EXPECT_TRUE(Same(Contents(pack, Root("a") + u"/data/level.txt"), sample.members[2].data));
  EXPECT_EQ(Contents(pack, Root("a") + u"/snd/empty.bin"), "");
  pack.UnLoad();
  EXPECT_FALSE(pack.IsLoaded());
  // This member was decoded above, so the null pointer shows that UnLoad dropped the decoded data.
  EXPECT_EQ(pack.GetHeader().files[1].data, nullptr);
}

TEST_F(PackFileTest, FilterCountDecidesHowOftenMembersDecode) {
  // One filter is the usual case in the sample. With 0 the members are stored as they are, and
  // with 2 they have to be decoded twice.
  for (uint32_t filters : {0u, 2u}) {
    RawArchive archive = SampleArchive();
    archive.filters = filters;
    PackFile pack(Write("f.pack", archive));
    ASSERT_TRUE(pack.Load()) << filters;
    EXPECT_TRUE(Same(Contents(pack, Root("f") + u"/data/level.txt"), archive.members[2].data));
    if (filters == 0) {
      // "hello archive" is 13 bytes long, so without a filter its stored size is the same 13.
      EXPECT_EQ(pack.GetHeader().files[0].stored_size, 13u);
    }
  }
}

TEST_F(PackFileTest, EmptyArchiveIsSixteenBytes) {
  // With all counts zero there are no tables, and the data area begins right after the 16-byte
  // header.
  m_dir.Write("e.pack", std::string(16, '\0'));
  PackFile pack(Root("e.pack"));
  EXPECT_TRUE(pack.GetHeader().files.empty());
  EXPECT_EQ(pack.GetHeader().data_start, 16u);
  EXPECT_TRUE(pack.Load());
}

TEST_F(PackFileTest, MalformedTablesFailToParse) {
  const std::string good = BuildArchive(SampleArchive());
  // Returns a copy of the good archive with v written at the given offset, lowest byte first, as
  // the tables store numbers.
  auto with = [&](std::size_t at, uint32_t v) {
    std::string bytes = good;
    for (int i = 0; i < 4; ++i)
      bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return bytes;
  };
  // Directory records start at 144 and member records at 144 + 528 = 672. In both kinds the name
  // takes the first 128 bytes and the directory index follows it, hence the + 128 in the cases
  // below.
  const std::size_t dirs = 16 + 128;
  const std::size_t members = dirs + 4 * 132;
  std::string unterminated = good;
  // Fills the whole name field, leaving no zero to end the name within its 128 bytes.
  std::memset(unterminated.data() + dirs, 'a', 128);
  std::string member_unterminated = good;
  // Adding 140 skips the first member record, so the second member's name is the one overwritten.
  std::memset(member_unterminated.data() + members + 140, 'b', 128);
  // Valid directory indexes run from 0 to 3, so parent 4 is just out of range. For the loop,
  // record 1 (data) gets parent 2 (tex), whose parent is already 1, so following parents would not
  // end.
  const std::pair<const char*, std::string> cases[] = {
      {"shorter than a header", good.substr(0, 10)},
      {"tables longer than the file", good.substr(0, members + 100)},
      {"huge counts", with(12, 0xFFFFFFF0)},
      {"parent out of range", with(dirs + 128, 4)},
      {"parent is itself", with(dirs + 128, 0)},
      {"parents loop", with(dirs + 132 + 128, 2)},  // data -> tex -> data
      {"member directory out of range", with(members + 128, 9)},
      {"directory name without terminator", unterminated},
      {"member name without terminator", member_unterminated},
  };
  for (const auto& [what, bytes] : cases) {
    m_dir.Write("bad.pack", bytes);
    try {
      PackFile pack(Root("bad.pack"));
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << what;
    } catch (const Exception& e) {
      EXPECT_EQ(e.GetCode(), 0) << what;
      EXPECT_EQ(e.GetDescription(), u"Parse Failed") << what;
      EXPECT_EQ(e.GetSource(), u"PackFile::PackFile");
      EXPECT_EQ(e.GetLine(), 42);
    }
  }
}

TEST_F(PackFileTest, ShortOrDamagedDataLeavesTheArchiveUnloaded) {
  const std::string good = BuildArchive(SampleArchive());
  RawArchive parsed;
  ASSERT_TRUE(ParseArchive(good, parsed));
  // Start of level.txt's stored bytes: the header and tables, then the stored sizes of the two
  // members before it.
  const std::size_t third = 16 + 128 + 4 * 132 + 4 * 140 + parsed.members[0].stored->size() +
                            parsed.members[1].stored->size();
  std::string damaged = good;
  damaged[third + 30] ^= 0x5A;  // inside the third member's first chunk
  // Both cases hit member 2. The last member is empty and stores no bytes, so cutting one byte off
  // the file shortens level.txt.
  const std::pair<const char*, std::string> cases[] = {
      {"data area shorter than the stored sizes", good.substr(0, good.size() - 1)},
      {"damaged chunk", damaged},
  };
  for (const auto& [what, bytes] : cases) {
    m_dir.Write("d.pack", bytes);
    PackFile pack(Root("d.pack"));
    EXPECT_FALSE(pack.Load()) << what;
    EXPECT_FALSE(pack.IsLoaded()) << what;
    // The failed member is identified by a pointer into the pack's own table, so it can be
    // compared with an entry's address.
    EXPECT_EQ(pack.GetFirstFailedMember(), &pack.GetHeader().files[2]) << what;
    // Loading a single member checks that one alone: member 1 still passes although the archive as
    // a whole did not load.
    EXPECT_TRUE(pack.Load(&pack.GetHeader().files[1])) << what;
    EXPECT_FALSE(pack.Load(&pack.GetHeader().files[2])) << what;
    EXPECT_EQ(pack.GetHeader().files[2].data, nullptr) << what;
  }
}

TEST_F(PackFileTest, DecodedLengthWinsOverTheRecord) {
  RawArchive archive = SampleArchive();
  // The record claims 999 bytes while the data decodes to 13. Load accepts the member and corrects
  // the size in the table.
  archive.members[0].decoded_size = 999;
  PackFile pack(Write("m.pack", archive));
  ASSERT_TRUE(pack.Load());
  EXPECT_EQ(pack.GetHeader().files[0].decoded_size, 13u);
  EXPECT_EQ(Contents(pack, Root("m") + u"/readme.txt"), "hello archive");
}

TEST_F(PackFileTest, LargeMembersVerifyAcrossWindows) {
  RawArchive archive;
  // 9 MiB of noise followed by 1 MiB of text, so the stored form stays larger than one window. The
  // small member behind it shows that the position is still right after a large one.
  archive.members = {{u"big.bin", kTop, Noise(9u << 20, 3) + Text(1u << 20, 'b'), {}, {}},
                     {u"after.txt", kTop, "after", {}, {}}};
  const std::string bytes = BuildArchive(archive);
  m_dir.Write("big.pack", bytes);
  {
    PackFile pack(Root("big.pack"));
    ASSERT_TRUE(pack.Load());
    EXPECT_TRUE(Same(Contents(pack, Root("big") + u"/big.bin"), archive.members[0].data));
  }
  std::string damaged = bytes;
  // With no directories the data starts at 16 + 128 + 280 = 424. Noise keeps its size when stored,
  // so 9 MiB further on is still inside big.bin.
  damaged[16 + 128 + 2 * 140 + (9u << 20) + 100] ^= 1;  // in the second window
  m_dir.Write("big.pack", damaged);
  PackFile pack(Root("big.pack"));
  EXPECT_FALSE(pack.Load());
}

TEST_F(PackFileTest, UpdateReplacesInPlaceAndWriteKeepsTheRest) {
  const RawArchive sample = SampleArchive();
  const std::u16string name = Write("u.pack", sample);
  const std::u16string root = Root("u");
  {
    PackFile pack(name);
    ASSERT_TRUE(pack.Load());
    const std::string fresh = Text(30000, 'N');
    ASSERT_TRUE(pack.UpdateFile(root + u"/data/level.txt", fresh.data(), 30000));
    const _ArchiveFileInfo& info = pack.GetHeader().files[2];
    EXPECT_EQ(info.replaced, 1u);
    // A replaced member no longer has a place in the file, so its offset is reset to 0.
    EXPECT_EQ(info.offset, 0u);
    EXPECT_EQ(info.decoded_size, 30000u);
    ASSERT_TRUE(pack.UpdateFile(root + u"/snd/new.txt", "added", 5));  // absent: appended
    EXPECT_EQ(pack.GetHeader().files.size(), 5u);
    // Replaced and added data exists only in memory until it is written, so UnLoad must not drop
    // it as it does decoded data.
    pack.UnLoad();  // what was given stays
    EXPECT_EQ(Contents(pack, root + u"/snd/new.txt"), "added");
    // The target is the very archive the pack was opened from, and unchanged members still have to
    // be copied out of it.
    ASSERT_TRUE(pack.WriteFile(name));
  }
  RawArchive written;
  ASSERT_TRUE(ParseArchive(m_dir.Read("u.pack"), written));
  ASSERT_EQ(written.members.size(), 5u);
  EXPECT_EQ(written.members[2].name, u"level.txt");
  EXPECT_TRUE(Same(written.members[2].data, Text(30000, 'N')));
  EXPECT_EQ(written.members[4].name, u"new.txt");
  // Index 3 is snd, found from the directory part of the key.
  EXPECT_EQ(written.members[4].dir, 3u);
  // The members not replaced: their data and their directory must come through the rewrite.
  for (std::size_t i : {0u, 1u, 3u}) {
    EXPECT_TRUE(Same(written.members[i].data, sample.members[i].data));
    EXPECT_EQ(written.members[i].dir, sample.members[i].dir);
  }
  PackFile reopened(name);
  ASSERT_TRUE(reopened.Load());
  EXPECT_TRUE(Same(Contents(reopened, root + u"/data/level.txt"), Text(30000, 'N')));
}

// More replaced bytes than are encoded at once, with unchanged members
// between and after them: every member keeps its place and its bytes.
TEST_F(PackFileTest, ReplacementsBeyondOneEncodingBatchKeepTheirPlaces) {
  const RawArchive sample = SampleArchive();
  const std::u16string name = Write("big.pack", sample);
  const std::u16string root = Root("big");
  // Three replacements of 7 MiB each, 21 MiB together.
  const std::vector<std::string> fresh = {Text(7u << 20, 'A'), Text(7u << 20, 'B'),
                                          Text(7u << 20, 'C')};
  {
    PackFile pack(name);
    ASSERT_TRUE(pack.Load());
    // These keys are members 0, 2 and 3, so fresh[1] must end up in member 2 and fresh[2] in
    // member 3, with hero.dds untouched at 1.
    const std::u16string keys[] = {root + u"/readme.txt", root + u"/data/level.txt",
                                   root + u"/snd/empty.bin"};
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(
          pack.UpdateFile(keys[i], fresh[i].data(), static_cast<uint32_t>(fresh[i].size())));
    }
    ASSERT_TRUE(pack.WriteFile(name));
  }
  RawArchive written;
  ASSERT_TRUE(ParseArchive(m_dir.Read("big.pack"), written));
  ASSERT_EQ(written.members.size(), 4u);
  EXPECT_TRUE(Same(written.members[0].data, fresh[0]));
  EXPECT_TRUE(Same(written.members[1].data, sample.members[1].data));
  EXPECT_TRUE(Same(written.members[2].data, fresh[1]));
  EXPECT_TRUE(Same(written.members[3].data, fresh[2]));
}

TEST_F(PackFileTest, AppendGoesToExistingDirectoriesOrTheTopOnly) {
  PackFile pack(Write("p.pack", SampleArchive()));
  const std::u16string root = Root("p");
  ASSERT_TRUE(pack.Load());
  // A missing directory is not created; the append is refused.
  EXPECT_FALSE(pack.AppendFile(root + u"/nowhere/x.txt", "x", 1));
  // A name field of 128 bytes holds 64 UTF-16 units including the terminator, so 63 is the longest
  // name and 64 is one too many.
  EXPECT_FALSE(pack.AppendFile(root + u"/" + std::u16string(64, u'n'), "x", 1));
  // A refused append must leave neither a table entry nor a key behind.
  EXPECT_EQ(pack.GetHeader().files.size(), 4u);
  EXPECT_EQ(pack.GetHeader().file_map.size(), 4u);

  ASSERT_TRUE(pack.AppendFile(root + u"/top.txt", "t", 1));
  EXPECT_EQ(pack.GetHeader().files.back().dir_index, kTop);
  EXPECT_EQ(pack.GetHeader().files.back().name, root + u"/top.txt");
  ASSERT_TRUE(pack.AppendFile(root + u"/DATA/tex/x.txt", "x", 1));  // directory found any case
  // The new name takes the directory's spelling from the table, data/tex, not the DATA/tex of the
  // key.
  EXPECT_EQ(pack.GetHeader().files.back().name, root + u"/data/tex/x.txt");
  EXPECT_EQ(pack.GetHeader().files.back().dir_index, 2u);
  // Appending an existing key keeps both entries; the key names the new one.
  ASSERT_TRUE(pack.AppendFile(root + u"/readme.txt", "again", 5));
  // The four original members, top.txt, x.txt and the second readme.txt.
  EXPECT_EQ(pack.GetHeader().files.size(), 7u);
  EXPECT_EQ(Contents(pack, root + u"/readme.txt"), "again");
}

// In memory the tables hold full paths, while the records on disk hold single names with a parent
// index. Byte equality therefore also shows that the tables are turned back into exactly what was
// read.
TEST_F(PackFileTest, WritingBackUnchangedKeepsEveryRecord) {
  const std::string original = BuildArchive(SampleArchive());
  m_dir.Write("same.pack", original);
  PackFile pack(Root("same.pack"));
  ASSERT_TRUE(pack.Load());
  ASSERT_TRUE(pack.WriteFile(Root("copy")));             // no extension: copy.PACK
  EXPECT_TRUE(Same(m_dir.Read("copy.PACK"), original));  // stored bytes copied as they are
}

TEST_F(PackFileTest, ArchiveWithoutMembersWritesHeaderAndTablesOnly) {
  RawArchive archive;
  archive.dirs = {{u"only", kTop}};
  PackFile pack(Write("n.pack", archive));
  ASSERT_TRUE(pack.Load());
  ASSERT_TRUE(pack.WriteFile(Root("out.pack")));
  EXPECT_EQ(m_dir.Read("out.pack"), BuildArchive(archive));
  // The header, one filter record and one directory record: 276 bytes with no data area.
  EXPECT_EQ(m_dir.Read("out.pack").size(), 16u + 128 + 132);
}

TEST_F(PackFileTest, WrittenArchivesMatchTheFormat) {
  RawArchive archive = SampleArchive();
  // Changes the expected data only. The pack below is opened from a fresh sample, so the new bytes
  // can reach the file only through UpdateFile.
  for (auto& member : archive.members) member.data += Noise(12345, 7);
  PackFile pack(Write("w.pack", SampleArchive()));
  ASSERT_TRUE(pack.Load());
  for (std::size_t i = 0; i < archive.members.size(); ++i) {
    const auto& data = archive.members[i].data;
    // The name in the table is the full key, so it can be used for the update directly.
    ASSERT_TRUE(pack.UpdateFile(pack.GetHeader().files[i].name, data.data(),
                                static_cast<uint32_t>(data.size())));
  }
  ASSERT_TRUE(pack.WriteFile(Root("w.pack")));
  RawArchive read;
  ASSERT_TRUE(ParseArchive(m_dir.Read("w.pack"), read));  // zlib reads our chunks
  ASSERT_EQ(read.members.size(), archive.members.size());
  for (std::size_t i = 0; i < read.members.size(); ++i) {
    EXPECT_TRUE(Same(read.members[i].data, archive.members[i].data));
    EXPECT_EQ(read.members[i].name, archive.members[i].name);
  }
  EXPECT_EQ(read.dirs.size(), 4u);
  // Directory order and parent indexes are kept; sorting the directories would break the members'
  // indexes into them.
  EXPECT_EQ(read.dirs[0].name, u"deep");
  EXPECT_EQ(read.dirs[0].parent, 2u);
}

// The check deferred to WriteFile guards the rewrite as Load() does: a
// damaged member kept on disk stops it before the target changes, a
// damaged member that is replaced does not unless every member is to be
// checked, and decoded lengths found by the check reach the written
// records.
// The warning is placed at the closing brace of the test body.
UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
TEST_F(PackFileTest, RewriteChecksWhatItCopiesBeforeReplacing) {
  RawArchive archive = SampleArchive();
  // A wrong length that only decoding reveals; the written record must say 13.
  archive.members[0].decoded_size = 999;
  // Forty members of 300000 random bytes, 12 MB in all. With the four of the sample the last one,
  // n39, has index 43.
  for (int i = 0; i < 40; ++i) {  // more than one check group of bytes
    archive.members.push_back(
        {u"n" + platform::Utf8ToUtf16(std::to_string(i)), kTop, Noise(300000, 100 + i), {}, {}});
  }
  const std::string good = BuildArchive(archive);
  // The last member's stored bytes end the file, so their start is the file size less the size of
  // the same data encoded again.
  const std::size_t last_start =
      good.size() - testing::ZlibChunks(archive.members.back().data).size();
  std::string damaged_last = good;
  damaged_last[last_start + 40] ^= 0x33;
  const std::u16string root = Root("r");
  const std::u16string last_key = root + u"/n39";
  using Check = PackFile::RewriteCheck;
  // One rewrite: the archive's bytes, the key to replace and its index in the table, which members
  // to check, and whether the write should succeed.
  struct Case {
    const char* what;
    const std::string* bytes;
    std::u16string replace;
    std::size_t replaced_index;
    Check check;
    bool written;
  };
  const std::size_t last = archive.members.size() - 1;
  // The damaged member is n39. Replacing level.txt keeps the damage and must fail under either
  // check. Replacing n39 itself passes when only copied members are checked, but fails when every
  // member is.
  const Case cases[] = {
      {"sound archive", &good, root + u"/data/level.txt", 2, Check::kCopiedMembers, true},
      {"sound archive, every member", &good, last_key, last, Check::kEveryMember, true},
      {"damaged member kept", &damaged_last, root + u"/data/level.txt", 2, Check::kCopiedMembers,
       false},
      {"damaged member kept, every member", &damaged_last, root + u"/data/level.txt", 2,
       Check::kEveryMember, false},
      {"damaged member replaced", &damaged_last, last_key, last, Check::kCopiedMembers, true},
      {"damaged member replaced, every member", &damaged_last, last_key, last, Check::kEveryMember,
       false},
  };
  for (const Case& c : cases) {
    m_dir.Write("r.pack", *c.bytes);
    {
      PackFile pack(Root("r.pack"));
      pack.LoadForRewrite(c.check);
      // The pack counts as loaded even with damaged bytes, because the check has not run yet;
      // damage first shows in WriteFile's result.
      EXPECT_TRUE(pack.IsLoaded()) << c.what;
      ASSERT_TRUE(pack.UpdateFile(c.replace, "fresh", 5)) << c.what;
      EXPECT_EQ(pack.WriteFile(Root("r.pack")), c.written) << c.what;
      if (!c.written) {
        // The last member is reported even in the case where it has been replaced, since the check
        // looks at its old bytes on disk.
        EXPECT_EQ(pack.GetFirstFailedMember(), &pack.GetHeader().files.back()) << c.what;
      }
    }
    if (!c.written) {
      EXPECT_TRUE(Same(m_dir.Read("r.pack"), *c.bytes)) << c.what;
      continue;
    }
    RawArchive written;
    ASSERT_TRUE(ParseArchive(m_dir.Read("r.pack"), written)) << c.what;
    ASSERT_EQ(written.members.size(), archive.members.size()) << c.what;
    EXPECT_EQ(written.members[0].decoded_size, 13u) << c.what;
    for (std::size_t i = 0; i < written.members.size(); ++i) {
      // The two branches differ in type, so this makes a temporary string, which the const
      // reference keeps alive for the loop body.
      const std::string& expected = i == c.replaced_index ? "fresh" : archive.members[i].data;
      EXPECT_TRUE(Same(written.members[i].data, expected)) << c.what << " member " << i;
    }
  }
}
UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE

// Beside the check, the rewrite writes out the bytes the check read: a
// member larger than one piece read window by window, empty members,
// members kept on disk on both sides of replaced ones (so that they move),
// and one decoded before. The result is byte for byte what a rewrite that
// copies the file gives, and damage anywhere still stops it.
// The warning is placed at the closing brace of the test body.
UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
TEST_F(PackFileTest, RewriteWritesWhatTheCheckReadExactly) {
  RawArchive archive;
  archive.members = {
      {u"empty0", kTop, "", {}, {}},
      {u"big.bin", kTop, Noise(9u << 20, 3) + Text(1u << 20, 'b'), {}, {}},
      {u"empty1", kTop, "", {}, {}},
      {u"small.txt", kTop, Text(5000, 's'), {}, {}},
      {u"old.txt", kTop, Text(80000, 'o'), {}, {}},
      {u"noise.bin", kTop, Noise(3u << 20, 4), {}, {}},
      {u"empty2", kTop, "", {}, {}},
  };
  const std::string good = BuildArchive(archive);
  // Header, one filter record and seven member records, with no directories: 16 + 128 + 980 =
  // 1124.
  const std::size_t data_start = 16 + 128 + 7 * 140;
  const std::size_t big_start = data_start;  // the first member is empty
  std::string damaged_window = good;
  // 17 << 19 is 8.5 MiB, still within the 9 MiB of noise that hardly shrinks when stored.
  damaged_window[big_start + (17u << 19)] ^= 1;  // in the second window of big.bin
  std::string damaged_after = good;
  // The empty last member stores nothing, so the end of the file belongs to noise.bin.
  damaged_after[good.size() - 1000] ^= 0x40;  // in noise.bin, after the replaced member
  const std::string fresh = Text(123457, 'F');
  const std::u16string root = Root("c");
  // Replaces old.txt after decoding small.txt; `deferred`: the check
  // beside the write, else Load() first.
  auto rewrite = [&](const std::string& bytes, const std::string& to, bool deferred) {
    // Writes the input afresh on each call, because a run that targets c.pack replaces it.
    m_dir.Write("c.pack", bytes);
    PackFile pack(Root("c.pack"), root);
    if (deferred) {
      pack.LoadForRewrite();
    } else if (!pack.Load()) {
      return std::string("<damaged>");
    }
    // Decoding small.txt leaves a kept member with data in memory, which the rewrite must treat
    // like the others kept from disk.
    EXPECT_NE(pack.GetFileData(pack.IsExistFile(root + u"/small.txt")), nullptr);
    EXPECT_TRUE(
        pack.UpdateFile(root + u"/old.txt", fresh.data(), static_cast<uint32_t>(fresh.size())));
    if (!pack.WriteFile(Root(to))) {
      const _ArchiveFileInfo* failed = pack.GetFirstFailedMember();
      // Cuts the root and the slash after it from the failed member's name, leaving the short name
      // the cases compare with.
      return "<not written: " +
             (failed != nullptr ? platform::Utf16ToUtf8(failed->name.substr(root.size() + 1))
                                : "") +
             ">";
    }
    return m_dir.Read(to);
  };
  // The reference result comes from a full Load first and goes to a separate file. It is checked
  // by parsing it before the deferred rewrites are compared with it.
  const std::string copied = rewrite(good, "copied.pack", false);
  RawArchive written;
  ASSERT_TRUE(ParseArchive(copied, written));
  ASSERT_EQ(written.members.size(), archive.members.size());
  for (std::size_t i = 0; i < archive.members.size(); ++i) {
    EXPECT_TRUE(Same(written.members[i].data, i == 4 ? fresh : archive.members[i].data)) << i;
  }
  // A null bytes pointer stands for short_file, the good archive without its last byte. That byte
  // belongs to noise.bin, hence the expected name.
  const struct {
    const char* what;
    const std::string* bytes;
    std::string expected;
  } cases[] = {
      {"sound archive", &good, copied},
      {"damaged in a window of a large member", &damaged_window, "<not written: big.bin>"},
      {"damaged after the replaced member", &damaged_after, "<not written: noise.bin>"},
      {"cut short", nullptr, "<not written: noise.bin>"},
  };
  const std::string short_file = good.substr(0, good.size() - 1);
  for (const auto& c : cases) {
    const std::string& bytes = c.bytes != nullptr ? *c.bytes : short_file;
    // Here the target is the source archive itself, so a wrong early replacement would destroy the
    // bytes still to be read.
    EXPECT_TRUE(Same(rewrite(bytes, "c.pack", true), c.expected)) << c.what;
    // A leading '<' marks one of the lambda's messages, meaning that nothing should have been
    // written.
    if (c.expected.front() == '<') {
      EXPECT_TRUE(Same(m_dir.Read("c.pack"), bytes)) << c.what;  // the old archive stays
    }
  }
}
UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE

TEST_F(PackFileTest, FailedWriteLeavesTheTargetAlone) {
  const std::string original = BuildArchive(SampleArchive());
  m_dir.Write("keep.pack", original);
  PackFile pack(Root("keep.pack"));
  ASSERT_TRUE(pack.Load());
  // A target folder that does not exist is reported through the return value and GetWriteError,
  // not by an exception.
  EXPECT_FALSE(pack.WriteFile(Root("no/such/folder/x.pack")));
  EXPECT_EQ(pack.GetWriteError(), "No such file or directory");
  // Root may write anyway: the read-only folder is tried as nobody.
  const std::string refused = support::AsUnprivileged(m_dir.path(), [&] {
    // Read and execute rights still let the archive be opened and read, but no entry can be
    // created or renamed in the folder.
    std::filesystem::permissions(
        m_dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const bool written = pack.WriteFile(Root("keep.pack"));
    // Gives the rights back before returning, because the write further down needs the folder to
    // be writable again.
    std::filesystem::permissions(m_dir.path(), std::filesystem::perms::owner_all);
    return written ? std::string("written") : pack.GetWriteError();
  });
  EXPECT_EQ(refused, "Permission denied");
  EXPECT_TRUE(Same(m_dir.Read("keep.pack"), original));
  // The same pack can write after earlier failures, and success clears the old error text.
  ASSERT_TRUE(pack.WriteFile(Root("keep.pack")));
  EXPECT_EQ(pack.GetWriteError(), "");
}

// The warning is placed at the closing brace of the test body.
UPDATER_BEGIN_GCC12_RESTRICT_FALSE_POSITIVE
TEST_F(PackFileTest, WriterKilledHalfWayLeavesTheOldArchive) {
  RawArchive archive;
  for (int i = 0; i < 8; ++i) {
    archive.members.push_back({u"m" + std::u16string(1, static_cast<char16_t>(u'0' + i)),
                               kTop,
                               Noise(200000, static_cast<unsigned>(i)),
                               {},
                               {}});
  }
  const std::string original = BuildArchive(archive);
  m_dir.Write("k.pack", original);
  for (std::size_t stop_after : {0u, 5u}) {
    // The kill ends the whole process, so the write runs in a child while the parent inspects the
    // file afterwards.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        PackFile pack(Root("k.pack"));
        pack.Load();
        const std::string fresh(100000, 'F');
        // Replaces members 0, 2, 4 and 6, so the interrupted rewrite mixes new data with members
        // copied from the old archive.
        for (int i = 0; i < 8; i += 2) {
          pack.UpdateFile(pack.GetHeader().files[static_cast<std::size_t>(i)].name, fresh.data(),
                          100000);
        }
        // The hook is static, but it is set in the child's copy of the process, so it does not
        // affect the parent or later tests.
        PackFile::SetWriteHookForTesting([stop_after](std::size_t index) {
          if (index == stop_after) raise(SIGKILL);
        });
        pack.WriteFile(Root("k.pack"));
      } catch (...) {
      }
      // Leaves without returning into the test framework, which would otherwise go on running in
      // the child as well.
      _exit(3);  // the hook should have killed us
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells a child killed by the hook from one that ran to the end and exited with 3; otherwise a
    // hook that is never called would pass unnoticed.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_TRUE(Same(m_dir.Read("k.pack"), original)) << stop_after;
  }
  // Whatever the killed writers left in the folder must not keep the archive from opening and
  // loading in full.
  PackFile pack(Root("k.pack"));
  EXPECT_TRUE(pack.Load());
}
UPDATER_END_GCC12_RESTRICT_FALSE_POSITIVE

}  // namespace
}  // namespace Vela3D
