// Running blocking work off the network threads.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace server {

// Runs f() on `pool` and resumes the awaiting coroutine on its own executor
// with the result. f must not throw; its result must be default-constructible.
template <typename F>
auto run_blocking(asio::any_io_executor pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // `f` lives in this frame until the pool's coroutine has finished with it.
  // Not connected to the caller's cancellation: a blocking job cannot be
  // stopped anyway, and Asio's cancellation state is not safe to signal from
  // the caller's thread while the pool's thread reads it (a parallel wait
  // whose other branch fails does just that).
  co_return co_await asio::co_spawn(
      std::move(pool), [&f]() -> asio::awaitable<R> { co_return f(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace server
