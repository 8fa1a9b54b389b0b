/*
 * Closes a socket once an armed limit passes, using one timer and a watcher coroutine that share
 * State. arm() and disarm() only move the due time. On each wake the watcher closes the socket if
 * due has passed; otherwise it sleeps again until due.
 */
#include "network/deadline.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace server {

struct Deadline::State {
  explicit State(asio::ip::tcp::socket& s) : timer(s.get_executor()), socket(&s) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;
  asio::ip::tcp::socket* socket;  // valid until `stopped`
  asio::steady_timer::time_point due = asio::steady_timer::time_point::max();
  bool stopped = false;
  bool expired = false;
  std::string_view phase;
};

namespace {

// Example: armed for 60 s at t=0 and re-armed at t=30, the timer still fires at t=60. due is then
// t=90, so the timer is reset to it. After disarm() the timer is reset to the far future.
asio::awaitable<void> watch(std::shared_ptr<Deadline::State> state) {
  while (!state->stopped) {
    std::error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->stopped) break;
    // The timer may fire for a limit that was re-armed later since; only
    // the current due time counts.
    if (state->due <= asio::steady_timer::clock_type::now()) {
      state->expired = true;
      std::error_code ignored;
      state->socket->close(ignored);
      break;
    }
    state->timer.expires_at(state->due);
  }
}

}  // namespace

Deadline::Deadline(asio::ip::tcp::socket& socket) : state_(std::make_shared<State>(socket)) {
  asio::co_spawn(socket.get_executor(), watch(state_), asio::detached);
}

Deadline::~Deadline() {
  // The shared State outlives the Deadline, and stopped keeps the woken watcher away from the
  // socket.
  state_->stopped = true;
  state_->timer.cancel();
}

void Deadline::arm(std::chrono::steady_clock::duration limit, std::string_view phase) {
  state_->phase = phase;
  state_->due = asio::steady_timer::clock_type::now() + limit;
  if (state_->due < state_->timer.expiry()) state_->timer.expires_at(state_->due);
}

void Deadline::disarm() { state_->due = asio::steady_timer::time_point::max(); }

bool Deadline::expired() const { return state_->expired; }

std::string_view Deadline::phase() const { return state_->phase; }

}  // namespace server
