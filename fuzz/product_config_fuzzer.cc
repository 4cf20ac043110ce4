// TextLineReader and ProductConfig over one file in both encodings: the
// first byte chooses ANSI (even) or UTF-16 LE with its FF FE mark (odd,
// the mark is put in front of the rest). Lines handed out are never longer
// than the limit; every stored key is upper-case and its value trimmed;
// the list syntax of the list-valued settings gives no empty piece.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "install/product_config.h"
#include "install/text_line_reader.h"
#include "platform/wide_string.h"

using install::kPackDirKey;
using install::kProjectNameKey;
using install::ProductConfig;
using install::SplitList;
using install::TextLineReader;
using install::TrimWide;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::vector<std::uint8_t> bytes;
  if (data[0] & 1) bytes = {0xFF, 0xFE};
  bytes.insert(bytes.end(), data + 1, data + size);
  auto folder = fuzz::FreshFolder("config");
  fuzz::WriteBytes(folder / "ProductConfig.dat", bytes);
  const std::u16string path = platform::Utf8ToUtf16((folder / "ProductConfig.dat").string());

  TextLineReader reader;
  fuzz::Require(reader.Open(path), "a readable file opens");
  std::size_t lines = 0;
  while (const std::u16string* line = reader.ReadLine()) {
    fuzz::Require(line->size() <= TextLineReader::kMaxLineChars, "no line over the limit");
    fuzz::Require(line->find(u'\r') == std::u16string::npos, "lines end at CR");
    fuzz::Require(++lines <= bytes.size() + 1, "the reader ends");
  }
  reader.Close();

  ProductConfig config;
  fuzz::Require(config.Load(path), "a readable file loads");
  for (const auto& [key, value] : config.Entries()) {
    for (char16_t c : key) fuzz::Require(c < u'a' || c > u'z', "keys are upper-case");
    fuzz::Require(TrimWide(value) == value, "values are trimmed");
    std::vector<std::u16string> pieces;
    SplitList(value.c_str(), &pieces);
    for (const auto& piece : pieces) {
      fuzz::Require(!piece.empty() && TrimWide(piece) == piece, "list pieces trimmed, not empty");
    }
  }
  (void)config.GetValue(kProjectNameKey);
  (void)config.GetValue(kPackDirKey);
  return 0;
}
