/*
 * Reuses spare body pieces under a mutex and allocates a fresh page-aligned piece only when none
 * is spare; returned pieces beyond the keep count are freed.
 */
#include "base/body_pool.hpp"

namespace server {

Piece BodyPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      Piece piece = std::move(spare_.back());
      spare_.pop_back();
      piece.size = 0;
      return piece;
    }
  }
  // Default-initialised: no zeroing of memory the reads overwrite anyway.
  return Piece{decltype(Piece::data)(static_cast<char*>(
                   ::operator new[](body_piece_size, std::align_val_t{piece_alignment}))),
               0};
}

void BodyPool::give(Piece piece) {
  // A moved-from piece has no storage to keep.
  if (!piece.data) return;
  std::lock_guard lock(mutex_);
  if (spare_.size() < keep_) spare_.push_back(std::move(piece));
}

}  // namespace server
