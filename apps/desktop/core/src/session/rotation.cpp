#include "session/rotation.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace server {

void rotate(Shared& shared, std::uint64_t period) {
  std::string fresh = new_token();  // drawn before locking: keeps the write hold short
  shared.auth.with([&](Auth& auth) {
    auth.prev_token = std::move(auth.token);
    auth.token = std::move(fresh);
    auth.expires_at = saturating_add(now_unix(), period);
  });
}

asio::awaitable<void> rotate_loop(std::shared_ptr<Shared> shared, std::uint64_t period) {
  if (period == 0) period = default_rotation_seconds;
  using clock = asio::steady_timer::clock_type;
  // Periods beyond a century never come due in practice; capping them keeps
  // the schedule arithmetic inside the clock's range.
  constexpr std::uint64_t max_seconds = 100ull * 365 * 24 * 3600;
  const auto step = std::chrono::seconds(std::min(period, max_seconds));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = clock::now();
  for (;;) {
    due += step;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    rotate(*shared, period);
  }
}

}  // namespace server
