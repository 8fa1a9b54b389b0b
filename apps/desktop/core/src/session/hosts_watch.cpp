/*
 * Polls the host lister on a timer, stores a list that differs from the shared hosts, and only
 * then tells the callback.
 */
#include "session/hosts_watch.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace server {

asio::awaitable<void> follow_hosts(std::shared_ptr<Shared> shared, HostLister list, HostsChanged changed,
                                   std::chrono::steady_clock::duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    std::vector<std::string> now = list();
    // The comparison is element by element and order-sensitive, so the same addresses in a new
    // order count as a change.
    const bool same = shared->hosts.read([&](const std::vector<std::string>& held) { return held == now; });
    if (same) continue;
    shared->hosts.assign(now);
    if (changed) changed(now);
  }
}

}  // namespace server
