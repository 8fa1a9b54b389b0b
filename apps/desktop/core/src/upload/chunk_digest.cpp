#include "upload/chunk_digest.hpp"

#include "base/hex.hpp"
#include "base/sha256.hpp"

namespace server {

void ChunkDigest::restart(std::string_view bytes, const FileStamp& after) {
  ctx_.reset(EVP_MD_CTX_new());
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), sha256_algorithm(), nullptr) != 1) {
    invalidate();
    return;
  }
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

ChunkDigest ChunkDigest::copy() const {
  ChunkDigest other;
  if (ctx_) {
    other.ctx_.reset(EVP_MD_CTX_new());
    if (!other.ctx_ || EVP_MD_CTX_copy_ex(other.ctx_.get(), ctx_.get()) != 1) other.ctx_.reset();
  }
  other.stamp_ = stamp_;
  other.length_ = length_;
  other.vouches_ = vouches_;
  return other;
}

std::optional<std::string> ChunkDigest::result_for(const FileStamp& current) const {
  if (!vouches_ || !(current == stamp_)) return std::nullopt;
  auto hashed = prefix();
  if (!hashed) return std::nullopt;
  return std::move(hashed->sha256);
}

void ChunkDigest::rebase(const FileStamp& current) {
  if (!ctx_ || current.size != length_) return;
  stamp_ = current;
  vouches_ = true;
}

std::optional<ChunkDigest::Prefix> ChunkDigest::prefix() const {
  if (!ctx_) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, CtxFree> copy(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 || EVP_DigestFinal_ex(copy.get(), digest, &size) != 1) {
    return std::nullopt;
  }
  return Prefix{length_, hex_lower({digest, size})};
}

}  // namespace server
