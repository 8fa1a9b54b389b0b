/*
 * Parses the page's script-bridge messages without exceptions and sorts each into a call, a drag
 * or an invalid message.
 */
#include "bridge/bridge_message.hpp"

#include <nlohmann/json.hpp>

namespace shell {

BridgeMessage parse_bridge_message(std::string_view text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return BridgeInvalid{};
  // A drag key wins over any id or name in the same object.
  if (parsed.contains("drag")) return BridgeDrag{};
  const auto id = parsed.find("id");
  if (id == parsed.end() || !id->is_number_integer()) return BridgeInvalid{};
  const auto name = parsed.find("name");
  // The integer id is kept so the bad call can still be answered.
  if (name == parsed.end() || !name->is_string()) return BridgeInvalid{id->get<std::int64_t>()};
  const auto args = parsed.find("args");
  return BridgeCall{id->get<std::int64_t>(), name->get<std::string>(),
                    args == parsed.end() ? "{}" : args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

bool is_app_uri(std::string_view uri) { return uri.starts_with("lumaport://"); }

}  // namespace shell
