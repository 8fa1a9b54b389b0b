/*
 * Keeps a SHA-256 context fed with a received file's bytes in order, together with the count
 * hashed and the file's stamp after the last write, so the final digest needs no reread. restart
 * begins at byte 0, and extend, or hash then settle, appends. settle decides whether the digest
 * still vouches for the file on disk, and result_for answers only while it does. Marks save copies
 * of the context at chunk ends, and fall_back rereads the file to return to the longest mark it
 * still matches.
 */
#include "upload/chunk_digest.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/hex.hpp"
#include "base/sha256.hpp"

namespace server {

void ChunkDigest::restart(std::string_view bytes, const FileStamp& after) {
  marks_.clear();
  ctx_.reset(EVP_MD_CTX_new());
  // If no context can be made, the digest is given up, and prefix and result_for give nothing.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), sha256_algorithm(), nullptr) != 1) {
    invalidate();
    return;
  }
  // A stamp at size 0 with no time stands for the emptied file; settle then skips the modification
  // time when checking `before`. For example, restart("abc") ends with a length of 3, vouching
  // when after.size is 3.
  stamp_ = FileStamp{after.device, after.inode, 0, 0};
  length_ = 0;
  vouches_ = true;
  extend(bytes, stamp_, after);
}

void ChunkDigest::extend(std::string_view bytes, const FileStamp& before, const FileStamp& after) {
  hash(bytes);
  settle(bytes.size(), length_, before, after);
}

void ChunkDigest::hash(std::string_view bytes) {
  if (ctx_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) invalidate();
}

void ChunkDigest::settle(std::uint64_t hashed, std::uint64_t at, const FileStamp& before, const FileStamp& after) {
  // The bytes must follow what was hashed before them, or the digest
  // describes nothing and is given up.
  if (!ctx_ || at != length_) {
    invalidate();
    return;
  }
  // For example, 500 bytes written at 1000 on a length of 1000 give 1500. The digest keeps
  // vouching only if `before` was the stamp after byte 1000 and after.size is 1500.
  length_ += hashed;
  // `restart` passes its own partial stamp; from the disk, the whole stamp
  // must match for the digest to go on vouching for the file as it is. It
  // still says what was sent either way.
  vouches_ = vouches_ && before.device == stamp_.device && before.inode == stamp_.inode &&
             before.size == stamp_.size && (stamp_.size == 0 || before.mtime_ns == stamp_.mtime_ns) &&
             after.size == length_;
  stamp_ = after;
}

void ChunkDigest::invalidate() { ctx_.reset(); }

// A context that fails to copy leaves the copy given up, and a mark that fails to copy is left
// out; the remaining marks still ascend.
ChunkDigest ChunkDigest::copy() const {
  ChunkDigest other;
  if (ctx_) {
    other.ctx_.reset(EVP_MD_CTX_new());
    if (!other.ctx_ || EVP_MD_CTX_copy_ex(other.ctx_.get(), ctx_.get()) != 1) other.ctx_.reset();
  }
  other.stamp_ = stamp_;
  other.length_ = length_;
  other.vouches_ = vouches_;
  for (const auto& m : marks_) {
    Mark copied{m.length, std::unique_ptr<EVP_MD_CTX, CtxFree>(EVP_MD_CTX_new())};
    if (copied.ctx && EVP_MD_CTX_copy_ex(copied.ctx.get(), m.ctx.get()) == 1) other.marks_.push_back(std::move(copied));
  }
  return other;
}

std::optional<std::string> ChunkDigest::result_for(const FileStamp& current) const {
  // Both the vouching flag and an exact stamp match are needed; prefix also needs a live context.
  if (!vouches_ || !(current == stamp_)) return std::nullopt;
  auto hashed = prefix();
  if (!hashed) return std::nullopt;
  return std::move(hashed->sha256);
}

void ChunkDigest::rebase(const FileStamp& current) {
  // Only the length is compared, so the caller must have proved the content some other way.
  if (!ctx_ || current.size != length_) return;
  stamp_ = current;
  vouches_ = true;
}

void ChunkDigest::mark() {
  // Skips when nothing was hashed since the last mark, which keeps lengths strictly ascending;
  // past max_marks the oldest mark is dropped.
  if (!ctx_ || length_ == 0 || (!marks_.empty() && marks_.back().length >= length_)) return;
  Mark m{length_, std::unique_ptr<EVP_MD_CTX, CtxFree>(EVP_MD_CTX_new())};
  if (!m.ctx || EVP_MD_CTX_copy_ex(m.ctx.get(), ctx_.get()) != 1) return;
  marks_.push_back(std::move(m));
  if (marks_.size() > max_marks) marks_.erase(marks_.begin());
}

namespace {

// The digest of what `ctx` hashed, leaving `ctx` as it is.
std::string finished(EVP_MD_CTX* ctx) {
  // Finalizing a copy leaves the running context free to take more bytes.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx) != 1 || EVP_DigestFinal_ex(copy.get(), digest, &size) != 1) return {};
  return hex_lower({digest, size});
}

}  // namespace

std::optional<std::uint64_t> ChunkDigest::fall_back(int fd, std::uint64_t size, bool& unreadable) {
  unreadable = false;
  std::unique_ptr<EVP_MD_CTX, CtxFree> running(EVP_MD_CTX_new());
  if (!running || EVP_DigestInit_ex(running.get(), sha256_algorithm(), nullptr) != 1) return std::nullopt;
  std::vector<char> block(1 << 18);
  std::uint64_t at = 0;
  std::optional<std::size_t> best;
  // Marks are tried in ascending order while they fit within `size`. The file is read once from
  // byte 0, each mark's range hashed onto the last, and the first mismatch ends the search, since
  // every later mark covers the same bytes.
  for (std::size_t i = 0; i < marks_.size() && marks_[i].length <= size; ++i) {
    // The file's bytes up to this mark, hashed once in one pass.
    while (at < marks_[i].length) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), marks_[i].length - at));
      const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A read error or a short file is reported apart from a mismatch.
        unreadable = true;
        return std::nullopt;
      }
      EVP_DigestUpdate(running.get(), block.data(), static_cast<std::size_t>(n));
      at += static_cast<std::uint64_t>(n);
    }
    if (finished(running.get()) != finished(marks_[i].ctx.get())) break;
    best = i;
  }
  if (!best) return std::nullopt;
  // For example, with marks at 100, 200 and 300 and the file matching up to 200, the context at
  // 200 becomes the running one. Marks [100] remain, and mark() adds 200 back.
  ctx_ = std::move(marks_[*best].ctx);
  length_ = marks_[*best].length;
  marks_.resize(*best);
  // The stamp is cleared and vouching turned off until rebase confirms the file's state.
  stamp_ = {};
  vouches_ = false;
  mark();
  return length_;
}

std::optional<ChunkDigest::Prefix> ChunkDigest::prefix() const {
  if (!ctx_) return std::nullopt;
  // Works on a copy, so hashing can go on after the prefix is read.
  std::unique_ptr<EVP_MD_CTX, CtxFree> copy(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 || EVP_DigestFinal_ex(copy.get(), digest, &size) != 1) {
    return std::nullopt;
  }
  return Prefix{length_, hex_lower({digest, size})};
}

}  // namespace server
