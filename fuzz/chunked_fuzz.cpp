// Chunked bodies from anyone on the LAN: the decoder must never crash, read
// or write out of bounds, or give a different answer for a different split
// of the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "network/chunked.hpp"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

struct Outcome {
  server::ChunkedDecoder::State state;
  std::string body;
  std::size_t consumed = 0;
  std::uint64_t decoded = 0;
};

// A small limit, so the fuzzer reaches "too large" as well.
constexpr std::uint64_t limit = 4096;

Outcome decode(std::string_view in, std::size_t step, std::size_t room) {
  server::ChunkedDecoder decoder(limit);
  Outcome out;
  std::string buffer(room, '\0');
  while (decoder.state() == server::ChunkedDecoder::State::more && out.consumed < in.size()) {
    const auto got = decoder.decode(in.substr(out.consumed, step), buffer.data(), buffer.size());
    require(got.consumed <= step && got.produced <= room);
    require(got.consumed > 0 || got.produced > 0 || decoder.state() != server::ChunkedDecoder::State::more);
    out.body.append(buffer.data(), got.produced);
    out.consumed += got.consumed;
  }
  out.state = decoder.state();
  out.decoded = decoder.decoded();
  return out;
}

}  // namespace

// Input: one byte choosing the split, then the coded body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 13 + 1;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = decode(in, in.size() + 1, 1 << 16);
  const Outcome split = decode(in, step, step * 3 + 1);
  require(whole.decoded == whole.body.size() && whole.body.size() <= limit);
  require(split.state == whole.state);
  if (whole.state != server::ChunkedDecoder::State::malformed) {
    require(split.body == whole.body && split.consumed == whole.consumed);
  }
  return 0;
}
