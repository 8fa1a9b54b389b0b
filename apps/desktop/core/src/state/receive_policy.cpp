#include "state/receive_policy.hpp"

#include "base/request.hpp"

namespace server {

std::optional<std::int64_t> sent_date(std::string_view text, std::int64_t now_ms) {
  // 15 digits reach the year 33658: anything longer is no date, and cannot overflow.
  if (text.empty() || text.size() > 15) return std::nullopt;
  const auto value = parse_number(text);
  if (!value) return std::nullopt;
  const auto ms = static_cast<std::int64_t>(*value);
  if (!plausible_date(ms, now_ms)) return std::nullopt;
  return ms;
}

}  // namespace server
