// The game archives' one filter: members in independent zlib chunks of at
// most 10240 raw bytes (format: doc/formats/game_archive.md, "The zlib
// chunk filter").
//
// Decode fails (returns false) for input it cannot trust: a damaged zlib
// stream, input that ends inside a chunk's lengths or data, a compressed
// length above 11264 or a raw length above what such a stream can hold.
// A stream holding more than its chunk's raw length is cut there; one
// holding fewer bytes gives fewer. Encode fails only when out of memory.
// Thread-safe; large inputs are spread over the shared WorkerPool.
#pragma once

#include "engine/archive_filter.h"

namespace Vela3D {

class ZLibFilter : public ArchiveFilter {
 public:
  static constexpr const char16_t* kName = u"Z-Lib Filter";
  static constexpr const char16_t* kDescription =
      u"A Compression Filter using the known Z-Lib Library";

  // The program-wide instance: made on first use, never destroyed.
  static ZLibFilter* GetInstance();

  const char16_t* GetName() const override { return kName; }
  const char16_t* GetDescription() const override { return kDescription; }
  bool Encode(const ByteArray& input, std::size_t count, ByteArray& output, ReadBytesRoutine read,
              AppendBytesRoutine append) override;
  bool Decode(const ByteArray& input, std::size_t count, ByteArray& output, ReadBytesRoutine read,
              AppendBytesRoutine append) override;

 private:
  ZLibFilter() = default;
};

}  // namespace Vela3D
