#include "session/folder_watch.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/blocking.hpp"
#include "upload/adoption.hpp"
#include "upload/storage.hpp"

namespace server {

asio::awaitable<void> watch_folder(std::shared_ptr<Shared> shared, std::chrono::steady_clock::duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    // A dead mount can make stat wait: never on a network thread.
    co_await run_blocking(shared->files, [&shared] {
      const auto folder = shared->folders.current().folder;
      if (!folder) return false;
      drop_removed_left_over(*shared);
      if (folder->current()) return true;
      // Gone: files held open on a pulled stick would keep its dead file
      // system alive, and the stick could not be mounted again.
      let_go_in(*shared, folder->dir());
      return false;
    });
  }
}

}  // namespace server
