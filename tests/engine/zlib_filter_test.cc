/*
 * Checks ZLibFilter against plain zlib in both directions: uncompress reads what Encode wrote, and
 * Decode reads chunks made with compress. Encoded data is a run of chunks, each a raw length and a
 * packed length as little-endian 32-bit numbers, then one zlib stream. The later tests change
 * those lengths or the stream to show which disagreements Decode accepts and which make it fail.
 */
#include "engine/zlib_filter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "engine/zlib_chunks.h"

namespace Vela3D {
namespace {

// Lowest byte first: 10241, or 0x2801, goes out as 01 28 00 00.
void PutLe32(ByteArray& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Goes from the highest byte down. at() throws past the end, so output that is too short fails the
// test instead of being read out of bounds.
uint32_t GetLe32(const ByteArray& in, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | in.at(at + static_cast<std::size_t>(i));
  return v;
}

// A chunk made by the reference zlib, as the format describes it.
void AppendZlibChunk(ByteArray& out, const ByteArray& raw, uint32_t raw_length) {
  // compressBound gives the worst case to size the buffer; compress then replaces packed_size with
  // the real length.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  ByteArray packed(packed_size);
  ASSERT_EQ(compress(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size())),
            Z_OK);
  // Written as given, even when it differs from raw.size(), so that tests can make a header that
  // disagrees with its stream.
  PutLe32(out, raw_length);
  PutLe32(out, static_cast<uint32_t>(packed_size));
  out.insert(out.end(), packed.begin(), packed.begin() + static_cast<long>(packed_size));
}

// A fixed seed gives the same bytes on every run. Bytes 0 to 4999 repeat seven letters, 5000 to
// 9999 are random, and so on, so a chunk of 10240 holds both well and badly packing data.
ByteArray MixedData(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  ByteArray data(size);
  for (std::size_t i = 0; i < size; ++i) {
    // Stretches of text-like and of random bytes.
    data[i] = (i / 5000) % 2 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>('a' + i % 7);
  }
  return data;
}

bool Encode(const ByteArray& in, ByteArray& out) {
  return ZLibFilter::GetInstance()->Encode(in, in.size(), out, ReadArrayBytes, AppendArrayBytes);
}

bool Decode(const ByteArray& in, ByteArray& out) {
  return ZLibFilter::GetInstance()->Decode(in, in.size(), out, ReadArrayBytes, AppendArrayBytes);
}

TEST(ZLibFilterTest, IsOneNamedInstance) {
  EXPECT_EQ(ZLibFilter::GetInstance(), ZLibFilter::GetInstance());
  EXPECT_EQ(std::u16string(ZLibFilter::GetInstance()->GetName()), u"Z-Lib Filter");
  EXPECT_EQ(std::u16string(ZLibFilter::GetInstance()->GetDescription()),
            u"A Compression Filter using the known Z-Lib Library");
}

TEST(ZLibFilterTest, EmptyInEmptyOut) {
  ByteArray out;
  // No input makes no chunk at all, not a chunk of length 0, and decoding nothing counts as
  // success.
  EXPECT_TRUE(Encode({}, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(Decode({}, out));
  EXPECT_TRUE(out.empty());
}

TEST(ZLibFilterTest, ChunksAreWholeZlibStreamsOf10240RawBytes) {
  // One byte more than a chunk holds, so a full chunk is followed by a chunk of a single byte.
  const ByteArray data = MixedData(10241, 1);
  ByteArray encoded;
  ASSERT_TRUE(Encode(data, encoded));
  ASSERT_EQ(GetLe32(encoded, 0), 10240u);
  const uint32_t first = GetLe32(encoded, 4);
  ASSERT_LE(first, 11264u);
  // The second chunk starts right after the first one's 8 bytes of lengths and its stream, at 8 +
  // first.
  ASSERT_EQ(GetLe32(encoded, 8 + first), 1u);
  const uint32_t second = GetLe32(encoded, 12 + first);
  ASSERT_EQ(encoded.size(), 16u + first + second);  // nothing before, between or after

  // The reference zlib reads each chunk.
  ByteArray raw(10240);
  uLongf raw_size = 10240;
  ASSERT_EQ(uncompress(raw.data(), &raw_size, encoded.data() + 8, first), Z_OK);
  EXPECT_EQ(raw_size, 10240u);
  EXPECT_EQ(0, std::memcmp(raw.data(), data.data(), 10240));

  // An exact multiple must not leave an empty chunk at the end.
  ByteArray exact(10240, 7), one_chunk;
  ASSERT_TRUE(Encode(exact, one_chunk));
  EXPECT_EQ(GetLe32(one_chunk, 0), 10240u);
  EXPECT_EQ(one_chunk.size(), 8u + GetLe32(one_chunk, 4));
}

TEST(ZLibFilterTest, RoundTripsAnySize) {
  // 11 MiB crosses the encoder's batch of chunks handed to the pool.
  for (std::size_t size :
       {std::size_t{1}, std::size_t{10239}, std::size_t{20480}, std::size_t{11u << 20}}) {
    // The largest size, 11534336 bytes, makes 1126 full chunks and a last one of 4096 bytes.
    const ByteArray data = MixedData(size, static_cast<unsigned>(size));
    ByteArray encoded, decoded;
    ASSERT_TRUE(Encode(data, encoded));
    ASSERT_TRUE(Decode(encoded, decoded));
    EXPECT_EQ(decoded, data) << size;
  }
}

TEST(ZLibFilterTest, EncodesOnlyTheCountAndAppends) {
  const ByteArray data = MixedData(30000, 2);
  // The 9 stands for bytes already in the output; the first chunk must start behind it, at offset
  // 1.
  ByteArray encoded = {9};
  ASSERT_TRUE(
      ZLibFilter::GetInstance()->Encode(data, 100, encoded, ReadArrayBytes, AppendArrayBytes));
  EXPECT_EQ(encoded[0], 9);
  EXPECT_EQ(GetLe32(encoded, 1), 100u);
}

TEST(ZLibFilterTest, DecodesReferenceChunksAndCutsLongStreams) {
  const ByteArray data = MixedData(10240, 3);
  ByteArray input;
  AppendZlibChunk(input, data, 100);  // stream holds 10240, chunk says 100
  const ByteArray tail(50, 'z');
  AppendZlibChunk(input, tail, 80);  // stream ends sooner than the chunk says
  ByteArray out;
  ASSERT_TRUE(Decode(input, out));
  // Each chunk gives the smaller of its stated length and what its stream holds: 100 of 10240,
  // then 50 where 80 were stated.
  ByteArray expected(100 + tail.size());
  std::copy_n(data.begin(), 100, expected.begin());
  std::copy(tail.begin(), tail.end(), expected.begin() + 100);
  EXPECT_EQ(out, expected);
}

TEST(ZLibFilterTest, UntrustworthyInputFails) {
  const ByteArray data = MixedData(10240, 4);
  ByteArray good;
  AppendZlibChunk(good, data, 10240);

  ByteArray damaged = good;
  // Offsets 20 and 21 lie behind the 8 bytes of lengths, so the header stays right and only the
  // stream is hurt.
  damaged[20] ^= 0xFF;
  damaged[21] ^= 0x55;
  ByteArray bad_adler = good;
  // A zlib stream ends with the Adler-32 sum of the raw data, so this leaves the packed data whole
  // and breaks only the sum.
  bad_adler.back() ^= 1;
  // Six bytes are the raw length and half of the packed length.
  ByteArray cut_lengths(good.begin(), good.begin() + 6);
  ByteArray cut_data(good.begin(), good.end() - 1);
  ByteArray long_packed;
  PutLe32(long_packed, 10240);
  PutLe32(long_packed, 11265);
  // All 11265 bytes are present, so the input does not fail for being cut short.
  long_packed.resize(8 + 11265);
  ByteArray huge_raw = good;
  // Deflate expands by at most about 1032 to 1, so 11264 packed bytes hold under 12 million raw
  // ones, far below this 4294967295.
  huge_raw[0] = huge_raw[1] = huge_raw[2] = huge_raw[3] = 0xFF;
  ByteArray empty_stream;
  PutLe32(empty_stream, 10);
  PutLe32(empty_stream, 0);

  const std::pair<const char*, ByteArray> cases[] = {
      {"damaged stream", damaged},
      {"bad checksum", bad_adler},
      {"ends inside lengths", cut_lengths},
      {"ends inside data", cut_data},
      {"compressed length above 11264", long_packed},
      {"raw length no stream can hold", huge_raw},
      {"no stream for raw bytes", empty_stream},
  };
  for (const auto& [name, input] : cases) {
    ByteArray out;
    EXPECT_FALSE(Decode(input, out)) << name;
  }
  // The unchanged chunk decodes, so the failures above come from the changes made to it.
  ByteArray out;
  EXPECT_TRUE(Decode(good, out));
  EXPECT_EQ(out, data);
}

TEST(ZLibFilterTest, InflatedRawLengthsCostOnlyWhatTheStreamsHold) {
  // 300 chunks each claiming 11 MB but holding 10 bytes: decoding must not
  // reserve gigabytes for them.
  ByteArray input;
  for (int i = 0; i < 300; ++i)
    AppendZlibChunk(input, ByteArray(10, static_cast<uint8_t>(i)), 11000000);
  ByteArray out;
  ASSERT_TRUE(Decode(input, out));
  ASSERT_EQ(out.size(), 3000u);
  // The fill byte wraps at 256, so the last chunk holds 43.
  EXPECT_EQ(out[2999], static_cast<uint8_t>(299));
  EXPECT_LT(out.capacity(), 1u << 20);
}

TEST(ZLibFilterTest, LargeRawLengthsAreAccepted) {
  // Our writer never makes them, but nothing in the form forbids them.
  const ByteArray data(50000, 'q');
  // One chunk with 50000 raw bytes, nearly five times what Encode puts in one.
  ByteArray input;
  AppendZlibChunk(input, data, 50000);
  ByteArray out;
  ASSERT_TRUE(Decode(input, out));
  EXPECT_EQ(out, data);
}

}  // namespace
}  // namespace Vela3D
