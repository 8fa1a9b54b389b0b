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
  extend(bytes, stamp_, after);
}

void ChunkDigest::extend(std::string_view bytes, const FileStamp& before, const FileStamp& after) {
  hash(bytes);
  settle(bytes.size(), before, after);
}

void ChunkDigest::hash(std::string_view bytes) {
  if (ctx_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) invalidate();
}

void ChunkDigest::settle(std::uint64_t hashed, const FileStamp& before, const FileStamp& after) {
  // `restart` passes its own partial stamp; from the disk, the whole stamp must match.
  // Bytes hashed onto a file that was not what the digest vouched for are
  // thrown away with the rest.
  const bool continues = ctx_ && before.device == stamp_.device && before.inode == stamp_.inode &&
                         before.size == stamp_.size && (stamp_.size == 0 || before.mtime_ns == stamp_.mtime_ns);
  if (!continues || after.size != before.size + hashed) {
    invalidate();
    return;
  }
  stamp_ = after;
}

void ChunkDigest::invalidate() { ctx_.reset(); }

std::optional<std::string> ChunkDigest::result_for(const FileStamp& current) const {
  if (!ctx_ || !(current == stamp_)) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, CtxFree> copy(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 || EVP_DigestFinal_ex(copy.get(), digest, &size) != 1) {
    return std::nullopt;
  }
  return hex_lower({digest, size});
}

}  // namespace server
