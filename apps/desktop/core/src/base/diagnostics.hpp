// One-line diagnostics on standard error.
#pragma once

#include <asio/ip/tcp.hpp>

#include <string>
#include <string_view>

namespace server {

// Writes `line` plus a line feed to standard error in one write, so lines from
// concurrent tasks never interleave, through the line writer: it never
// blocks the caller, and a line that finds the writer's queue full is
// dropped and counted. Failures are ignored.
void report(std::string_view line);

// A peer as messages and the connection log show it: a.b.c.d:port, [v6]:port.
std::string endpoint_text(const asio::ip::tcp::endpoint& peer);

}  // namespace server
