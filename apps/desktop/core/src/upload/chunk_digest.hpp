// The running SHA-256 of a file received chunk by chunk.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// What identifies one state of a file on disk.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// Hashes each chunk as it is written, in order, so the final digest needs no
// second read of the file. It only vouches for the file while the file on
// disk is exactly what it hashed (same device, inode, length, modification
// time); anything else and the caller reads the file again, and can compare
// what it reads with what was sent (prefix()), which the digest keeps as
// long as every piece was appended where the last one ended.
class ChunkDigest {
 public:
  // Starts over for a file that was just emptied and given `bytes`.
  void restart(std::string_view bytes, const FileStamp& after);
  // Appends a chunk written at the end of a file that was `before` and is now
  // `after`; when `before` is not what was hashed, the digest gives up.
  void extend(std::string_view bytes, const FileStamp& before, const FileStamp& after);
  // extend() in two steps, so that hashing can overlap the write: hash()
  // the bytes first, then settle() with the stamps the write saw. Until
  // settled, the digest vouches for nothing new.
  void hash(std::string_view bytes);
  // `at` is where the bytes were written: they continue what was sent only
  // when that is where the last ones ended.
  void settle(std::uint64_t hashed, std::uint64_t at, const FileStamp& before, const FileStamp& after);
  // An independent copy, to go back to when a chunk is taken back.
  ChunkDigest copy() const;
  // Forget everything (a write failed, or the file changed under us).
  void invalidate();
  // The digest when the file is still `current`; nothing otherwise.
  std::optional<std::string> result_for(const FileStamp& current) const;
  // What was hashed so far, whatever the file is now: its length and
  // digest, to prove a file met again under another identity (a stick
  // plugged back, an inode number made up anew). Nothing once given up.
  struct Prefix {
    std::uint64_t length = 0;
    std::string sha256;
  };
  std::optional<Prefix> prefix() const;
  // How many bytes were hashed, while the digest still says what they were.
  std::optional<std::uint64_t> length() const { return ctx_ ? std::optional(length_) : std::nullopt; }
  // Whether the file is still exactly as the digest last saw it after its
  // own writes (same device, inode, length and modification time).
  bool matches(const FileStamp& current) const { return ctx_ && vouches_ && current == stamp_; }
  // Marks what was hashed so far as a point to go back to (the end of an
  // accepted chunk). A file met again holding only part of what was sent (a
  // stick's driver lost its tail) can go on from the last mark it still
  // holds. The last max_marks are kept.
  static constexpr std::size_t max_marks = 64;
  void mark();
  bool has_marks() const { return !marks_.empty(); }
  // Bytes that may never have reached the disk (a failed flush): no mark
  // can vouch for them, however they read back from the cache.
  void forget_marks() { marks_.clear(); }
  // The longest marked start that the file's first bytes, read through
  // `fd` (`size` bytes long), still match: the digest goes back to it (and
  // vouches for no stamp until rebased). Nothing when none matches;
  // `unreadable` when the bytes could not be read.
  std::optional<std::uint64_t> fall_back(int fd, std::uint64_t size, bool& unreadable);
  // The file proved to hold what was hashed (its length is the same): vouch
  // for it as it is now.
  void rebase(const FileStamp& current);

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
  FileStamp stamp_;          // the file after the last piece
  std::uint64_t length_ = 0;  // how many bytes were hashed, in order from the file's start
  bool vouches_ = false;     // the file has not changed but for those pieces since restart()
  struct Mark {
    std::uint64_t length = 0;
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx;
  };
  std::vector<Mark> marks_;  // ascending lengths
};

}  // namespace server
