// A filter that game-archive members pass through on the way to and from
// disk. Inputs and outputs are growable byte arrays; results are appended
// to the output. The byte-reading and byte-appending routines are part of
// the interface that readers and writers pass; a filter may ignore them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vela3D {

using ByteArray = std::vector<uint8_t>;

// Copies up to count bytes of `input` from `cursor` into `dest`, advances
// the cursor and returns the number copied.
using ReadBytesRoutine = std::size_t (*)(const ByteArray& input, std::size_t& cursor, uint8_t* dest,
                                         std::size_t count);
// Appends count bytes to `output`.
using AppendBytesRoutine = void (*)(ByteArray& output, const uint8_t* src, std::size_t count);

std::size_t ReadArrayBytes(const ByteArray& input, std::size_t& cursor, uint8_t* dest,
                           std::size_t count);
void AppendArrayBytes(ByteArray& output, const uint8_t* src, std::size_t count);

class ArchiveFilter {
 public:
  virtual ~ArchiveFilter() = default;

  // NUL-terminated texts owned by the filter.
  virtual const char16_t* GetName() const = 0;
  virtual const char16_t* GetDescription() const = 0;
  // Process the first count bytes of `input` (count <= input.size()).
  // Return false when the input cannot be processed; what was appended to
  // the output is then meaningless.
  virtual bool Encode(const ByteArray& input, std::size_t count, ByteArray& output,
                      ReadBytesRoutine read, AppendBytesRoutine append) = 0;
  virtual bool Decode(const ByteArray& input, std::size_t count, ByteArray& output,
                      ReadBytesRoutine read, AppendBytesRoutine append) = 0;
};

}  // namespace Vela3D
