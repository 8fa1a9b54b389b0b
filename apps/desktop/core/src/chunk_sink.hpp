// One accepted upload chunk, written to its file while its body arrives.
//
// Every member blocks on the file system: call it on the file pool. The
// destination's lock is taken for each call and released before it returns,
// so a slow or stalled peer never holds a file that another request (the
// same chunk sent again, say) needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "router.hpp"
#include "storage.hpp"

namespace server {

class ChunkSink;

// A chunk whose whole body is in memory, in one go: open, write, reply.
Reply store_chunk(const Upload& upload, std::string_view body, Shared& shared);

class ChunkSink {
 public:
  // Records the token (offset 0), picks the destination and opens it at the
  // chunk's offset. The sink, or the reply that ends the request at once:
  // 409 with the file's length, or 500.
  static std::variant<Reply, ChunkSink> open(const Upload& upload, Shared& shared);

  // Writes the next bytes of the body. False once the chunk cannot go on:
  // a write failed (500), or another request changed the file since this
  // chunk last wrote (409 with the file's length); finish() gives that reply.
  bool append(std::string_view bytes);

  // The reply for the chunk as received: progress, or the final name and
  // digest, 400 past "size", or the failure append() met; 409 when another
  // request changed the file after this chunk's last piece.
  Reply finish();

  // The body could not be read to its end: cuts the file back to where this
  // chunk began, unless another request has written to it since, so a
  // broken connection leaves the file as it found it.
  void abandon();

 private:
  ChunkSink(const Upload& upload, std::filesystem::path destination, std::shared_ptr<Destination> target,
            ChunkFile file, std::uint64_t generation);
  // The reply for a chunk another request overtook: 409 with the file's length.
  Reply overtaken() const;

  std::uint64_t size_;  // the whole file's, as announced
  std::filesystem::path destination_;
  std::shared_ptr<Destination> target_;
  ChunkFile file_;
  std::uint64_t generation_;    // the destination's generation after this chunk's last change
  std::optional<Reply> failed_;  // set when append() stopped the chunk
};

}  // namespace server
