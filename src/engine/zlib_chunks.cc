/*
 * Splits data into pieces, compresses each into its own framed zlib stream, and reverses that.
 * Both directions share one pattern: the calling thread lays out where each chunk's result goes,
 * pool threads fill those separate places in any order, and the calling thread then walks them by
 * index, which restores the order and finds failures. Decoding first parses the headers into a
 * chunk list, then either inflates straight into the output or goes through bounded batches.
 * Compressor and decompressor states are kept per thread and reused.
 */
#include "engine/zlib_chunks.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/worker_pool.h"
#include "platform/byte_order.h"

namespace Vela3D::zlib_chunks {
namespace {

// Chunks handed to the pool at once: bounds scratch memory per call.
constexpr std::size_t kEncodeBatch = 4096;
constexpr std::size_t kDecodeBatchBytes = 16u << 20;
// Decoding in place trusts raw lengths up to this expansion of the input.
constexpr uint64_t kInPlaceExpansion = 64;
// A 1000-byte input may claim up to 64 * 1000 + 1048576 = 1112576 raw bytes and still be decoded
// in place.
constexpr uint64_t kInPlaceSlack = 1u << 20;

using platform::LoadLe32;
using platform::StoreLe32;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// libdeflate's state objects are not shareable between threads.
libdeflate_compressor* ThreadCompressor() {
  // Allocated on a thread's first call and freed when the thread ends. The result is null when the
  // allocation failed, so callers check it.
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(kCompressionLevel));
  return compressor.get();
}

libdeflate_decompressor* ThreadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
      libdeflate_alloc_decompressor());
  return decompressor.get();
}

// zlib's streaming inflate stops at exactly raw_size bytes of output, which
// whole-buffer libdeflate cannot do.
int64_t InflateCut(const uint8_t* packed, uint32_t packed_size, uint8_t* out, uint32_t raw_size) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return -1;
  stream.next_in = const_cast<Bytef*>(packed);  // NOLINT: zlib's API is not const
  stream.avail_in = packed_size;
  stream.next_out = out;
  stream.avail_out = raw_size;
  const int rc = inflate(&stream, Z_FINISH);
  const int64_t produced = static_cast<int64_t>(raw_size - stream.avail_out);
  inflateEnd(&stream);
  if (rc == Z_STREAM_END) return produced;
  // A full output buffer means the stream was cut as intended. With room left, the input ran out
  // before the stream ended, which counts as damage.
  if ((rc == Z_OK || rc == Z_BUF_ERROR) && stream.avail_out == 0) return produced;
  return -1;
}

}  // namespace

bool ParseChunks(const uint8_t* input, std::size_t size, std::vector<Chunk>& chunks,
                 std::size_t& consumed) {
  // Chunks are appended to the list, which is not cleared first. A first chunk with 100 compressed
  // bytes is recorded at offset 8, and the next header is read at 108.
  std::size_t cursor = 0;
  while (size - cursor >= kChunkHeaderSize) {
    const uint32_t raw = LoadLe32(input + cursor);
    const uint32_t packed = LoadLe32(input + cursor + 4);
    if (packed > kMaxPackedSize || raw > kMaxRawLength) {
      consumed = cursor;
      return false;
    }
    // Compared by subtraction, which cannot wrap because the loop condition guarantees a whole
    // header, whereas adding the lengths could overflow.
    if (size - cursor - kChunkHeaderSize < packed) break;
    chunks.push_back({cursor + kChunkHeaderSize, raw, packed});
    cursor += kChunkHeaderSize + packed;
  }
  consumed = cursor;
  return true;
}

uint32_t CompressChunk(const uint8_t* raw, uint32_t n, uint8_t* out) {
  libdeflate_compressor* compressor = ThreadCompressor();
  if (compressor == nullptr) return 0;
  return static_cast<uint32_t>(libdeflate_zlib_compress(compressor, raw, n, out, kMaxPackedSize));
}

int64_t DecompressChunk(const uint8_t* packed, uint32_t packed_size, uint8_t* out,
                        uint32_t raw_size) {
  // Returns before the stream is looked at, so its content plays no part when the header claims no
  // bytes.
  if (raw_size == 0) return 0;
  libdeflate_decompressor* decompressor = ThreadDecompressor();
  if (decompressor == nullptr) return InflateCut(packed, packed_size, out, raw_size);
  std::size_t produced = 0;
  // Passing &produced makes a stream shorter than raw_size a success; with a null pointer
  // libdeflate would report it as an error.
  switch (libdeflate_zlib_decompress(decompressor, packed, packed_size, out, raw_size, &produced)) {
    case LIBDEFLATE_SUCCESS:
      return static_cast<int64_t>(produced);
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      // The stream holds more than raw_size bytes, so it is inflated again from its start to get
      // exactly the first raw_size.
      return InflateCut(packed, packed_size, out, raw_size);
    default:
      return -1;
  }
}

bool Encode(const uint8_t* data, std::size_t size, ByteArray& output) {
  // Room for incompressible input up front (address space only; pages are
  // touched as bytes arrive), so the output grows without copying.
  output.reserve(output.size() + size + (size / kRawChunkSize + 1) * 64);
  const std::span<const uint8_t> input(data, size);
  // The sink runs on the calling thread, so appending needs no lock. If a later batch fails, the
  // batches before it are already in output.
  return EncodeMany(std::span(&input, 1), [&output](std::span<const EncodedChunk> chunks) {
    for (const EncodedChunk& chunk : chunks) {
      output.insert(output.end(), chunk.bytes, chunk.bytes + chunk.size);
    }
    return true;
  });
}

bool EncodeMany(std::span<const std::span<const uint8_t>> inputs, const BatchSink& sink,
                ByteArray* scratch_buffer) {
  struct Piece {
    std::size_t input;
    std::size_t offset;
    uint32_t size;
  };
  // Pieces of all inputs go into one list, so small inputs share a batch. An input of 25000 bytes
  // gives pieces of 10240, 10240 and 4520; an empty one gives none.
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (std::size_t offset = 0; offset < inputs[i].size(); offset += kRawChunkSize) {
      const auto n =
          static_cast<uint32_t>(std::min<std::size_t>(kRawChunkSize, inputs[i].size() - offset));
      pieces.push_back({i, offset, n});
    }
  }
  // Each piece gets a fixed slot of 8 + 11264 = 11272 bytes, so threads write without overlapping
  // before any compressed length is known. A full batch takes 4096 * 11272 = 46170112 bytes.
  const std::size_t slot = kChunkHeaderSize + kMaxPackedSize;
  ByteArray own;
  ByteArray& scratch = scratch_buffer != nullptr ? *scratch_buffer : own;
  const std::size_t needed = std::min(pieces.size(), kEncodeBatch) * slot;
  // Only grows, so a buffer passed in again is not cleared and refilled on every call.
  if (scratch.size() < needed) scratch.resize(needed);
  std::vector<uint32_t> packed(std::min(pieces.size(), kEncodeBatch));
  std::vector<EncodedChunk> batch;
  for (std::size_t first = 0; first < pieces.size(); first += kEncodeBatch) {
    const std::size_t count = std::min(kEncodeBatch, pieces.size() - first);
    WorkerPool::Shared().ParallelFor(count, [&](std::size_t i) {
      const Piece& piece = pieces[first + i];
      uint8_t* out = scratch.data() + i * slot;
      packed[i] = CompressChunk(inputs[piece.input].data() + piece.offset, piece.size,
                                out + kChunkHeaderSize);
      StoreLe32(out, piece.size);
      StoreLe32(out + 4, packed[i]);
    });
    batch.clear();
    for (std::size_t i = 0; i < count; ++i) {
      // One failed piece stops the whole batch before the sink sees any of it; earlier batches
      // have already been delivered.
      if (packed[i] == 0) return false;
      batch.push_back(
          {pieces[first + i].input, scratch.data() + i * slot, kChunkHeaderSize + packed[i]});
    }
    // The next batch overwrites the same slots, so the sink must be done with the bytes when it
    // returns.
    if (!sink(batch)) return false;
  }
  return true;
}

void MeasureChunks(const uint8_t* input, std::span<const Chunk> chunks,
                   std::vector<int64_t>& produced) {
  produced.assign(chunks.size(), 0);
  WorkerPool::Shared().ParallelFor(chunks.size(), [&](std::size_t i) {
    // Stays with the thread between calls and grows to the largest raw length that thread has met.
    thread_local std::vector<uint8_t> scratch;
    const Chunk& chunk = chunks[i];
    if (scratch.size() < chunk.raw_size) scratch.resize(chunk.raw_size);
    produced[i] =
        DecompressChunk(input + chunk.offset, chunk.packed_size, scratch.data(), chunk.raw_size);
  });
}

bool DecodeChunks(const uint8_t* input, std::span<const Chunk> chunks, const Sink& sink) {
  std::vector<uint8_t> scratch;
  std::vector<std::size_t> start;
  std::vector<int64_t> produced;
  std::size_t first = 0;
  while (first < chunks.size()) {
    // A batch: chunks whose raw lengths together fit the scratch bound.
    std::size_t end = first;
    std::size_t bytes = 0;
    start.clear();
    // The first chunk is taken whatever its size, so every round makes progress. Chunks claiming
    // 10, 5 and 4 MiB split into a batch of two (15 MiB, starting at 0 and 10 MiB) and a batch of
    // one.
    while (end < chunks.size() &&
           (end == first || bytes + chunks[end].raw_size <= kDecodeBatchBytes)) {
      start.push_back(bytes);
      bytes += chunks[end++].raw_size;
    }
    // Never shrinks, since growing again would zero the regained bytes each time.
    scratch.resize(std::max(scratch.size(), bytes));
    produced.assign(end - first, 0);
    WorkerPool::Shared().ParallelFor(end - first, [&](std::size_t i) {
      const Chunk& chunk = chunks[first + i];
      produced[i] = DecompressChunk(input + chunk.offset, chunk.packed_size,
                                    scratch.data() + start[i], chunk.raw_size);
    });
    for (std::size_t i = 0; i < end - first; ++i) {
      // Chunks before the damaged one have already reached the sink by now.
      if (produced[i] < 0) return false;
      if (produced[i] > 0) sink(scratch.data() + start[i], static_cast<std::size_t>(produced[i]));
    }
    first = end;
  }
  return true;
}

bool Decode(const uint8_t* input, std::size_t size, ByteArray& output) {
  std::vector<Chunk> chunks;
  std::size_t consumed = 0;
  // The second test rejects input that ends inside a header or a stream, where parsing stops early
  // but still returns true.
  if (!ParseChunks(input, size, chunks, consumed) || consumed != size) return false;
  uint64_t raw = 0;
  for (const Chunk& chunk : chunks) raw += chunk.raw_size;
  // Honest raw lengths are what the chunks hold: decode in place. Claims
  // far beyond the input would make us allocate for nothing, so those go
  // through bounded batches instead.
  if (raw <= kInPlaceExpansion * size + kInPlaceSlack) {
    // Bytes already in output stay; the decoded data goes after them.
    const std::size_t base = output.size();
    output.resize(base + raw);
    std::vector<std::size_t> at(chunks.size());
    for (std::size_t i = 0, offset = base; i < chunks.size(); offset += chunks[i++].raw_size) {
      at[i] = offset;
    }
    std::vector<int64_t> produced(chunks.size());
    WorkerPool::Shared().ParallelFor(chunks.size(), [&](std::size_t i) {
      produced[i] = DecompressChunk(input + chunks[i].offset, chunks[i].packed_size,
                                    output.data() + at[i], chunks[i].raw_size);
    });
    std::size_t end = base;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (produced[i] < 0) return false;
      const auto n = static_cast<std::size_t>(produced[i]);
      // Closes the gap left by a chunk that gave less than it claimed. If two chunks claim 100
      // each and the first gives 60, the second moves from base + 100 to base + 60. No chunk gives
      // more than it claimed, so data only moves down and never over a chunk still to be moved;
      // source and destination may overlap, hence memmove.
      if (end != at[i]) std::memmove(output.data() + end, output.data() + at[i], n);
      end += n;
    }
    output.resize(end);
    return true;
  }
  return DecodeChunks(input, chunks, [&output](const uint8_t* bytes, std::size_t n) {
    output.insert(output.end(), bytes, bytes + n);
  });
}

}  // namespace Vela3D::zlib_chunks
