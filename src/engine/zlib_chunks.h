// The chunked zlib form of game-archive members: a sequence of chunks, each
// [raw length u32 LE][compressed length u32 LE][one complete RFC 1950
// stream]. See doc/formats/game_archive.md. Chunks are independent, so
// these functions spread them over the shared WorkerPool; results are the
// same as a sequential run. Thread-safe: scratch space is per call or per
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/archive_filter.h"

namespace Vela3D::zlib_chunks {

inline constexpr uint32_t kRawChunkSize = 10240;
inline constexpr uint32_t kMaxPackedSize = 11264;
inline constexpr uint32_t kChunkHeaderSize = 8;
// Deflate cannot expand data more than 1032:1, so no stream of at most
// kMaxPackedSize bytes holds more; a larger raw length is damage.
inline constexpr uint32_t kMaxRawLength = 1032 * kMaxPackedSize;
// libdeflate's level 6 matches zlib's default level in size.
inline constexpr int kCompressionLevel = 6;

struct Chunk {
  std::size_t offset;  // offset of the compressed bytes in the input
  uint32_t raw_size;
  uint32_t packed_size;
};

// Walks the chunk headers of input[0, size). Stops before a chunk that does
// not end within the input, and returns in `consumed` the bytes covered by
// the chunks found. False when a length is out of bounds (compressed above
// kMaxPackedSize, raw above kMaxRawLength).
bool ParseChunks(const uint8_t* input, std::size_t size, std::vector<Chunk>& chunks,
                 std::size_t& consumed);

// Compresses n <= kRawChunkSize bytes into out (room for kMaxPackedSize);
// returns the compressed length, 0 on failure.
uint32_t CompressChunk(const uint8_t* raw, uint32_t n, uint8_t* out);
// Inflates at most raw_size bytes into out; a stream holding more is cut at
// raw_size. Returns the bytes produced (fewer when the stream ends sooner), or
// -1 for damaged data.
int64_t DecompressChunk(const uint8_t* packed, uint32_t packed_size, uint8_t* out,
                        uint32_t raw_size);

// Appends the chunked form of data[0, size) to output. False only when
// compression fails (out of memory).
bool Encode(const uint8_t* data, std::size_t size, ByteArray& output);

// One encoded chunk (header and stream) of input `input_index`.
struct EncodedChunk {
  std::size_t input_index;
  const uint8_t* bytes;
  std::size_t size;
};
// Receives batches of encoded chunks in order: all of input 0's, then input
// 1's, and so on; the bytes live until it returns. Returning false stops.
using BatchSink = std::function<bool(std::span<const EncodedChunk> chunks)>;
// Encodes several inputs at once, their chunks spread over the pool
// together, handing them to `sink` on the calling thread. False when
// compression fails or the sink says stop. Worth it for many small members.
// `scratch`, when given, is reused from call to call instead of allocating.
bool EncodeMany(std::span<const std::span<const uint8_t>> inputs, const BatchSink& sink,
                ByteArray* scratch = nullptr);

// Decodes every chunk into scratch space and records how many bytes each
// gives, -1 for a damaged one; keeps nothing. For verifying.
void MeasureChunks(const uint8_t* input, std::span<const Chunk> chunks,
                   std::vector<int64_t>& produced);

// Receives decoded bytes in order.
using Sink = std::function<void(const uint8_t* bytes, std::size_t n)>;
// Decodes the given chunks of `input` in order into `sink`. False at the
// first damaged chunk (nothing of it or after it reaches the sink).
bool DecodeChunks(const uint8_t* input, std::span<const Chunk> chunks, const Sink& sink);
// Decodes a whole chunked form. False for damaged data, bad lengths or input
// that ends inside a chunk.
bool Decode(const uint8_t* input, std::size_t size, ByteArray& output);

}  // namespace Vela3D::zlib_chunks
