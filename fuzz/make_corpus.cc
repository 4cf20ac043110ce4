// Writes the seed corpora of the fuzz targets, corpus/<target>/seed-*,
// from the same builders the tests use (protocol packets, the tests'
// archive and ZIP writers, the signer). Run by `scripts/fuzz --seeds`.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "delta/delta.h"
#include "delta/delta_format.h"
#include "delta_fuzz_base.h"
#include "filesys/file_pack.h"
#include "fuzz_content.h"
#include "fuzz_support.h"
#include "platform/wide_string.h"
#include "support/patch_fixture.h"
#include "support/raw_archive.h"
#include "wire/extension.h"
#include "wire/protocol.h"
#include "wire/signature.h"

using filesys::FilePack;

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The output folder. main sets it before the first Seed call, since each seed's path is built from
// it.
fs::path g_out;

// Creates the target's folder when needed and replaces a seed of the same name. Seeds of other
// names from an earlier run stay. The temporary stream closes at the end of the statement.
void Seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(g_out / target);
  std::ofstream(g_out / target / ("seed-" + name), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}
// String literals land here. The length comes from the string, so NUL bytes inside a std::string
// are kept, and "" gives an empty seed file.
void Seed(const std::string& target, const std::string& name, const std::string& text) {
  Seed(target, name, Bytes(text.begin(), text.end()));
}
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Takes its first argument by value: a named vector passed in stays as it was, and the calls can
// be nested.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// `stream` cut into receives of `piece` bytes.
std::vector<Bytes> Pieces(const Bytes& stream, std::size_t piece) {
  std::vector<Bytes> out;
  // The last piece holds what is left: 10 bytes cut by 4 give 4, 4 and 2. An empty stream gives no
  // pieces. `piece` must not be 0, or `at` would never advance.
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    out.emplace_back(
        stream.begin() + static_cast<std::ptrdiff_t>(at),
        stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + piece)));
  }
  return out;
}
// The first byte stands in front of the records, outside their framing. The network seeds use 0
// for updater answers and 1 for product answers. A record's length is a u16, so no record may
// exceed 65,535 bytes.
Bytes Framed(std::uint8_t first, const std::vector<Bytes>& records) {
  return Cat({first}, fuzz::EncodeRecords(records));
}
// Low byte first, without a byte order mark: U+20AC becomes AC 20. The delete list target writes
// the mark itself, so one here would appear twice.
Bytes Utf16(const std::u16string& text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

void NetworkSeeds() {
  using namespace wire;
  Seed("update_network", "current", Framed(0, {BuildUpdaterCurrent()}));
  // The size announced in the header, 300, is the number of bytes that follow it. Change both
  // together to keep the stream consistent.
  Bytes fresh = Cat(BuildUpdaterNew({13, 300}), Bytes(300, 'u'));
  // A piece of 1 puts every byte in a record of its own, so even the header arrives split.
  for (std::size_t piece : {1, 7, 12, 100, 4096}) {
    Seed("update_network", "new-" + std::to_string(piece), Framed(0, Pieces(fresh, piece)));
  }
  Seed("update_network", "updater-fail", Framed(0, {BuildFailure(US_UPDATER_FAIL, {3, u"no"})}));
  // One stream holds three answers in turn: main with its 2,000 bytes, maps with its 9,000, then
  // sounds, whose dwFileSize is left at its default and which no bytes follow.
  ProductInfoAns info;
  info.szFileName = u"main";
  info.dwVersion = 5;
  info.dwFileSize = 2000;
  info.SubProducts[0] = {u"maps", 2};
  info.SubProducts[1] = {u"sounds", 7};
  ProductInfoAns maps;
  maps.szFileName = u"maps";
  maps.dwVersion = 2;
  maps.dwFileSize = 9000;
  ProductInfoAns sounds;
  sounds.szFileName = u"sounds";
  sounds.dwVersion = 7;
  Bytes product = Cat(Cat(Cat(BuildProductInfo(info), Bytes(2000, 'm')),
                          Cat(BuildProductInfo(maps), Bytes(9000, 'p'))),
                      BuildProductInfo(sounds));
  // 13 cuts through headers and contents alike; 64,240 still fits the u16 length of a record.
  for (std::size_t piece : {13, 4096, 64240}) {
    Seed("update_network", "product-" + std::to_string(piece), Framed(1, Pieces(product, piece)));
  }
  Seed("update_network", "product-fail",
       Framed(1, {BuildFailure(US_PRODUCT_FAIL, {2, u"unknown product \"main\""})}));

  // These inputs are records from the first byte on, with no selector in front as in Framed.
  // Version 3 is below the updater version of kExampleManifest, 12 is equal to it.
  Seed("server_exchange", "updater", fuzz::EncodeRecords({BuildUpdaterCheck(3)}));
  Seed("server_exchange", "updater-current", fuzz::EncodeRecords({BuildUpdaterCheck(12)}));
  // Measured against kExampleManifest, main at 4 has a patch of its own (patch.4), maps at 0 has
  // patch.0, and sounds at 7 is already at the listed version.
  Bytes requests = Cat(
      Cat(BuildProductUpdate({u"Tumbly", u"main", 4}), BuildProductUpdate({u"Tumbly", u"maps", 0})),
      BuildProductUpdate({u"Tumbly", u"sounds", 7}));
  for (std::size_t piece : {5, 12, 200}) {
    Seed("server_exchange", "product-" + std::to_string(piece),
         fuzz::EncodeRecords(Pieces(requests, piece)));
  }
  Seed("server_exchange", "hello-channel",
       fuzz::EncodeRecords(
           {wire::BuildExtHello({wire::kExtensionVersion,
                                 {wire::TextField(wire::kTagChannel, "beta"),
                                  wire::TextField(wire::kTagInstallationId, "abc")}}),
            BuildProductUpdate({u"Tumbly", u"main", 4})}));
  // First an unknown project with a known product name, then the known project with an unknown
  // product, so both parts of the lookup can miss.
  Seed("server_exchange", "unknown",
       fuzz::EncodeRecords({BuildProductUpdate({u"Nope", u"main", 1}),
                            BuildProductUpdate({u"Tumbly", u"nope", 1})}));
}

void SignatureSeeds(const fs::path& scratch) {
  Seed("signature", "sign-main", Cat({1, 5, 0, 0xFF, 0xFF, 0, 'm', 'a', 'p', 's'}, Of("payload")));
  Seed("signature", "sign-flip", Cat({1, 5, 0, 3, 0, 1, 'm', 'a', 'p', 's'}, Of("payload")));
  fs::path file = scratch / "signed";
  fuzz::WriteSigned(file, "the payload of a patch", "main", 5);
  // Read back from disk after signing, so the seed holds the file as SignFile left it.
  Seed("signature", "file", Cat({0}, fuzz::ReadBytes(file)));
}

void ArchiveSeeds(const fs::path& scratch) {
  using namespace Vela3D::testing;
  RawArchive a;
  // The numbers are positions in this list: deep lies in tex (2), tex in data (1), and data at the
  // top. A folder can thus come before its parent. The members below use the same positions.
  a.dirs = {{u"deep", 2}, {u"data", kTop}, {u"tex", 1}};
  a.members = {{u"readme.txt", kTop, "hello archive", {}, {}},
               {u"hero.dds", 0, std::string(300, 'h'), {}, {}},
               {u"level.txt", 1, std::string(12000, 'L'), {}, {}},
               {u"empty.bin", 2, "", {}, {}}};
  Seed("pack_file", "sample", BuildArchive(a));
  RawArchive twice = a;
  twice.filters = 2;
  Seed("pack_file", "two-filters", BuildArchive(twice));
  RawArchive one;
  one.members = {{u"a", kTop, "x", {}, {}}};
  Seed("pack_file", "one", BuildArchive(one));

  Seed("zlib_chunks", "short", ZlibChunks("hello hello hello"));
  Seed("zlib_chunks", "two-chunks", ZlibChunks(std::string(15000, 'z')));
  Seed("zlib_chunks", "empty", ZlibChunks(""));

  fs::path pak = scratch / "seed.pak";
  {
    // The pack lives only in this block and is gone before its file is read back for the seed.
    FilePack pack;
    pack.Open(platform::Utf8ToUtf16(pak.string()).c_str());
    // The second a.txt writes over an entry that exists already. res\b.dat is written with a
    // backslash and removed below with a slash, as both forms name one entry.
    for (auto [name, data] :
         {std::pair{u"a.txt", "hi"}, {u"res\\b.dat", "bbbb"}, {u"a.txt", "new"}}) {
      auto entry = pack.OpenEntry(name, u"wb");
      entry->Write(data, 1, std::char_traits<char>::length(data));
    }
    pack.RemoveEntry(u"res/b.dat");
  }
  Seed("file_pack", "written", fuzz::ReadBytes(pak));
  for (const char* fixture :
       {"one_entry.pak", "replaced.pak", "in_writing_middle.pak", "crash_tail.pak"}) {
    Seed("file_pack", fixture,
         fuzz::ReadBytes(fs::path(UPDATER_SOURCE_DIR) / "tests/tools/filepack/data" / fixture));
  }

  fs::path zip = scratch / "seed.zip";
  // Each WriteZip below reuses this path, so every archive must be read into its seed before the
  // next one is written.
  install_testing::WriteZip(zip, {{"a.txt", "A"}, {"data/", ""}, {"data/b.txt", "B"}});
  Seed("zip_extraction", "plain", fuzz::ReadBytes(zip));
  install_testing::WriteZip(zip, {{"resource/mesh/sub/old.x", "new"},
                                  {"resource/Mesh/top.x", "T"},
                                  {"resource/mesh/added.x", "+"},
                                  {"resource/other/c.x", "c"}});
  Seed("zip_extraction", "routed", fuzz::ReadBytes(zip));
  install_testing::WriteZip(zip,
                            {{"../escape.txt", "x"},
                             {"/abs.txt", "x"},
                             {"link/secret.txt", "x"},
                             {"C:\\drive.txt", "x"},
                             {"ok\\back.txt", "x"}},
                            true);
  Seed("zip_extraction", "hostile-names", fuzz::ReadBytes(zip));
  // A self-extractor's stub in front, the offsets counting from the
  // archive's start or (as `zip -A` leaves them) from the file's; with a
  // classic and a ZIP64 end record.
  const std::string stub = "#!/bin/sh\nexec unzip \"$0\"\n" + std::string(40, '\x7f');
  // Reads whatever `zip` holds at the time of the call, so the archive has to be written first.
  // The stub is 66 bytes long: an entry recorded at offset 0 really starts at 66, and MoveOffsets
  // makes the record say so in the adjusted seed.
  auto shapes = [&](const std::string& name) {
    const Bytes bytes = fuzz::ReadBytes(zip);
    const std::string plain(bytes.begin(), bytes.end());
    const std::string stubbed = install_testing::WithStub(stub, plain);
    Seed("zip_extraction", name + "stub", Of(stubbed));
    Seed("zip_extraction", name + "stub-adjusted",
         Of(install_testing::MoveOffsets(stubbed, stub.size(), stub.size())));
  };
  install_testing::WriteZip(zip, {{"a.txt", "A"}, {"resource/mesh/added.x", "+"}});
  shapes("");
  install_testing::WriteRawZip(
      zip, {install_testing::RawEntry("a.txt", "A"), install_testing::RawEntry("data/b.txt", "B")},
      /*zip64_end=*/true);
  Seed("zip_extraction", "zip64-end", fuzz::ReadBytes(zip));
  shapes("zip64-");
}

void TextSeeds() {
  const std::u16string config =
      u"// ProductConfig\r\nPROJECT_NAME = Tumbly\r\nPRODUCT_NAME=main\r\n"
      u"FontInstall = fonts\\a.ttf, b.ttf // two\r\nPackDir = data, maps\r\n"
      u"PackFile=data.pak\r\nhome = http://example.invalid/x\r\n=bad\r\n";
  // The leading byte tells the encoding, 0 for 8-bit text and 1 for UTF-16. Both seeds carry the
  // same lines.
  Seed("product_config", "ansi", Cat({0}, Of(platform::Utf16ToUtf8(config))));
  Seed("product_config", "utf16", Cat({1}, Utf16(config)));
  // The names match the tree the delete list target builds. c.map comes before its folder
  // data\maps\, which is empty only once the file is gone. Later lines lead out of the game folder
  // by "..", through the link and by an absolute path.
  const std::u16string list =
      u"x,5,a.txt\r\nx,2,data\\b.dat\r\nx,9,data\\maps\\c.map\r\nx,9,data\\maps\\\r\n"
      u"x,9,empty\\\r\nx,9,..\\outside\\secret.txt\r\nx,9,link\\keep\\d.txt\r\n"
      u"x,9,link\\\r\nx,-1,/work\r\n";
  Seed("delete_list", "ansi", Cat({0}, Of(platform::Utf16ToUtf8(list))));
  Seed("delete_list", "utf16", Cat({1}, Utf16(list)));
  Seed("settings_ini", "all",
       "[general]\ncode_page=1252\n[server]\nhost=updates.example.invalid\nport=8000\n"
       "[network]\nconnect_timeout=10\nidle_timeout=30\nlow_speed_limit=1\nlow_speed_time=30\n"
       "max_download_size=1000000\n[folders]\ndata=~/data\nfonts=$XDG_DATA_HOME/fonts\n"
       "[security]\npublisher_key="
       "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n");
  Seed("settings_ini", "bad", "[network]\nidle_timeout=-5\n");
  Seed("manifest", "example", fuzz::kExampleManifest);
  Seed("manifest", "outside", "[product Tumbly/main]\nversion=5\npatch.0=../outside.zip\n");
  Seed("manifest", "link", "[product Tumbly/main]\nversion=5\npatch.0=up/outside.zip\n");
  // The literals are joined without a break, so only \n ends a line of the manifest.
  // main/full-4.zip is the file MakeContentFolder signs although kExampleManifest does not name
  // it.
  Seed("manifest", "channels",
       "[product "
       "Tumbly/main]\nversion=5\nsub_products=maps\npatch.0=main/"
       "full-5.zip\nrollout=10%\nprevious.version=4\nprevious.patch.0=main/full-4.zip\n[product "
       "Tumbly/maps]\nversion=2\npatch.0=maps/full-2.zip\n[channel beta product "
       "Tumbly/main]\nversion=5\nsub_products=maps\npatch.0=main/full-5.zip\n");
}

// Deltas from the target's fixed base: one segment and several (a cap that
// fits its step limit), an insertion, a cut, an unrelated tail, nothing.
void DeltaSeeds() {
  const std::string base = fuzz::DeltaFuzzBase();
  std::string inserted = base;
  inserted.insert(20'000, "a new line of text\n");
  delta::MakeOptions one;
  // The highest value there is: the loop below ends the program on a delta that is not worth it,
  // and even a result of 400 unrelated bytes has to give one.
  one.worth_limit = ~std::uint64_t{0};
  delta::MakeOptions segmented = one;
  // The base has at least 40,000 bytes and the insertion adds 19, more than the 32,768 of one
  // segment, so this result needs several.
  segmented.segment_cap = fuzz::kDeltaFuzzMaxStep;
  segmented.margin = 2048;
  struct Case {
    const char* name;
    std::string result;
    // Only a reference: `one` and `segmented` must outlive the cases, as they do here.
    const delta::MakeOptions& options;
  };
  for (const Case& c : {Case{"inserted", inserted, one}, Case{"segmented", inserted, segmented},
                        Case{"cut", base.substr(5000, 30'000), segmented},
                        Case{"unrelated", base.substr(0, 100) + std::string(300, 'z'), one},
                        Case{"empty", "", one}}) {
    auto made = delta::MakeDelta(base, c.result, c.options);
    // A delta that cannot be made ends the run with 1, so a seed cannot go missing unnoticed.
    if (!made.ok() || !made->worth_it) {
      std::cerr << "make_corpus: no delta for " << c.name << "\n";
      std::exit(1);
    }
    Seed("delta_apply", c.name, made->bytes);
  }
  // Copies are made only for stretches of a MiB and more, longer than this
  // base: one written by hand, the whole base copied.
  std::string copy(delta::kDeltaHeaderBytes + delta::kSegmentEntryBytes, '\0');
  // Writes a number low byte first into bytes that exist already: 40,000 (0x9C40) in 8 bytes is 40
  // 9C and six zeros. Fields that are not put stay zero.
  auto put = [&copy](std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
      copy[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  };
  // Replaces as many bytes as it writes, so the string keeps its length and the later offsets stay
  // right.
  copy.replace(0, delta::kDeltaMagic.size(), delta::kDeltaMagic);
  put(delta::kFormatOffset, delta::kDeltaFormat, 4);
  put(delta::kBaseSizeOffset, base.size(), 8);
  put(delta::kResultSizeOffset, base.size(), 8);
  // The result is the base itself, so one hash serves both fields.
  const wire::ContentHash hash = wire::HashBytes(base.data(), base.size());
  copy.replace(delta::kBaseHashOffset, hash.size(), reinterpret_cast<const char*>(hash.data()),
               hash.size());
  copy.replace(delta::kResultHashOffset, hash.size(), reinterpret_cast<const char*>(hash.data()),
               hash.size());
  put(delta::kSegmentCountOffset, 1, 4);
  // Entry offsets count from the start of the entry, which follows the header directly. Both
  // lengths span the whole base, and nothing comes after this single entry.
  put(delta::kDeltaHeaderBytes + delta::kEntryBaseLength, base.size(), 8);
  put(delta::kDeltaHeaderBytes + delta::kEntryResultLength, base.size(), 8);
  Seed("delta_apply", "copy", copy);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_corpus OUT_FOLDER\n";
    return 2;
  }
  g_out = argv[1];
  // Lies under the process's scratch root, which is removed at exit. The signature and archive
  // seeds share it under different file names.
  fs::path scratch = fuzz::FreshFolder("seeds");
  NetworkSeeds();
  SignatureSeeds(scratch);
  ArchiveSeeds(scratch);
  TextSeeds();
  DeltaSeeds();
  return 0;
}
