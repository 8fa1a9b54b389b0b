/*
 * Decodes chunked bodies with bulk copies for chunk data and a byte-at-a-time state machine for
 * everything else. decode() copies data spans itself and hands every other byte to control_byte().
 * control_byte() moves phase_ through the size line, the CR LF after data and the trailers, and
 * records a failure in state_. All progress lives in the members, so a call may end at any byte.
 */
#include "network/chunked.hpp"

#include <algorithm>
#include <cstring>

#include "base/hex.hpp"

namespace server {

bool ChunkedDecoder::control_byte(char c) {
  switch (phase_) {
    case Phase::size: {
      // line_ counts every byte of the size line up to its CR, so digits, spaces and extension
      // share the 4096-byte bound.
      if (++line_ > max_size_line) return fail(State::malformed);
      if (const int digit = hex_digit_value(c); digit >= 0) {
        // Sixteen hex digits fill exactly 64 bits, so this cap keeps the shift-and-add below from
        // overflowing. Leading zeros count toward the cap too.
        if (++digits_ > max_size_digits) return fail(State::malformed);
        chunk_left_ = chunk_left_ * 16 + static_cast<std::uint64_t>(digit);
        return true;
      }
      if (digits_ == 0) return fail(State::malformed);
      if (c == ' ' || c == '\t') phase_ = Phase::size_space;
      else if (c == ';') phase_ = Phase::extension;
      else if (c == '\r') phase_ = Phase::size_lf;
      else return fail(State::malformed);
      return true;
    }
    case Phase::size_space:  // whitespace may only lead to an extension
      if (++line_ > max_size_line) return fail(State::malformed);
      if (c == ';') phase_ = Phase::extension;
      else if (c != ' ' && c != '\t') return fail(State::malformed);
      return true;
    case Phase::extension:
      if (++line_ > max_size_line || c == '\n') return fail(State::malformed);
      if (c == '\r') phase_ = Phase::size_lf;
      return true;
    case Phase::size_lf:
      if (c != '\n') return fail(State::malformed);
      // decoded_ never passes limit_, so the subtraction cannot wrap. With limit 100 and 90 bytes
      // decoded, a chunk of 11 is refused here before any of its data.
      if (chunk_left_ > limit_ - decoded_) return fail(State::too_large);
      phase_ = chunk_left_ == 0 ? Phase::trailer_start : Phase::data;
      return true;
    case Phase::data_cr:
      if (c != '\r') return fail(State::malformed);
      phase_ = Phase::data_lf;
      return true;
    case Phase::data_lf:
      if (c != '\n') return fail(State::malformed);
      phase_ = Phase::size;
      digits_ = 0;
      line_ = 0;
      return true;
    case Phase::trailer_start:
      if (c == '\r') {
        phase_ = Phase::end_lf;
        return true;
      }
      phase_ = Phase::trailer;
      [[fallthrough]];
    case Phase::trailer:
      // Every trailer byte except a line's LF counts toward the bound. A bare LF is malformed.
      if (++trailers_ > max_trailers || c == '\n') return fail(State::malformed);
      if (c == '\r') phase_ = Phase::trailer_lf;
      return true;
    case Phase::trailer_lf:
      if (c != '\n') return fail(State::malformed);
      phase_ = Phase::trailer_start;
      return true;
    case Phase::end_lf:
      if (c != '\n') return fail(State::malformed);
      state_ = State::done;
      return true;
    case Phase::data:
      break;  // handled by decode()
  }
  // Only the data phase gets here, and decode() never passes a data byte to this method.
  return fail(State::malformed);
}

ChunkedDecoder::Step ChunkedDecoder::decode(std::string_view in, char* out, std::size_t out_room) {
  Step step;
  while (state_ == State::more && step.consumed < in.size()) {
    if (phase_ == Phase::data) {
      // Control bytes are consumed even with no room left; only data waits for room.
      if (step.produced == out_room) break;
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(chunk_left_, std::min(in.size() - step.consumed, out_room - step.produced)));
      std::memcpy(out + step.produced, in.data() + step.consumed, n);
      step.consumed += n;
      step.produced += n;
      chunk_left_ -= n;
      decoded_ += n;
      if (chunk_left_ == 0) phase_ = Phase::data_cr;
      continue;
    }
    // The result is not needed: a failure moves state_ off more, and that ends the loop.
    control_byte(in[step.consumed]);
    ++step.consumed;
  }
  return step;
}

}  // namespace server
