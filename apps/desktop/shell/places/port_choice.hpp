// Which port a session listens on: the same one from launch to launch, so a
// firewall opened for it once stays open for Lumaport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/start.hpp"
#include "places/settings.hpp"

namespace shell {

// A port from --port's text: 1 to 65535, digits only.
std::optional<std::uint16_t> parse_port(std::string_view text);

// --port pins its port for the run; otherwise the port kept in the settings
// is asked for again (0, the system's choice, the first time).
server::PortRequest port_request(std::optional<std::uint16_t> pinned, const SettingsFile& settings);

// Keeps the port the first session got. A kept port that was busy (a second
// receiver, another program for a moment) gave way to another for this run
// only: the kept one stays the user's, since their firewall rule names it,
// and the returned line says so once ("Порт N занят: в этот раз — M").
// A port pinned with --port is never kept.
std::optional<std::string> keep_port(const server::PortRequest& asked, std::uint16_t bound,
                                     const SettingsFile& settings);

}  // namespace shell
