// The pieces of stored bytes that PackFile's check reads, and their hand-off
// to WriteFile: a rewrite writes out what the check (or, without one, a
// reader that only parses) has read, so the archive is read once, in
// parallel.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/zlib_chunks.h"

namespace Vela3D::pack_check {

// Stored bytes checked together: bounds the bytes read at once.
inline constexpr std::size_t kPieceBytes = 8u << 20;

// Stored bytes of a run of members (or a window of one large member) read
// together, and the chunks found in them.
struct Piece {
  // Bytes [offset, offset + size) of range `range`, at `at` in `bytes`.
  struct Part {
    std::size_t range;
    uint64_t offset;
    std::size_t size;
    std::size_t at;
  };
  std::unique_ptr<uint8_t[]> bytes{new uint8_t[kPieceBytes]};  // no zero fill
  std::vector<Part> parts;
  std::vector<uint8_t> slice_read;  // per slice of the piece: 1 once read whole
  std::vector<zlib_chunks::Chunk> chunks;
  std::vector<std::size_t> chunk_range;  // per chunk: its range
  std::size_t next_range = 0;            // where the following piece starts
  uint64_t next_offset = 0;              //   (bytes into that range)
  std::size_t broken_range = SIZE_MAX;   // a range found short or malformed here
  bool checking = false;                 // held by the check
  bool writing = false;                  // held by the writer
};

// The pieces a check reads into, used in turn. Without a writer a piece is
// free again once the check is done with it. With one, each piece the
// check publishes also goes to the writer, in order, and is free only once
// both are done; the check then waits for the writer rather than read
// further ahead. Thread-safe; pieces are acquired by one thread.
class Pieces {
 public:
  // drop_read: the file read is about to be replaced, so what the check has
  // read of it need not stay in the page cache.
  explicit Pieces(bool writer, bool drop_read = false);
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;

  // Check side. A free piece, waiting for one.
  Piece* Acquire();
  // The piece is read and parsed: the writer may write its parts.
  void Publish(Piece* piece);
  // The check is done with the piece.
  void Release(Piece* piece);
  // No piece follows; the writer gets null after the published ones.
  void End();
  bool DropsRead() const { return m_drop_read; }

  // Writer side. The next published piece, waiting for it; null after End.
  Piece* Next();
  // The writer is done with the piece.
  void Written(Piece* piece);
  // The writer takes nothing more: pieces it was given are free, and the
  // check goes on alone.
  void Detach();

 private:
  bool IsFree(const Piece& piece) const { return !piece.checking && !piece.writing; }

  bool m_writer;
  const bool m_drop_read;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::unique_ptr<Piece>> m_pieces;
  std::deque<Piece*> m_published;
  bool m_ended = false;
};

}  // namespace Vela3D::pack_check
