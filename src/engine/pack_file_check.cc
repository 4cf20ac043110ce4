/*
 * Shares a small set of reusable buffers between a checking thread and a writing one. A piece
 * passes from Acquire to Publish, which queues it for Next, and is reused once Release and Written
 * have cleared both flags. One condition variable serves both sides, hence notify_all.
 */
#include "engine/pack_file_check.h"

namespace Vela3D::pack_check {
namespace {

// One piece being decoded while the next is read; with a writer, a third
// being written meanwhile.
constexpr std::size_t kPiecesAlone = 2;
constexpr std::size_t kPiecesWithWriter = 3;

}  // namespace

Pieces::Pieces(bool writer, bool drop_read) : m_writer(writer), m_drop_read(drop_read) {}

Piece* Pieces::Acquire() {
  std::unique_lock guard(m_lock);
  for (;;) {
    const std::size_t limit = m_writer ? kPiecesWithWriter : kPiecesAlone;
    for (const auto& piece : m_pieces) {
      if (IsFree(*piece)) {
        piece->checking = true;
        return piece.get();
      }
    }
    if (m_pieces.size() < limit) {
      // Only the one acquiring thread adds pieces, so the size tested above still holds after
      // relocking.
      guard.unlock();
      auto fresh = std::make_unique<Piece>();  // allocated outside the lock
      guard.lock();
      fresh->checking = true;
      m_pieces.push_back(std::move(fresh));
      return m_pieces.back().get();
    }
    m_changed.wait(guard);
  }
}

void Pieces::Publish(Piece* piece) {
  {
    std::lock_guard guard(m_lock);
    // After Detach the piece stays unmarked, so Release alone frees it.
    if (!m_writer) return;
    piece->writing = true;
    m_published.push_back(piece);
  }
  m_changed.notify_all();
}

void Pieces::Release(Piece* piece) {
  {
    std::lock_guard guard(m_lock);
    piece->checking = false;
  }
  m_changed.notify_all();
}

void Pieces::End() {
  {
    std::lock_guard guard(m_lock);
    m_ended = true;
  }
  m_changed.notify_all();
}

Piece* Pieces::Next() {
  std::unique_lock guard(m_lock);
  m_changed.wait(guard, [this] { return !m_published.empty() || m_ended || !m_writer; });
  // Pieces queued before End are still handed out; null comes only once the queue is empty.
  if (m_published.empty()) return nullptr;
  Piece* piece = m_published.front();
  m_published.pop_front();
  return piece;
}

void Pieces::Written(Piece* piece) {
  {
    std::lock_guard guard(m_lock);
    piece->writing = false;
  }
  m_changed.notify_all();
}

void Pieces::Detach() {
  {
    std::lock_guard guard(m_lock);
    m_writer = false;
    // A piece already taken by Next is no longer queued and still needs Written.
    for (Piece* piece : m_published) piece->writing = false;
    m_published.clear();
  }
  m_changed.notify_all();
}

}  // namespace Vela3D::pack_check
