// Which port a session listens on: the same one from launch to launch, so a
// firewall opened for it once stays open for Lumaport.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "session/start.hpp"
#include "settings.hpp"

namespace shell {

// A port from --port's text: 1 to 65535, digits only.
std::optional<std::uint16_t> parse_port(std::string_view text);

// --port pins its port for the run; otherwise the port kept in the settings
// is asked for again (0, the system's choice, the first time).
server::PortRequest port_request(std::optional<std::uint16_t> pinned, const SettingsFile& settings);

// Keeps the port a session got, unless it was pinned for the run or is
// already the kept one.
void keep_port(const server::PortRequest& asked, std::uint16_t bound, const SettingsFile& settings);

}  // namespace shell
