/*
 * Lookups on a parsed request, plus a strict unsigned decimal parser that rejects any sign other
 * than one leading plus, any non-digit, and overflow.
 */
#include "base/request.hpp"

#include <cstdint>

namespace server {

const std::string* Request::query_value(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return &v;
  }
  return nullptr;
}

const std::string* Request::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Guards before multiplying: at value 1844674407370955161, digit 6 exceeds (UINT64_MAX-6)/10 =
    // 1844674407370955160 and is rejected, while digit 5 yields exactly UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace server
