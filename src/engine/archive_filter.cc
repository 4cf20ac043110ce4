/*
 * Moves bytes out of and onto growable byte arrays for the filters, cutting a read short at the
 * end of its input.
 */
#include "engine/archive_filter.h"

#include <algorithm>

namespace Vela3D {

std::size_t ReadArrayBytes(const ByteArray& input, std::size_t& cursor, uint8_t* dest,
                           std::size_t count) {
  // Checked first because the unsigned subtraction below would wrap for a cursor beyond the end.
  if (cursor >= input.size()) return 0;
  const std::size_t n = std::min(count, input.size() - cursor);
  std::copy_n(input.data() + cursor, n, dest);
  cursor += n;
  return n;
}

void AppendArrayBytes(ByteArray& output, const uint8_t* src, std::size_t count) {
  output.insert(output.end(), src, src + count);
}

}  // namespace Vela3D
