/*
 * Checks whether the receiver's advertised address accepts TCP connections. lan_self_check runs up
 * to three rounds, each a pause followed by try_connect. try_connect races a connect against a 1.5
 * s timer and returns an empty string on success or the failure text. Each outcome goes out
 * through report, and the first success ends the rounds.
 */
#include "network/self_check.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/diagnostics.hpp"

namespace server {

namespace {

constexpr int rounds = 3;
constexpr auto round_pause = std::chrono::milliseconds(600);
constexpr auto connect_limit = std::chrono::milliseconds(1500);

// Connects within the limit; the error text when it fails or times out.
asio::awaitable<std::string> try_connect(const asio::ip::tcp::endpoint& target) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer limit(executor, connect_limit);
  std::error_code connect_ec;
  std::error_code timer_ec;
  auto connect = socket.async_connect(target, asio::redirect_error(asio::use_awaitable, connect_ec));
  auto timeout = limit.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
  // The || operator completes with whichever operation finishes first and cancels the other. Index
  // 1 means the timer won.
  const auto winner = co_await (std::move(connect) || std::move(timeout));
  if (winner.index() == 1) co_return "deadline has elapsed (1.5 s)";
  if (connect_ec) co_return connect_ec.message();
  std::error_code ignored;
  socket.close(ignored);
  co_return std::string();
}

}  // namespace

asio::awaitable<void> lan_self_check(std::string host, std::uint16_t port) {
  const std::string address = host + ":" + std::to_string(port);
  std::error_code ec;
  // ec is reused below for the pause, so a parse failure here is not examined.
  const asio::ip::tcp::endpoint target(asio::ip::make_address(host, ec), port);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int round = 0; round < rounds; ++round) {
    // The pause comes before every attempt, including the first. The first connect therefore
    // starts 600 ms in, and three failed rounds take at most about 3 × (0.6 + 1.5) = 6.3 s.
    pause.expires_after(round_pause);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const std::string failure = co_await try_connect(target);
    if (failure.empty()) {
      report("lan check: ok (" + address + ")");
      co_return;
    }
    report("lan check: fail (" + address + "): " + failure);
  }
}

}  // namespace server
