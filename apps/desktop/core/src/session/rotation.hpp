// Token rotation on a fixed monotonic schedule.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "session/state.hpp"

namespace server {

// Replaces the token: the current one becomes `prev_token`, a fresh one is
// issued and expires `period` seconds from now (saturating).
void rotate(Shared& shared, std::uint64_t period);

// Rotates every `period` seconds (0 means the default of 60) on the schedule
// start + k * period; a late tick rotates at once without shifting later ones.
// Runs until cancelled.
asio::awaitable<void> rotate_loop(std::shared_ptr<Shared> shared, std::uint64_t period);

}  // namespace server
