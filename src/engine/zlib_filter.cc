/*
 * Forwards both directions of the filter to zlib_chunks, clamping the caller's count to the bytes
 * the input array holds so that an oversized count cannot read past its end; the two routine
 * arguments are ignored.
 */
#include "engine/zlib_filter.h"

#include <algorithm>

#include "engine/zlib_chunks.h"

namespace Vela3D {

ZLibFilter* ZLibFilter::GetInstance() {
  static ZLibFilter instance;
  return &instance;
}

bool ZLibFilter::Encode(const ByteArray& input, std::size_t count, ByteArray& output,
                        ReadBytesRoutine /*read*/, AppendBytesRoutine /*append*/) {
  return zlib_chunks::Encode(input.data(), std::min(count, input.size()), output);
}

bool ZLibFilter::Decode(const ByteArray& input, std::size_t count, ByteArray& output,
                        ReadBytesRoutine /*read*/, AppendBytesRoutine /*append*/) {
  return zlib_chunks::Decode(input.data(), std::min(count, input.size()), output);
}

}  // namespace Vela3D
