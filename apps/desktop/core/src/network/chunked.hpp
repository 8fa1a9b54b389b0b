// The chunked transfer coding of HTTP/1.1 request bodies, decoded as the
// bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace server {

// A strict, bounded decoder for "Transfer-Encoding: chunked": chunk-size
// lines of hexadecimal digits with optional extensions (ignored), each chunk's
// data followed by CR LF, a last chunk of size 0, then trailer lines
// (discarded) and a blank line. Line ends are CR LF only.
//
// Bounds: a size line (digits and extensions) of at most 4096 bytes, at most
// 16 hexadecimal digits, trailers of at most 16384 bytes in all, and at most
// `limit` decoded bytes; a body that would pass `limit` is refused as soon as
// a chunk announces it, before its data is read.
//
// Feed it any split of the input: the result does not depend on where the
// pieces break. Bytes after the end of the body are left unconsumed.
class ChunkedDecoder {
 public:
  enum class State { more, done, malformed, too_large };

  struct Step {
    std::size_t consumed = 0;  // bytes of `in` used
    std::size_t produced = 0;  // body bytes written to `out`
  };

  explicit ChunkedDecoder(std::uint64_t limit) : limit_(limit) {}

  // Decodes from `in` into `out` until `in` is used up, `out` is full or the
  // state leaves `more`. Call only while state() is `more`.
  Step decode(std::string_view in, char* out, std::size_t out_room);

  State state() const { return state_; }
  std::uint64_t decoded() const { return decoded_; }  // body bytes so far

  static constexpr std::size_t max_size_line = 4096;
  static constexpr std::size_t max_trailers = 16384;
  static constexpr int max_size_digits = 16;

 private:
  enum class Phase { size, size_space, extension, size_lf, data, data_cr, data_lf, trailer_start, trailer, trailer_lf, end_lf };

  // One byte outside chunk data; false once the body is malformed.
  bool control_byte(char c);
  bool fail(State why) {
    state_ = why;
    return false;
  }

  std::uint64_t limit_;
  State state_ = State::more;
  Phase phase_ = Phase::size;
  std::uint64_t chunk_left_ = 0;  // data bytes still due in this chunk
  int digits_ = 0;                // of this size line
  std::size_t line_ = 0;          // bytes of this size line
  std::size_t trailers_ = 0;      // bytes of trailers so far
  std::uint64_t decoded_ = 0;
};

}  // namespace server
