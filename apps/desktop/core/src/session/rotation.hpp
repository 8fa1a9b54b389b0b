// Token rotation: on a fixed monotonic schedule, and at once when the wall
// clock leaves it (a laptop that slept, a clock set by hand or by NTP).
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "state/shared.hpp"

namespace server {

// Replaces the token: the current one becomes `prev_token`, a fresh one is
// issued and expires `period` seconds after `now` (Unix seconds, saturating).
void rotate(Shared& shared, std::uint64_t period, std::uint64_t now);
void rotate(Shared& shared, std::uint64_t period);  // now = now_unix()

// The wall clock the rotation follows; tests move it without moving the
// monotonic clock, as a sleep or a clock correction does.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// How far the wall clock may drift from the monotonic one before the code
// is taken to be out of step. Rounding to whole seconds and a late wake-up
// stay well inside it, so the check never races an ordinary rotation.
inline constexpr auto clock_slack = std::chrono::seconds(2);
// How often the two clocks are compared.
inline constexpr auto clock_check_interval = std::chrono::seconds(1);

// Both clocks as read at one moment.
struct ClockReading {
  std::chrono::steady_clock::time_point monotonic;
  std::chrono::system_clock::time_point wall;
};

// True when, since `then`, the wall clock moved more than `clock_slack` more
// (or less) than the monotonic clock: the machine slept or hibernated (the
// monotonic clock stood still), or the wall clock was set forwards or back.
bool wall_clock_jumped(const ClockReading& then, const ClockReading& now);

// Rotates every `period` seconds (0 means the default of 60) on the schedule
// start + k * period; a late tick rotates at once without shifting later
// ones. Once a second it also compares the clocks: after a jump it rotates
// at once and restarts the schedule from then, so the code and its expiry
// agree with the wall clock again. Runs until cancelled.
asio::awaitable<void> rotate_loop(std::shared_ptr<Shared> shared, std::uint64_t period,
                                  WallClock wall = std::chrono::system_clock::now);

}  // namespace server
