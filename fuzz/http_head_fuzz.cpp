// Request heads from anyone on the LAN: parsing must never crash, hang or
// produce invalid UTF-8, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "network/http_head.hpp"
#include "base/text.hpp"

namespace {

// Traps at once, so the fuzzer keeps the input that broke the rule as a crash.
void require(bool condition) {
  if (!condition) __builtin_trap();
}

bool valid_utf8(const std::string& s) { return server::text::is_valid_utf8(s); }

}  // namespace

// The same bytes are tried as a request head, as a number and as percent-encoded text, and each
// check stands on its own.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto end = server::find_head_end(bytes);
  // When no end of the head is found, the whole input is parsed as the head.
  const server::Request request = server::parse_head(end ? bytes.substr(0, *end) : bytes);
  require(valid_utf8(request.method) && valid_utf8(request.path));
  require(request.path.find('?') == std::string::npos);
  for (const auto& [key, value] : request.query) require(valid_utf8(key) && valid_utf8(value));
  for (const auto& [name, value] : request.headers) {
    require(valid_utf8(name) && valid_utf8(value));
    // Header names are kept in lower case, so no ASCII capital may be left in one.
    for (char c : name) require(c < 'A' || c > 'Z');
  }
  if (const auto number = server::parse_number(bytes)) {
    // Whatever parses must print back to the same digits, less "+" and zeros.
    std::string_view digits = bytes;
    // For example "+007" loses its sign and then its leading zeros to become "7"; the loop keeps
    // the last digit, so "000" stays "0".
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    require(std::to_string(*number) == digits);
  }
  require(valid_utf8(server::percent_decode(bytes)));
  const auto framing = server::body_framing(request);
  // A refused framing is only ever 400 or 501.
  if (const auto* status = std::get_if<std::uint16_t>(&framing)) require(*status == 400 || *status == 501);
  // A body framed both by length and by coding is never accepted.
  if (request.header("transfer-encoding") && request.header("content-length")) {
    require(std::holds_alternative<std::uint16_t>(framing));
  }
  // Only checked for not crashing; its answer is not used.
  server::expects_continue(request);
  return 0;
}
