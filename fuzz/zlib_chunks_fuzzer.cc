// The chunk decoder alone: the chunked zlib form of game-archive members.
// The whole-buffer decode, the chunk walk and the chunk-by-chunk decode
// must agree; and whatever the input, encoding it and decoding the result
// gives it back.
#include <cstdint>
#include <vector>

#include "engine/zlib_chunks.h"
#include "engine/zlib_filter.h"
#include "fuzz_support.h"

namespace chunks = Vela3D::zlib_chunks;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Vela3D::ByteArray whole;
  const bool decoded = chunks::Decode(data, size, whole);

  std::vector<chunks::Chunk> list;
  std::size_t consumed = 0;
  if (chunks::ParseChunks(data, size, list, consumed)) {
    fuzz::Require(consumed <= size, "the chunk walk stays inside the input");
    std::vector<std::uint8_t> pieces;
    const bool ok = chunks::DecodeChunks(data, list, [&](const std::uint8_t* bytes, std::size_t n) {
      pieces.insert(pieces.end(), bytes, bytes + n);
    });
    if (decoded) fuzz::Require(ok && pieces == whole, "both decoders give the same bytes");
    std::vector<std::int64_t> produced;
    chunks::MeasureChunks(data, list, produced);
    fuzz::Require(produced.size() == list.size(), "one measure per chunk");
  }

  Vela3D::ByteArray encoded;
  fuzz::Require(chunks::Encode(data, size, encoded), "encoding succeeds");
  Vela3D::ByteArray back;
  fuzz::Require(chunks::Decode(encoded.data(), encoded.size(), back), "own encoding decodes");
  fuzz::Require(back.size() == size && std::equal(back.begin(), back.end(), data),
                "decode(encode(x)) == x");
  return 0;
}
