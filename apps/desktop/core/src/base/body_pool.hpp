// Reusable buffers for request bodies, which are read piece by piece.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace server {

// Bytes of a body read between two hand-overs to the file pool: small enough
// to still be in the CPU cache when hashed and written, large enough that a
// hand-over per piece costs little.
inline constexpr std::size_t body_piece_size = 2 * 1024 * 1024;

// Pieces start on a page boundary, which every device's direct-write
// alignment divides, so a piece can go to the disk without the page cache.
inline constexpr std::size_t piece_alignment = 4096;

struct PieceStorageDelete {
  void operator()(char* p) const { ::operator delete[](p, std::align_val_t{piece_alignment}); }
};

// A fixed-size buffer holding `size` bytes of a body. Its storage is not
// zeroed: reads overwrite it.
struct Piece {
  std::unique_ptr<char[], PieceStorageDelete> data;
  std::size_t size = 0;
};

// Keeps a few pieces between requests, so a busy receiver neither maps fresh
// memory nor faults it in for every chunk. Thread-safe.
class BodyPool {
 public:
  explicit BodyPool(std::size_t keep = 8) : keep_(keep) {}

  // An empty piece of body_piece_size bytes, reused when one is spare.
  Piece take();
  // Returns a piece for reuse; dropped when enough are kept already.
  void give(Piece piece);

 private:
  std::size_t keep_;
  std::mutex mutex_;
  std::vector<Piece> spare_;
};

// Takes a piece from a pool and gives it back on every way out of a scope.
class PooledPiece {
 public:
  explicit PooledPiece(BodyPool& pool) : pool_(pool), piece_(pool.take()) {}
  ~PooledPiece() { pool_.give(std::move(piece_)); }
  PooledPiece(const PooledPiece&) = delete;
  PooledPiece& operator=(const PooledPiece&) = delete;
  Piece& operator*() { return piece_; }
  Piece* operator->() { return &piece_; }

 private:
  BodyPool& pool_;
  Piece piece_;
};

}  // namespace server
