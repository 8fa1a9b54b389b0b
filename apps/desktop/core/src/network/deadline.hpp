// A per-connection time limit that closes the socket when it passes.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string_view>

namespace server {

// Watches one socket from a coroutine on the socket's executor (which must be
// a strand shared with the socket's user). When an armed limit passes before
// it is re-armed, disarmed or stopped, the socket is closed, failing whatever
// operation waits on it, and expired() tells why.
//
// A body is read in thousands of small reads, each re-arming the limit, so
// arming only records the new due time; the timer is moved (which wakes the
// watcher) only when the limit comes sooner than the timer would fire.
class Deadline {
 public:
  explicit Deadline(asio::ip::tcp::socket& socket);
  ~Deadline();  // stops the watch
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Starts (or restarts) the limit for `phase`, a short text for messages
  // that must outlive the Deadline (a literal).
  void arm(std::chrono::steady_clock::duration limit, std::string_view phase);
  // No limit until the next arm().
  void disarm();

  bool expired() const;
  std::string_view phase() const;

  struct State;  // shared with the watching coroutine

 private:
  std::shared_ptr<State> state_;
};

}  // namespace server
