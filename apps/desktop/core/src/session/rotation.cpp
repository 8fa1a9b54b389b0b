#include "session/rotation.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace server {

void rotate(Shared& shared, std::uint64_t period, std::uint64_t now) {
  std::string fresh = new_token();  // drawn before locking: keeps the write hold short
  shared.auth.with([&](Auth& auth) {
    auth.prev_token = std::move(auth.token);
    auth.token = std::move(fresh);
    auth.expires_at = saturating_add(now, period);
  });
}

void rotate(Shared& shared, std::uint64_t period) { rotate(shared, period, now_unix()); }

bool wall_clock_jumped(const ClockReading& then, const ClockReading& now) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto wall = duration_cast<milliseconds>(now.wall - then.wall);
  const auto monotonic = duration_cast<milliseconds>(now.monotonic - then.monotonic);
  const auto drift = wall - monotonic;
  return drift > clock_slack || drift < -clock_slack;
}

asio::awaitable<void> rotate_loop(std::shared_ptr<Shared> shared, std::uint64_t period, WallClock wall) {
  if (period == 0) period = default_rotation_seconds;
  using clock = std::chrono::steady_clock;
  // Periods beyond a century never come due in practice; capping them keeps
  // the schedule arithmetic inside the clock's range.
  constexpr std::uint64_t max_seconds = 100ull * 365 * 24 * 3600;
  const auto step = std::chrono::seconds(std::min(period, max_seconds));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  ClockReading anchor{clock::now(), wall()};
  auto due = anchor.monotonic + step;
  for (;;) {
    timer.expires_at(std::min(due, clock::now() + clock_check_interval));
    co_await timer.async_wait(asio::use_awaitable);
    const ClockReading now{clock::now(), wall()};
    if (now.monotonic >= due) {
      rotate(*shared, period, unix_seconds(now.wall));
      due += step;
    } else if (wall_clock_jumped(anchor, now)) {
      // The token the phone would be shown has expired by the wall clock (or
      // expires far too late): a fresh one now, and the schedule from here.
      rotate(*shared, period, unix_seconds(now.wall));
      due = now.monotonic + step;
    } else {
      continue;
    }
    anchor = now;
  }
}

}  // namespace server
