/*
 * Parses the --port text, chooses the port a session asks for, and after binding decides whether
 * to store it or report a busy kept port.
 */
#include "places/port_choice.hpp"

#include <string>

namespace shell {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // More than five characters are refused before summing, so the value cannot overflow; "00080"
  // still gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

server::PortRequest port_request(std::optional<std::uint16_t> pinned, const SettingsFile& settings) {
  if (pinned) return {*pinned, true};
  const auto kept = settings.get("port");
  const auto port = kept ? parse_port(*kept) : std::nullopt;
  return {port.value_or(0), false};
}

std::optional<std::string> keep_port(const server::PortRequest& asked, std::uint16_t bound,
                                     const SettingsFile& settings) {
  // The port is stored only on the first run, when 0 was asked. A kept port that was busy leaves
  // the settings unchanged and returns the notice.
  if (asked.pinned || bound == 0 || bound == asked.port) return std::nullopt;
  if (asked.port == 0) {
    settings.set("port", std::to_string(bound));
    return std::nullopt;
  }
  return "Порт " + std::to_string(asked.port) + " занят: в этот раз — " + std::to_string(bound);
}

}  // namespace shell
