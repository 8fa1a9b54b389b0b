// The LAN self-check: can the receiver reach itself at its advertised address?
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace server {

// Up to three rounds of: wait 600 ms, connect to host:port within 1.5 s.
// Reports "lan check: ok (addr)" on the first success (closing at once) or
// "lan check: fail (addr): why" per failed round. Changes nothing. The
// session runs it for the first advertised host at start and again whenever
// the advertised hosts change.
asio::awaitable<void> lan_self_check(std::string host, std::uint16_t port);

}  // namespace server
