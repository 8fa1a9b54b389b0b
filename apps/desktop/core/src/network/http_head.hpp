// Reading and parsing the head of one HTTP/1.1 request.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/request.hpp"
#include "base/result.hpp"

namespace server {

inline constexpr std::size_t head_read_size = 4096;
inline constexpr std::size_t head_limit = 16384;

inline constexpr std::string_view closed_before_head = "соединение закрыто до заголовков";
inline constexpr std::string_view head_too_large = "слишком большой заголовок";

struct Head {
  std::string bytes;     // up to and including CR LF CR LF
  std::string leftover;  // bytes read past the head (start of the body)
};

// Index just past the first CR LF CR LF in `bytes`, searching from `from`
// (a hint: the caller knows no end lies earlier).
std::optional<std::size_t> find_head_end(std::string_view bytes, std::size_t from = 0);

// Parses a head; never fails (invalid UTF-8 becomes U+FFFD).
Request parse_head(std::string_view head);

// How a request's body is delimited.
struct BodyFraming {
  enum class Kind { none, length, chunked };
  Kind kind = Kind::none;
  std::uint64_t length = 0;  // for Kind::length
};

// The framing of a body from the head: "Transfer-Encoding: chunked"
// (case-insensitive), else "Content-Length" in the number form (a missing or
// malformed one is an empty body). Or the status that refuses the request:
// 400 when both headers are present or the coding list is not a single
// "chunked", 501 when it names any other transfer coding.
std::variant<BodyFraming, std::uint16_t> body_framing(const Request& request);

// True when the request asks for an interim "100 Continue" before it sends
// its body ("Expect: 100-continue", case-insensitive).
bool expects_continue(const Request& request);

// Query-value decoding: "+" is a space, "%XX" a byte, any other "%" stays.
// The result is valid UTF-8.
std::string percent_decode(std::string_view value);

// Reads from `stream` (any Asio async read stream) until a head ends, in reads
// of at most 4096 bytes. Fails with closed_before_head on end of stream, with
// head_too_large once more than 16384 bytes hold no end, or with the read
// error's text.
template <typename AsyncReadStream>
asio::awaitable<Result<Head>> read_head(AsyncReadStream& stream) {
  std::string buffer;
  buffer.reserve(head_read_size);
  for (;;) {
    const std::size_t old_size = buffer.size();
    buffer.resize(old_size + head_read_size);
    std::error_code ec;
    const std::size_t n = co_await stream.async_read_some(
        asio::buffer(buffer.data() + old_size, head_read_size), asio::redirect_error(asio::use_awaitable, ec));
    buffer.resize(old_size + n);
    if (n == 0) {
      if (!ec || ec == asio::error::eof) co_return Error{std::string(closed_before_head)};
      co_return Error{ec.message()};
    }
    // The end may straddle the previous read, so look back three bytes.
    if (auto end = find_head_end(buffer, old_size >= 3 ? old_size - 3 : 0)) {
      Head head;
      head.leftover = buffer.substr(*end);
      buffer.resize(*end);
      head.bytes = std::move(buffer);
      co_return head;
    }
    if (buffer.size() > head_limit) co_return Error{std::string(head_too_large)};
  }
}

}  // namespace server
