// The LAN self-check: can the receiver reach itself at its advertised address?
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

#include "session/state.hpp"

namespace server {

// Up to three rounds of: wait 600 ms, connect to hosts[0]:port within 1.5 s.
// Reports "lan check: ok (addr)" on the first success (closing at once) or
// "lan check: fail (addr): why" per failed round. Changes nothing.
asio::awaitable<void> lan_self_check(std::shared_ptr<Shared> shared);

}  // namespace server
